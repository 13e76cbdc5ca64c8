// http_fetch.hpp: one GET through libcurl with a client's settings, for the agent's own downloads
// of small documents. The body of a successful answer is capped while it streams in, so an
// endless or oversized answer never grows a buffer past the cap.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/result.hpp"
#include "http_client/http_client.hpp"

namespace quorvale::agent::http_client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct GetRequest {
    std::string url;
    HeaderList headers;
    // Most bytes kept of a 2xx body; the transfer stops as soon as more arrive.
    std::size_t body_limit = 0;
};

struct GetResponse {
    long status = 0;
    HeaderList headers;  // of the final answer, after redirects
    std::string body;    // only of a 2xx answer
    bool body_too_large = false;

    // The first header of that name (ASCII case-insensitive).
    const std::string* header(std::string_view name) const;
};

// Fails on a transport fault (connection, time-out, body read) with the client library's text.
// Abandoning the awaiting task stops the transfer within a second.
boost::asio::awaitable<Result<GetResponse, Error>> get(SharedHttpClient client, GetRequest request);

}  // namespace quorvale::agent::http_client
