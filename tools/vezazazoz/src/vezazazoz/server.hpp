// server.hpp: the stand-in daemon's loopback listener: WebSocket JSON-RPC links on "/rpc".
// Beast lives only in server.cpp; each link runs a Session and receives the engine's events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "async/clock.hpp"
#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "vezazazoz/engine.hpp"
#include "vezazazoz/scenario.hpp"
#include "vezazazoz/settings.hpp"

namespace quorvale::vezazazoz {

namespace net = boost::asio;

class Server {
public:
    struct Dependencies {
        Engine& engine;
        Scenario& scenario;
        std::string token;
        async::Clock& clock;
        // Cancelled by a signal or by "system.shutdown"; the server then closes every link.
        async::ShutdownToken shutdown;
    };

    // Binds the listener at once, so that the caller can publish the port before serving.
    [[nodiscard]] static Result<std::unique_ptr<Server>, Error> bind(const async::Executor& executor,
                                                                     const BindAddress& address, Dependencies deps);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;

    // Accepts links until the shutdown token is cancelled, then closes every link with 1001
    // ("going away") and waits for them to end, at most a few seconds.
    net::awaitable<void> serve();

    // Shared by the listener and its links, which may end after the Server; defined in server.cpp.
    struct Impl;

private:
    explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace quorvale::vezazazoz
