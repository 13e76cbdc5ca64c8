// listener_control.cpp: the command exchange with the listener owner.
// No deadline on the answer: the owner answers every command it takes, and a stopping owner
// drops the reply senders, which the caller sees at once.
#include "listener/restart/listener_control.hpp"

namespace quorvale::agent::listener::restart {

namespace {

// Carries prepare, commit and rollback commands to the task that owns the listener and brings its
// answers back. Each command travels through one channel together with the sender of a one-shot
// reply, and the caller waits on the matching receiver. The channel's receiving end is handed out
// separately, through the take function. A call can fail before sending, while sending or while
// waiting, and each case has its own text here. The order of the three commands is not checked
// here.
constexpr std::string_view kNotRunning = "gateway has no running listener";
constexpr std::string_view kUnavailable = "listener owner is unavailable";
constexpr std::string_view kNoAcknowledgement = "listener owner stopped before acknowledging";

struct ReceiverSlot {
    async::AsyncMutex mutex;
    std::optional<CommandReceiver> receiver;
};

}  // namespace

std::shared_ptr<ListenerControl> ListenerControl::create() {
    auto [sender, receiver] = async::channel<ports::ListenerCommandPtr>(kCommandCapacity);
    auto slot = std::make_shared<ReceiverSlot>();
    slot->receiver.emplace(std::move(receiver));
    // The first caller gets the receiver and later ones get nullopt, so two owners cannot read the
    // same commands. The closure shares ownership of the slot, which therefore outlives create().
    TakeReceiver take = [slot]() -> net::awaitable<std::optional<CommandReceiver>> {
        auto guard = co_await slot->mutex.lock();
        std::optional<CommandReceiver> out = std::move(slot->receiver);
        // Moving from an optional leaves it engaged around a moved-from receiver; without the
        // reset a second caller would be given that husk.
        slot->receiver.reset();
        co_return out;
    };
    return std::shared_ptr<ListenerControl>(new ListenerControl(std::move(sender), std::move(take)));
}

std::shared_ptr<ListenerControl> ListenerControl::over(CommandSender sender, TakeReceiver take_receiver) {
    return std::shared_ptr<ListenerControl>(new ListenerControl(std::move(sender), std::move(take_receiver)));
}

// The coroutine made in create() reaches its captured slot through the closure stored in `take_`,
// so this object must stay alive until the awaitable has finished.
net::awaitable<std::optional<CommandReceiver>> ListenerControl::take_receiver() { return take_(); }

net::awaitable<Result<PrepareReply, GatewayRestartError>> ListenerControl::prepare(std::uint16_t port) {
    // Only an early way out: the owner may still stop after this check, which the failures of the
    // send and of the receive below cover.
    if (!is_running()) co_return Err(ports::restart_failure(std::string(kNotRunning)));
    auto [reply_sender, reply_receiver] = async::oneshot<ports::ListenerCommand::PrepareAnswer>();
    auto command = std::make_shared<ports::ListenerCommand>();
    command->kind = ports::ListenerCommand::Kind::prepare;
    command->port = port;
    command->prepare_reply.emplace(std::move(reply_sender));
    // The command is moved away and no reference is kept here: when the owner drops it unanswered,
    // the reply sender goes with it and the wait below ends.
    const auto sent = co_await sender_.send(std::move(command));
    if (!sent.ok()) {
        co_return Err(ports::restart_failure(std::string(kUnavailable)));
    }
    auto answer = co_await reply_receiver.receive();
    if (!answer.ok()) co_return Err(ports::restart_failure(std::string(kNoAcknowledgement)));
    // The answer is itself a Result, so a failure reported by the owner reaches the caller
    // unchanged.
    co_return std::move(answer).value();
}

net::awaitable<Result<void, GatewayRestartError>> ListenerControl::commit() {
    return exchange_done(ports::ListenerCommand::Kind::commit);
}

net::awaitable<Result<void, GatewayRestartError>> ListenerControl::rollback() {
    return exchange_done(ports::ListenerCommand::Kind::rollback);
}

// Follows the same steps as prepare, but fills `done_reply`, whose answer carries no value, and
// leaves the port unset. `kind` is taken by value because the coroutine may run after commit() or
// rollback() has returned.
net::awaitable<Result<void, GatewayRestartError>> ListenerControl::exchange_done(ports::ListenerCommand::Kind kind) {
    if (!is_running()) co_return Err(ports::restart_failure(std::string(kNotRunning)));
    auto [reply_sender, reply_receiver] = async::oneshot<ports::ListenerCommand::DoneAnswer>();
    auto command = std::make_shared<ports::ListenerCommand>();
    command->kind = kind;
    command->done_reply.emplace(std::move(reply_sender));
    const auto sent = co_await sender_.send(std::move(command));
    if (!sent.ok()) {
        co_return Err(ports::restart_failure(std::string(kUnavailable)));
    }
    auto answer = co_await reply_receiver.receive();
    if (!answer.ok()) co_return Err(ports::restart_failure(std::string(kNoAcknowledgement)));
    co_return std::move(answer).value();
}

}  // namespace quorvale::agent::listener::restart
