// test_client.hpp: a plain WebSocket client for driving the daemon from tests, every wait bounded.
// Beast stays in test_client.cpp; a receive that runs out of time leaves its read pending, so the
// link stays usable and the next receive picks the frame up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvale::vezazazoz::testing {

using namespace std::chrono_literals;

class WsClient {
public:
    struct Opened {
        bool ok = false;
        int http_status = 0;  // the status of a refused upgrade
        std::string error;
    };

    WsClient();
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Connects to 127.0.0.1:port and upgrades on `target`.
    Opened open(std::uint16_t port, std::string_view target = "/rpc", std::chrono::milliseconds limit = 5s);
    bool send(std::string_view text, std::chrono::milliseconds limit = 5s);
    // The next text frame; nullopt when none came in time or the link ended (see ended()).
    std::optional<std::string> receive(std::chrono::milliseconds limit = 5s);
    // Sends a close frame and waits for the peer's answer.
    void close(std::chrono::milliseconds limit = 2s);

    bool ended() const noexcept;
    // The code of the close frame the peer sent, if it sent one.
    std::optional<std::uint16_t> close_code() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvale::vezazazoz::testing
