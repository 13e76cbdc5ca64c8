// parse.hpp: the JSON-RPC machinery's entry: one request or batch in, the one JSON value to send
// out. Until the aria2 method table is built every call is answered as a method not in it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace quorvale::api {
class LocalApiHost;
}

namespace quorvale::api::jsonrpc {

// `header_authorised`: the transport already proved the token, so calls need no token parameter.
boost::asio::awaitable<boost::json::value> parse_request(std::shared_ptr<LocalApiHost> host, std::string token,
                                                         std::string body, bool header_authorised);

// {"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…}}
boost::json::value error_response(const boost::json::value& id, std::int64_t code, std::string_view message);

}  // namespace quorvale::api::jsonrpc
