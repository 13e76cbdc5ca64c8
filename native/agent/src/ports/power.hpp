// power.hpp: the power-off-after-downloads switch and the full quit, as the gateway reaches them.
// Both publish their own status; the gateway only answers.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace quorvale::agent::ports {

namespace net = boost::asio;

class PowerControl {
public:
    virtual ~PowerControl() = default;
    // Arms only while the daemon reports an active task; publishes the power status either way.
    virtual net::awaitable<bool> arm(std::uint64_t delay_secs) = 0;
    virtual net::awaitable<void> disarm() = 0;
};

class Lifecycle {
public:
    virtual ~Lifecycle() = default;
    // The first request starts the full quit in the background; later ones are ignored. Never waits.
    virtual void request_full_quit() = 0;
};

}  // namespace quorvale::agent::ports
