// types.hpp: the requests and response heads of the agent's outgoing HTTP clients.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvale::agent::http_client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    HeaderList headers;  // sent after the client's default headers, replacing those of the same name
    std::optional<std::string> body;
};

// The status and headers of the final answer, after redirects.
struct ResponseHead {
    long status = 0;
    HeaderList headers;

    // The first header of that name (ASCII case-insensitive).
    const std::string* header(std::string_view name) const;
};

}  // namespace quorvale::agent::http_client
