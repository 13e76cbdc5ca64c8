// http_client.hpp: the settings of the agent's outgoing HTTP clients.
// The shared client has a request limit; server mode's own client has none (long downloads).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::agent::http_client {

struct HttpClient {
    std::chrono::seconds connect_timeout{5};
    // Absent: no overall limit per request.
    std::optional<std::chrono::seconds> request_timeout;
    // Absent: no User-Agent header is sent.
    std::optional<std::string> user_agent;
};

using SharedHttpClient = std::shared_ptr<const HttpClient>;

// Fails when the client cannot be set up (a zero connect limit is refused).
[[nodiscard]] Result<SharedHttpClient, Error> build(std::chrono::seconds connect_timeout,
                                                   std::optional<std::chrono::seconds> request_timeout);

}  // namespace quorvale::agent::http_client
