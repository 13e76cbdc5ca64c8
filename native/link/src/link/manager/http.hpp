// http.hpp: the one HTTP client of the link engine, implemented by the agent. It connects
// directly (no proxy), never follows a redirect (a 3xx answer comes back as it is) and has no
// time-out of its own: every request carries one.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "link/wire/answers.hpp"

namespace quorvale::link {

struct LinkHttpRequest {
    std::string method;  // "GET" or "POST"
    std::string url;
    std::string body;  // sent as application/json when not empty
    std::chrono::milliseconds timeout{0};
    // Sent besides the client's own; a sealed request names its own content type here.
    std::vector<std::pair<std::string, std::string>> headers;
    // The body's type when there is a body.
    std::string content_type = "application/json";
};

inline constexpr std::chrono::seconds kInfoTimeout{8};
inline constexpr std::chrono::seconds kDispatchTimeout{15};
inline constexpr std::chrono::seconds kUnpairTimeout{3};

inline constexpr std::chrono::seconds kPingTimeout{3};
inline constexpr std::chrono::seconds kPairingTimeout{8};
inline constexpr std::chrono::seconds kConfirmTimeout{70};

class LinkHttpClient {
public:
    virtual ~LinkHttpClient() = default;
    // The answer, whatever its status, or the client's description of why there was none.
    virtual boost::asio::awaitable<Result<wire::PeerAnswer, std::string>> send(LinkHttpRequest request) = 0;
};

}  // namespace quorvale::link
