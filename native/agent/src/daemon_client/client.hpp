// client.hpp: DaemonClient, the link to the daemon that the start makes once; the subsystems reach it
// through the engine client interface over it (client_engine.hpp). Before the first link a call waits
// up to 30 s for it; afterwards it fails at once while the link is down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "async/channel.hpp"
#include "async/clock.hpp"
#include "async/oneshot.hpp"
#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "daemon_client/engine_client.hpp"
#include "daemon_client/http_endpoint.hpp"
#include "daemon_client/link_event.hpp"
#include "daemon_client/link_socket.hpp"
#include "daemon_client/migration.hpp"
#include "daemon_client/paths.hpp"
#include "daemon_client/supervisor_port.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::daemon_client {

namespace net = boost::asio;

namespace json = boost::json;

// The reply to one call: the response's result, or its error object.
using DaemonReply = Result<json::value, protocol::RpcErrorObject>;

// DaemonCall: one item of the request queue.
struct DaemonCall {
    std::string method;
    std::optional<json::value> params;  // absent: the request has no "params" member
    async::OneshotSender<DaemonReply> reply;
    // A success result is handed over as a JSON string holding the result's JSON text with every
    // member pair the engine wrote, for records whose reading must see a repeated member.
    bool result_as_text = false;
};

inline constexpr std::size_t kRequestQueueCapacity = 64;
inline constexpr auto kFirstLinkWait = std::chrono::seconds(30);

// The client's own error objects, all of JSON-RPC code -32000.
protocol::RpcErrorObject daemon_unavailable_error();  // data {unavailable, retryable}
protocol::RpcErrorObject invalid_params_error();      // data {internal}
// invalid_result_error() and error_data_of() are in engine_client.hpp.

enum class DaemonClientErrc { configuration };

constexpr std::string_view error_text(DaemonClientErrc kind) {
    switch (kind) {
        case DaemonClientErrc::configuration: return "daemon client configuration is invalid: {}";
    }
    return "daemon client error: {}";
}

constexpr std::string_view error_debug_name(DaemonClientErrc) { return "Configuration"; }

using DaemonClientError = CodedError<DaemonClientErrc>;

// DaemonClient: a shared handle; copies are cheap. When the last copy is gone the request queue
// closes, and the connection task stops taking calls.
class DaemonClient {
public:
    struct Dependencies {
        DaemonPaths paths;
        std::shared_ptr<SupervisorPort> supervisor;
        // A child of the agent's shutdown token; ends the wait for a first link.
        async::ShutdownToken shutdown;
        async::Clock* clock = &async::system_clock();
        // Opens the WebSocket links; the Beast connector when empty.
        std::shared_ptr<LinkConnector> connector;
        // Sends the requests to the daemon's HTTP service; the Beast client when empty.
        std::shared_ptr<DaemonHttpClient> http;
    };

    // Checks a configured URL, creates the queues and spawns the connection task (detached).
    [[nodiscard]] static Result<DaemonClient, DaemonClientError> start(const async::Executor& executor,
                                                                       Dependencies deps);

    // The receiving end of the daemon event queue; handed out once, to the event projection.
    std::optional<async::Receiver<DaemonLinkEvent>> take_link_events() const;

    // True while the connection task serves a link.
    bool connected() const noexcept;
    // True from the first good connection on.
    bool connected_once() const noexcept;
    // Changes at every good connection, after connected() turned true. Take it before reading
    // connected() and wait for a change only while that is false: no link-up is missed.
    async::WatchReceiver<std::uint64_t> link_ups() const;
    // The daemon's HTTP base URL and credential while a link is established.
    std::optional<DaemonHttpAccess> http_access() const;
    // The daemon's HTTP service: the pair above as it changes, and the client to reach it with.
    DaemonHttpEndpoint http_endpoint() const;
    // The daemon URL last resolved (the default URL before any).
    std::string current_url() const;
    const DaemonPaths& paths() const;
    const async::ShutdownToken& shutdown() const;

    // The raw call: the daemon's result value or its error object unchanged (or a local one).
    net::awaitable<DaemonReply> call_value(std::string method, std::optional<json::value> params) const;
    // The same call with the success result as its JSON text, every member pair as the daemon
    // wrote it.
    net::awaitable<Result<std::string, protocol::RpcErrorObject>> call_text(std::string method,
                                                                           std::optional<json::value> params) const;

    // Asks the daemon at `url` to exit over a short link of its own (authenticated, no hello),
    // within 10 s; the failure is a text such as "daemon unreachable" or "legacy daemon".
    static net::awaitable<Result<void, std::string>> request_shutdown(const DaemonPaths& paths, std::string url,
                                                                      LinkConnector& connector,
                                                                      async::Clock& clock);

    struct Shared;

private:
    explicit DaemonClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    static net::awaitable<DaemonReply> call_on(std::shared_ptr<Shared> shared, std::string method,
                                               std::optional<json::value> params, bool result_as_text = false);
    static net::awaitable<Result<std::string, protocol::RpcErrorObject>> as_text(net::awaitable<DaemonReply> reply);

    std::shared_ptr<Shared> shared_;
};

}  // namespace quorvale::agent::daemon_client
