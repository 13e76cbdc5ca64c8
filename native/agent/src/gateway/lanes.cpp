// lanes.cpp: the seven request lanes of one `/rpc` connection.
// Every lane task reports its end to the session; an exception escaping a dispatch ends a
// sequential lane (and with it the connection) but only its own request on the concurrent lane.
#include "gateway/lanes.hpp"

#include <algorithm>
#include <exception>

#include <boost/system/system_error.hpp>

#include "async/clock.hpp"
#include "async/task.hpp"
#include "async/task_failure.hpp"
#include "async/wait_any.hpp"
#include "base/log.hpp"
#include "daemon_client/method_names.hpp"
#include "listener/listener_limits.hpp"
#include "gateway/log_target.hpp"
#include "gateway/methods.hpp"

namespace quorvale::agent::gateway {

static_assert(kConcurrentLane == lane::concurrent);

std::size_t lane_of(std::string_view method) noexcept {
    const MethodEntry* row = find_method(method);
    if (row == nullptr) return lane::ordinary;
    if (row->engine_slow_lane && daemon_client::is_slow_daemon_method(method)) return lane::concurrent;
    return row->lane;
}

net::awaitable<GatewayReply> run_request(protocol::RpcRequest request, const Dispatcher& dispatcher,
                                         const GatewayCallContext& context) {
    protocol::RequestId id = request.id;
    RpcOutcome outcome = co_await dispatcher(std::move(request), context);
    if (!outcome.ok()) co_return dispatch_error_reply(std::move(id), std::move(outcome).error());
    co_return success_reply(std::move(id), std::move(outcome).value());
}

// ---- Lane tasks ----

struct GatewayRequestLanes::Tasks {
    Tasks(Dispatcher d, GatewayCallContext c, std::shared_ptr<LaneSink> s)
        : dispatcher(std::move(d)), context(std::move(c)), sink(std::move(s)) {}

    const Dispatcher dispatcher;
    const GatewayCallContext context;
    const std::shared_ptr<LaneSink> sink;

    std::mutex mutex;
    std::vector<LaneEnd> ends;
    std::size_t ends_taken = 0;
    async::Notify all_ended;
    std::size_t running = kLaneCount;

    void record_end(LaneEnd end) {
        std::lock_guard lock(mutex);
        ends.push_back(std::move(end));
        if (--running == 0) all_ended.notify_one();
    }
};

namespace {

// The requests of the concurrent lane still running: the lane starts one only while fewer than
// its limit run, and waits for them at its end.
struct InFlight {
    std::mutex mutex;
    std::size_t count = 0;
    bool closing = false;
    async::Notify drained;
    async::Notify freed;
};

// The connection's context with the request's arrival, which its time limit counts from.
GatewayCallContext arrived_at(const GatewayCallContext& context, std::chrono::steady_clock::time_point arrived) {
    GatewayCallContext stamped = context;
    stamped.arrived = arrived;
    return stamped;
}

// Takes one of the concurrent lane's places for a request that arrived at `arrived`, waiting while
// all are taken; false when its forwarded-call limit ran out first.
net::awaitable<bool> take_place(InFlight& in_flight, std::chrono::steady_clock::time_point arrived) {
    auto& clock = async::system_clock();
    const auto deadline = arrived + listener::forwarded_call_timeout();
    for (;;) {
        {
            std::lock_guard lock(in_flight.mutex);
            if (in_flight.count < kConcurrentLimit) {
                ++in_flight.count;
                co_return true;
            }
        }
        const std::size_t woken = co_await async::wait_any_until(clock, deadline, in_flight.freed.notified_source());
        if (woken == 1) co_return false;
    }
}

net::awaitable<void> sequential_lane(async::Receiver<GatewayRequestLanes::Queued>& requests,
                                     const Dispatcher& dispatcher, const GatewayCallContext& context,
                                     LaneSink& sink) {
    while (auto queued = co_await requests.recv()) {
        // Named before the await: g++ 12 destroys some temporaries of a co_await operand twice.
        const GatewayCallContext stamped = arrived_at(context, queued->arrived);
        GatewayReply reply = co_await run_request(std::move(queued->request), dispatcher, stamped);
        // A session that takes no more replies is closing: what is still queued is dropped.
        const bool delivered = co_await sink.deliver(std::move(reply));
        if (!delivered) co_return;
    }
}

net::awaitable<void> run_concurrent_request(protocol::RpcRequest request, const Dispatcher& dispatcher,
                                            const GatewayCallContext& context, LaneSink& sink) {
    GatewayReply reply = co_await run_request(std::move(request), dispatcher, context);
    const bool delivered = co_await sink.deliver(std::move(reply));
    if (!delivered) {
        kLog.trace("gateway connection closed before concurrent response");
    }
}

// One request of the concurrent lane, in a task of its own: an exception that escapes it ends only
// this request. Gives its place back when it ends.
net::awaitable<void> concurrent_request(std::shared_ptr<GatewayRequestLanes::Tasks> tasks,
                                        std::shared_ptr<InFlight> in_flight, GatewayRequestLanes::Queued queued) {
    std::exception_ptr request_failure;
    try {
        const GatewayCallContext stamped = arrived_at(tasks->context, queued.arrived);
        co_await run_concurrent_request(std::move(queued.request), tasks->dispatcher, stamped, *tasks->sink);
    } catch (...) {
        request_failure = std::current_exception();
    }
    std::lock_guard lock(in_flight->mutex);
    if (request_failure) {
        const std::string error = async::describe_failure(request_failure);
        if (in_flight->closing) {
            kLog.error("concurrent gateway request failed during close", {{"error", error}});
        } else {
            kLog.error("concurrent gateway request panicked", {{"error", error}});
        }
    }
    in_flight->freed.notify_one();
    if (--in_flight->count == 0 && in_flight->closing) in_flight->drained.notify_one();
}

// While every place is taken the request at the head waits, the lane's queue fills and further
// requests are refused like any full lane's. A request whose limit runs out in the queue is
// answered then, as if it had started. Once the lane's queue has closed, waits for the requests
// still running.
net::awaitable<void> concurrent_lane(async::Receiver<GatewayRequestLanes::Queued>& requests,
                                     const std::shared_ptr<GatewayRequestLanes::Tasks>& tasks,
                                     const async::Executor& executor) {
    auto in_flight = std::make_shared<InFlight>();
    while (auto queued = co_await requests.recv()) {
        const bool placed = co_await take_place(*in_flight, queued->arrived);
        if (!placed) {
            auto reply = dispatch_error_reply(
                std::move(queued->request.id),
                protocol::RpcErrorData{.code = protocol::RpcErrorCode::timeout, .retryable = true});
            const bool delivered = co_await tasks->sink->deliver(std::move(reply));
            if (!delivered) break;
            continue;
        }
        async::spawn_detached(executor, concurrent_request(tasks, in_flight, std::move(*queued)));
    }
    std::unique_lock lock(in_flight->mutex);
    in_flight->closing = true;
    if (in_flight->count > 0) {
        lock.unlock();
        co_await in_flight->drained.notified();
    }
}

}  // namespace

GatewayRequestLanes::GatewayRequestLanes(const async::Executor& executor, Dispatcher dispatcher,
                                         GatewayCallContext context, std::shared_ptr<LaneSink> sink)
    : tasks_(std::make_shared<Tasks>(std::move(dispatcher), std::move(context), std::move(sink))) {
    for (std::size_t lane = 0; lane < kLaneCount; ++lane) {
        auto [sender, receiver] = async::channel<Queued>(kLaneCapacity);
        senders_[lane].emplace(std::move(sender));
        const bool concurrent = lane == kConcurrentLane;
        async::spawn_detached(executor, [tasks = tasks_, receiver = std::move(receiver), lane, concurrent,
                                         executor]() mutable -> net::awaitable<void> {
            LaneEnd end{lane, false, {}};
            std::exception_ptr failure;
            try {
                if (concurrent) {
                    co_await concurrent_lane(receiver, tasks, executor);
                } else {
                    co_await sequential_lane(receiver, tasks->dispatcher, tasks->context, *tasks->sink);
                }
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                end.failed = true;
                end.error = async::describe_failure(failure);
            }
            // A lane that has ended refuses what comes next before anyone hears of its end: left
            // open until the task is gone, its queue took requests that nothing would ever answer.
            receiver.close();
            tasks->record_end(end);
            co_await tasks->sink->lane_ended(std::move(end));
        });
    }
}

GatewayRequestLanes::~GatewayRequestLanes() { close(); }

std::optional<GatewayReply> GatewayRequestLanes::route(protocol::RpcRequest request) {
    protocol::RequestId id = request.id;
    auto& sender = senders_[lane_of(request.method)];
    if (!sender) return lane_refused_reply(std::move(id));
    auto queued = sender->try_send(Queued{std::move(request), async::system_clock().now()});
    if (queued.ok()) return std::nullopt;
    kLog.warn("RPC request lane rejected a request", {{"error", queued.error().display()}});
    return lane_refused_reply(std::move(id));
}

void GatewayRequestLanes::close() {
    for (auto& sender : senders_) sender.reset();
}

net::awaitable<std::vector<LaneEnd>> GatewayRequestLanes::join() {
    auto tasks = tasks_;
    {
        std::unique_lock lock(tasks->mutex);
        if (tasks->running == 0) co_return tasks->ends;
    }
    co_await tasks->all_ended.notified();
    std::lock_guard lock(tasks->mutex);
    co_return tasks->ends;
}

std::optional<LaneEnd> GatewayRequestLanes::take_end() {
    std::lock_guard lock(tasks_->mutex);
    if (tasks_->ends_taken == tasks_->ends.size()) return std::nullopt;
    return tasks_->ends[tasks_->ends_taken++];
}

void log_lane_end(const std::optional<LaneEnd>& end) {
    if (!end) {
        kLog.warn("gateway request lanes disappeared");
    } else if (end->failed) {
        kLog.error("gateway request lane panicked", {{"error", end->error}});
    } else {
        kLog.warn("gateway request lane stopped unexpectedly", {{"lane", end->lane}});
    }
}

}  // namespace quorvale::agent::gateway
