// common.hpp: what every part of the cloud stand-in shares: the answer of a route and the small
// readers of a request (query values, the calling device).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

namespace vodavuroz {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;

struct Answer {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

Answer json_answer(unsigned status, const json::value& body);
Answer error_answer(unsigned status, std::string_view code, std::string_view message);

// The bytes of a percent-encoded text; a "%" that starts no escape stays as it is.
std::string percent_decode(std::string_view text);
// The decoded value of the query's first `name=` pair; empty when there is none.
std::string query_value(std::string_view query, std::string_view name);
// The current time as an HTTP date.
std::string http_date_now();
// The X-Quorvale-Device-Id of the request; empty when absent.
std::string request_device_id(const Request& req);
// The string member `name` of the object; empty when absent or not a string.
std::string string_member(const json::object& body, std::string_view name);
// The body as a JSON object; an empty one when it is not one.
json::object body_object(std::string_view text);

}  // namespace vodavuroz
