// lanes.hpp: the seven request lanes of one `/rpc` connection: slow work (plugin installs,
// probes, cloud calls, diagnostics) never holds up ordinary calls, and a full lane refuses at once.
// Lane 2 runs up to kConcurrentLimit requests concurrently; the others one at a time, replies in
// request order.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "async/notify.hpp"
#include "async/task.hpp"
#include "gateway/dispatch.hpp"
#include "gateway/frames.hpp"

namespace quorvale::agent::gateway {

inline constexpr std::size_t kLaneCount = 7;
inline constexpr std::size_t kLaneCapacity = 128;
inline constexpr std::size_t kConcurrentLane = 2;
// Requests the concurrent lane runs at once per connection; those beyond wait in its queue.
inline constexpr std::size_t kConcurrentLimit = 64;

// The lane a method runs on: its row's (methods.hpp), the ordinary lane for a name no row has.
std::size_t lane_of(std::string_view method) noexcept;

// Dispatcher: runs one method for a connection (gateway::dispatch bound to the service record).
using Dispatcher = std::function<net::awaitable<RpcOutcome>(protocol::RpcRequest, const GatewayCallContext&)>;

// Runs one request and builds its reply: the result, or -32000 "agent RPC failed" with the
// dispatcher's error data.
net::awaitable<GatewayReply> run_request(protocol::RpcRequest request, const Dispatcher& dispatcher,
                                         const GatewayCallContext& context);

// How a lane task ended while the connection was serving or closing.
struct LaneEnd {
    std::size_t lane = 0;
    bool failed = false;  // an exception or a cancellation ended it
    std::string error;
};

// LaneSink: the session's side of its lanes.
class LaneSink {
public:
    virtual ~LaneSink() = default;
    // Hands one reply to the session, waiting for room; false once the session takes no more.
    virtual net::awaitable<bool> deliver(GatewayReply reply) = 0;
    // Tells the session a lane task ended; may be dropped when the session is closing.
    virtual net::awaitable<void> lane_ended(LaneEnd end) = 0;
};

// The session's log of a lane task that ended while it served: a failed one, one that ended by
// itself, or none at all when the lanes were found gone.
void log_lane_end(const std::optional<LaneEnd>& end);

// GatewayRequestLanes: the lane senders and their tasks.
class GatewayRequestLanes {
public:
    GatewayRequestLanes(const async::Executor& executor, Dispatcher dispatcher, GatewayCallContext context,
                        std::shared_ptr<LaneSink> sink);
    ~GatewayRequestLanes();
    GatewayRequestLanes(const GatewayRequestLanes&) = delete;
    GatewayRequestLanes& operator=(const GatewayRequestLanes&) = delete;

    // Offers a request to its lane without waiting: nothing when queued, else the refusal reply.
    std::optional<GatewayReply> route(protocol::RpcRequest request);

    // Drops the lane senders: sequential lanes finish the request they run, the concurrent lane
    // starts what is queued; every lane then ends.
    void close();
    // Waits for every lane task, without a time limit; the ends of all seven.
    net::awaitable<std::vector<LaneEnd>> join();
    // The next lane task that ended and was not taken yet, in the order they ended; none when
    // there is none left, as when every lane task has gone.
    std::optional<LaneEnd> take_end();

    // A request as a lane holds it: with the time it arrived, from which its time limit counts.
    struct Queued {
        protocol::RpcRequest request;
        std::chrono::steady_clock::time_point arrived;
    };
    // What the lane tasks share with the lanes: the dispatcher, the context, the sink and the ends.
    struct Tasks;

private:
    std::array<std::optional<async::Sender<Queued>>, kLaneCount> senders_;
    std::shared_ptr<Tasks> tasks_;
};

}  // namespace quorvale::agent::gateway
