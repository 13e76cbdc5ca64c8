// listener_control.hpp: the way from gateway handlers to the task that owns the listener: a
// command channel with room for four commands, answered on one-shot channels, and a running flag.
// The channel may be the one the agent context made at start; its receiver goes to the owner once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "async/mutex.hpp"
#include "async/oneshot.hpp"
#include "ports/listener_control.hpp"

namespace quorvale::agent::listener::restart {

namespace net = boost::asio;

using CommandSender = async::Sender<ports::ListenerCommandPtr>;
using CommandReceiver = async::Receiver<ports::ListenerCommandPtr>;
using ports::GatewayRestartError;
using ports::PrepareReply;

inline constexpr std::size_t kCommandCapacity = 4;

class ListenerControl final : public ports::GatewayListenerControl {
public:
    using TakeReceiver = std::function<net::awaitable<std::optional<CommandReceiver>>()>;

    // A control with a channel of its own.
    static std::shared_ptr<ListenerControl> create();
    // A control over a channel made elsewhere; `take_receiver` hands its receiver out once.
    static std::shared_ptr<ListenerControl> over(CommandSender sender, TakeReceiver take_receiver);

    // The receiving end, to the first caller only.
    net::awaitable<std::optional<CommandReceiver>> take_receiver();
    // Written by the owner alone: set once it serves, cleared when it begins to stop.
    void set_running(bool running) noexcept { running_.store(running); }

    // ports::GatewayListenerControl. The exchanges fail with "gateway has no running listener"
    // (nothing sent), "listener owner is unavailable" (the owner dropped its receiver) or
    // "listener owner stopped before acknowledging"; they wait for room and for the answer.
    bool is_running() const override { return running_.load(); }
    net::awaitable<Result<PrepareReply, GatewayRestartError>> prepare(std::uint16_t port) override;
    net::awaitable<Result<void, GatewayRestartError>> commit() override;
    net::awaitable<Result<void, GatewayRestartError>> rollback() override;

private:
    ListenerControl(CommandSender sender, TakeReceiver take_receiver)
        : sender_(std::move(sender)), take_(std::move(take_receiver)) {}

    net::awaitable<Result<void, GatewayRestartError>> exchange_done(ports::ListenerCommand::Kind kind);

    CommandSender sender_;
    TakeReceiver take_;
    std::atomic<bool> running_{false};
};

}  // namespace quorvale::agent::listener::restart
