// listener_owner.cpp: the one task that owns the gateway's listener.
// Commands, server-task ends and the shutdown all arrive on one queue, and each is handled to
// its end (stop acknowledgements included) before the next is taken. Commands are passed on
// one at a time, so the ones not yet taken wait in the four-slot channel as callers expect.
#include "listener/restart/listener_owner.hpp"

#include <atomic>
#include <map>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "async/notify.hpp"
#include "async/task.hpp"
#include "async/task_failure.hpp"
#include "base/log.hpp"

namespace quorvale::agent::listener::restart {

namespace {

// Serves the gateway's listener and swaps it for another on command. run() starts the first
// server, then helper tasks turn commands and the shutdown into events, while each server task
// posts its own end; the loop in run() hands them one by one to handle(). A single coroutine
// touches active_, prepared_ and tasks_, so they need no lock. A replacement waits in prepared_
// until commit moves it to active_ or rollback stops it. When the loop ends, stop() winds the
// servers down and collects their end events.
constexpr log::Logger kLog("quorvale_agent::gateway::restart");

// Far more than can ever be pending: one forwarded command, one shutdown notice and one end
// notice per server task. Notices are posted without waiting, so an aborted task still gets its
// end through.
constexpr std::size_t kOwnerQueueCapacity = 1024;

// command is set for Kind::command only; task, failure and cancelled belong to Kind::server_ended.
// A server that returned without an error leaves failure empty.
struct OwnerEvent {
    enum class Kind { command, commands_closed, shutdown, server_ended };
    Kind kind = Kind::shutdown;
    ports::ListenerCommandPtr command;
    std::uint64_t task = 0;
    std::optional<std::string> failure;
    bool cancelled = false;
};

OwnerEvent event_of(OwnerEvent::Kind kind) {
    OwnerEvent event;
    event.kind = kind;
    return event;
}

state::ListenAddress listen_address(const SocketAddress& address) {
    return state::ListenAddress{address.ip.to_string(), address.port};
}

// Sends the stop acknowledgement when the server task ends, in whatever way it ends.
class StopAckGuard {
public:
    explicit StopAckGuard(async::OneshotSender<bool> sender) : sender_(std::move(sender)) {}
    StopAckGuard(const StopAckGuard&) = delete;
    StopAckGuard& operator=(const StopAckGuard&) = delete;
    ~StopAckGuard() {
        if (!sender_.send(true).ok()) kLog.trace("gateway listener owner no longer waits for stop acknowledgement");
    }

private:
    async::OneshotSender<bool> sender_;
};

// What the owner keeps of one running server: stop asks it to end, stop_ack reports that serving
// is over, and completed can be read without waiting. Moving the handle hands over the duty to
// stop the server.
struct ListenerHandle {
    SocketAddress address;
    std::uint64_t task = 0;
    async::ShutdownToken stop;
    std::optional<async::OneshotReceiver<bool>> stop_ack;
    std::shared_ptr<std::atomic<bool>> completed;
};

class ListenerOwner {
public:
    ListenerOwner(ListenerOwnerStart start, async::Executor executor)
        : router_(std::move(start.router)),
          agent_token_(std::move(start.agent_token)),
          endpoint_dir_(std::move(start.endpoint_dir)),
          control_(std::move(start.control)),
          shutdown_(std::move(start.shutdown)),
          probe_limit_(start.probe_limit),
          executor_(std::move(executor)),
          events_(async::channel<OwnerEvent>(kOwnerQueueCapacity)),
          command_done_(std::make_shared<async::Notify>()),
          initial_(std::move(start.listener)) {}

    net::awaitable<Result<void, Error>> run();

private:
    ListenerHandle spawn_server(BoundListener listener);
    net::awaitable<void> stop_server(ListenerHandle handle);
    // False once the owner must stop.
    net::awaitable<bool> handle(OwnerEvent event);
    net::awaitable<bool> server_ended(OwnerEvent event);
    net::awaitable<void> prepare(ports::ListenerCommand& command);
    net::awaitable<void> commit(ports::ListenerCommand& command);
    net::awaitable<void> rollback(ports::ListenerCommand& command);
    net::awaitable<Result<void, Error>> stop();

    std::shared_ptr<const Router> router_;
    std::string agent_token_;
    std::optional<std::filesystem::path> endpoint_dir_;
    std::shared_ptr<ListenerControl> control_;
    async::ShutdownToken shutdown_;
    std::chrono::milliseconds probe_limit_;
    async::Executor executor_;
    std::pair<async::Sender<OwnerEvent>, async::Receiver<OwnerEvent>> events_;
    std::shared_ptr<async::Notify> command_done_;
    std::optional<BoundListener> initial_;

    // Holds an entry for each server until its end event is taken, retired ones included, so
    // stop() knows whose ends are outstanding.
    std::map<std::uint64_t, async::JoinHandle<void>> tasks_;
    // Numbers are not reused, so a late end event cannot be mistaken for that of a newer server.
    std::uint64_t next_task_ = 1;
    // Set from before the loop in run() until stop(); prepare and commit dereference it without a
    // check on that ground.
    std::optional<ListenerHandle> active_;
    std::optional<ListenerHandle> prepared_;
    std::optional<Error> stop_result_;
    std::vector<async::JoinHandle<void>> helpers_;
};

// Starts serving at once and returns the handle. Nothing suspends here, so the tasks_ entry exists
// before the owner can take the task's end event.
ListenerHandle ListenerOwner::spawn_server(BoundListener listener) {
    ListenerHandle handle;
    handle.address = listener.local_address();
    handle.task = next_task_++;
    handle.completed = std::make_shared<std::atomic<bool>>(false);
    auto [ack_sender, ack_receiver] = async::oneshot<bool>();
    handle.stop_ack.emplace(std::move(ack_receiver));
    tasks_[handle.task] = async::spawn(
        executor_, [listener = std::move(listener), router = router_, stop = handle.stop, ack = std::move(ack_sender),
                    completed = handle.completed, events = events_.first, task = handle.task]() mutable
        -> net::awaitable<void> {
            // Lives outside the inner block because the order at the end matters: completed is
            // set, then the guard acknowledges, then the event is posted. An owner that takes the
            // event therefore finds the acknowledgement already sent.
            OwnerEvent ended = event_of(OwnerEvent::Kind::server_ended);
            ended.task = task;
            {
                StopAckGuard guard(std::move(ack));
                std::exception_ptr failure;
                try {
                    auto served = co_await serve_http(std::move(listener), router, stop);
                    if (!served.ok()) ended.failure = served.error().display();
                } catch (...) {
                    failure = std::current_exception();
                }
                if (failure) {
                    ended.cancelled = async::is_cancellation(failure);
                    ended.failure = async::describe_failure(failure);
                }
                completed->store(true);
            }
            // Posted without waiting: a cancelled task may not wait any more.
            (void)events.try_send(std::move(ended));
        });
    return handle;
}

// Returns when serve_http is over, not merely when the stop was requested. The handle is taken by
// value, so its receiver stays alive across the wait. A dropped sender also ends the wait, with a
// failed receive that is only logged.
net::awaitable<void> ListenerOwner::stop_server(ListenerHandle handle) {
    handle.stop.cancel();
    if (!handle.stop_ack) co_return;
    auto ack = co_await handle.stop_ack->receive();
    if (!ack.ok()) {
        kLog.debug("gateway listener task dropped before stop acknowledgement",
                   {{"address", handle.address.to_string()}});
    }
}

net::awaitable<Result<void, Error>> ListenerOwner::run() {
    auto receiver = co_await control_->take_receiver();
    if (!receiver) co_return Err(Error::message("gateway listener owner was already started"));
    active_.emplace(spawn_server(std::move(*initial_)));
    initial_.reset();
    control_->set_running(true);

    // Forwards one command, then waits until handle() has finished it, so at most one sits in the
    // owner's queue. With three commands sent, the first is posted and the other two stay in the
    // channel.
    helpers_.push_back(async::spawn(executor_, [receiver = std::move(*receiver), events = events_.first,
                                                done = command_done_]() mutable -> net::awaitable<void> {
        while (auto command = co_await receiver.recv()) {
            OwnerEvent event = event_of(OwnerEvent::Kind::command);
            event.command = std::move(*command);
            if (!events.try_send(std::move(event)).ok()) co_return;
            co_await done->notified();
        }
        (void)events.try_send(event_of(OwnerEvent::Kind::commands_closed));
    }));
    helpers_.push_back(async::spawn(executor_, [shutdown = shutdown_, events = events_.first]() mutable
                                    -> net::awaitable<void> {
        co_await shutdown.cancelled();
        (void)events.try_send(event_of(OwnerEvent::Kind::shutdown));
    }));

    for (;;) {
        auto event = co_await events_.second.recv();
        if (!event) break;
        const bool go_on = co_await handle(std::move(*event));
        if (!go_on) break;
    }
    co_return co_await stop();
}

net::awaitable<bool> ListenerOwner::handle(OwnerEvent event) {
    switch (event.kind) {
        case OwnerEvent::Kind::shutdown:
        case OwnerEvent::Kind::commands_closed:
            co_return false;
        case OwnerEvent::Kind::server_ended:
            co_return co_await server_ended(std::move(event));
        case OwnerEvent::Kind::command: {
            auto& command = *event.command;
            switch (command.kind) {
                case ports::ListenerCommand::Kind::prepare: co_await prepare(command); break;
                case ports::ListenerCommand::Kind::commit: co_await commit(command); break;
                case ports::ListenerCommand::Kind::rollback: co_await rollback(command); break;
            }
            // Releases the forwarder for its next command, whether this one succeeded or was
            // refused; without it no later command would arrive.
            command_done_->notify_one();
            co_return true;
        }
    }
    co_return true;
}

// What an end means depends on the slot the task is in. Say task 1 was active and task 2 was
// prepared and committed: the end of 1 now matches neither slot and is at most logged, while the
// end of 2 stops the owner, even if it ended without an error.
net::awaitable<bool> ListenerOwner::server_ended(OwnerEvent event) {
    tasks_.erase(event.task);
    if (active_ && active_->task == event.task) {
        stop_result_ = Error::message(event.failure.value_or("active gateway listener stopped unexpectedly"));
        co_return false;
    }
    if (prepared_ && prepared_->task == event.task) {
        ListenerHandle prepared = std::move(*prepared_);
        prepared_.reset();
        co_await stop_server(std::move(prepared));
    }
    if (event.failure) kLog.error("replacement or retired gateway server task failed", {{"error", *event.failure}});
    co_return true;
}

// Binds, serves and probes the replacement while the active server goes on. The handle enters
// prepared_ only after the probe passed, so each earlier exit leaves both slots as they were. The
// loop takes no other event until this returns.
net::awaitable<void> ListenerOwner::prepare(ports::ListenerCommand& command) {
    // False both when the command carries no reply channel and when the answer cannot be
    // delivered.
    auto reply = [&](ports::ListenerCommand::PrepareAnswer answer) {
        return command.prepare_reply && command.prepare_reply->send(std::move(answer)).ok();
    };
    if (prepared_) {
        if (!reply(Err(ports::restart_failure("a listener replacement is already prepared")))) {
            kLog.debug("gateway prepare caller closed before acknowledgement");
        }
        co_return;
    }
    SocketAddress wanted = active_->address;
    wanted.port = command.port;
    auto bound = BoundListener::bind(executor_, wanted);
    if (!bound.ok()) {
        if (!reply(Err(ports::bind_failure(bound.error())))) {
            kLog.debug("gateway prepare caller closed before acknowledgement");
        }
        co_return;
    }
    ListenerHandle handle = spawn_server(std::move(bound).value());
    auto ready = co_await probe_readiness(handle.address, agent_token_, probe_limit_);
    if (!ready.ok()) {
        // The caller hears of the failure only after the new server has stopped serving.
        co_await stop_server(std::move(handle));
        if (!reply(Err(ports::restart_failure(ready.error().display())))) {
            kLog.debug("gateway prepare caller closed before acknowledgement");
        }
        co_return;
    }
    PrepareReply prepared{endpoint_dir_, listen_address(active_->address), listen_address(handle.address)};
    prepared_.emplace(std::move(handle));
    if (!reply(std::move(prepared))) {
        // Nobody will commit or roll back a preparation whose caller is gone.
        ListenerHandle abandoned = std::move(*prepared_);
        prepared_.reset();
        co_await stop_server(std::move(abandoned));
        kLog.debug("gateway prepare caller closed before acknowledgement");
    }
}

net::awaitable<void> ListenerOwner::commit(ports::ListenerCommand& command) {
    auto reply = [&](ports::ListenerCommand::DoneAnswer answer) {
        return command.done_reply && command.done_reply->send(std::move(answer)).ok();
    };
    if (!prepared_) {
        if (!reply(Err(ports::restart_failure("no prepared gateway listener")))) {
            kLog.debug("gateway commit caller closed before failed acknowledgement");
        }
        co_return;
    }
    ListenerHandle prepared = std::move(*prepared_);
    prepared_.reset();
    // The prepared server may have ended while its end event still waits behind this command.
    // completed shows that already; without this check a dead server would become active and its
    // event would then stop the owner.
    if (prepared.completed->load()) {
        co_await stop_server(std::move(prepared));
        if (!reply(Err(ports::restart_failure("prepared gateway listener stopped")))) {
            kLog.debug("gateway commit caller closed before failed acknowledgement");
        }
        co_return;
    }
    ListenerHandle retired = std::move(*active_);
    active_.emplace(std::move(prepared));
    co_await stop_server(std::move(retired));
    if (!reply(Result<void, GatewayRestartError>{})) kLog.debug("gateway commit caller closed before acknowledgement");
}

// Succeeds with nothing prepared as well, so a caller may repeat it or send it after a failed
// prepare.
net::awaitable<void> ListenerOwner::rollback(ports::ListenerCommand& command) {
    if (prepared_) {
        ListenerHandle prepared = std::move(*prepared_);
        prepared_.reset();
        co_await stop_server(std::move(prepared));
    }
    const bool delivered = command.done_reply && command.done_reply->send(Result<void, GatewayRestartError>{}).ok();
    if (!delivered) kLog.debug("gateway rollback caller closed before acknowledgement");
}

// The running flag goes first, so is_running() is already false while the servers are still
// stopping. The active and prepared servers get an orderly stop with an acknowledgement before the
// abort reaches whatever tasks are left.
net::awaitable<Result<void, Error>> ListenerOwner::stop() {
    control_->set_running(false);
    if (active_) {
        ListenerHandle active = std::move(*active_);
        active_.reset();
        co_await stop_server(std::move(active));
    }
    if (prepared_) {
        ListenerHandle prepared = std::move(*prepared_);
        prepared_.reset();
        co_await stop_server(std::move(prepared));
    }
    shutdown_.cancel();
    for (auto& helper : helpers_) helper.abort();
    for (auto& [task, handle] : tasks_) handle.abort();
    // Every server task posts its end; commands still queued are dropped unanswered.
    while (!tasks_.empty()) {
        auto event = co_await events_.second.recv();
        if (!event) break;
        if (event->kind != OwnerEvent::Kind::server_ended) continue;
        tasks_.erase(event->task);
        // A cancelled task is no failure here. If tasks 2 and 3 both fail and no result is set
        // yet, the first one taken becomes the result and the other is logged.
        if (!event->failure || event->cancelled) continue;
        if (!stop_result_) {
            stop_result_ = Error::message(*event->failure);
        } else {
            kLog.error("gateway server task failed during shutdown", {{"error", *event->failure}});
        }
    }
    if (stop_result_) co_return Err(std::move(*stop_result_));
    co_return Result<void, Error>{};
}

}  // namespace

net::awaitable<Result<void, Error>> run_listener_owner(ListenerOwnerStart start) {
    auto executor = co_await net::this_coro::executor;
    ListenerOwner owner(std::move(start), std::move(executor));
    co_return co_await owner.run();
}

}  // namespace quorvale::agent::listener::restart
