// client.hpp: DaemonClient, the one handle through which every part of the agent calls the daemon.
// Before the first link a call waits up to 30 s for it; afterwards it fails at once while the link is down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "async/channel.hpp"
#include "async/clock.hpp"
#include "async/oneshot.hpp"
#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "daemon_client/call_records.hpp"
#include "daemon_client/engine_client.hpp"
#include "daemon_client/http_endpoint.hpp"
#include "daemon_client/link_event.hpp"
#include "daemon_client/link_socket.hpp"
#include "daemon_client/migration.hpp"
#include "daemon_client/paths.hpp"
#include "daemon_client/supervisor_port.hpp"
#include "protocol/capture_request.hpp"
#include "protocol/diagnostics.hpp"
#include "protocol/egress.hpp"
#include "protocol/group_create.hpp"
#include "protocol/plugin.hpp"
#include "protocol/rpc_error.hpp"
#include "protocol/task.hpp"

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

namespace detail {

// Params: a JSON value as it is, or a record through its value form.
template <typename P>
json::value params_value(const P& params) {
    if constexpr (std::is_same_v<P, json::value>) {
        return params;
    } else {
        return params.to_value();
    }
}

// Result: a JSON value as it is, a record or a list of records through its reader.
template <typename T>
struct ResultReader {
    static std::optional<T> read(const json::value& value) {
        auto read = T::from_value(value);
        if (!read.ok()) return std::nullopt;
        return std::move(read).value();
    }
};
template <>
struct ResultReader<json::value> {
    static std::optional<json::value> read(const json::value& value) { return value; }
};
template <typename T>
struct ResultReader<std::vector<T>> {
    static std::optional<std::vector<T>> read(const json::value& value) {
        auto read = T::vec_from_value(value);
        if (!read.ok()) return std::nullopt;
        return std::move(read).value();
    }
};

}  // namespace detail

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

    // Every call copies the handle and its arguments when it is made, so the awaitable it returns
    // may be awaited after the handle it was made on is gone.
    // The decoded result or the whole error object; "invalid daemon result" when it does not read.
    template <typename T>
    net::awaitable<Result<T, protocol::RpcErrorObject>> call_and_decode(std::string method) const {
        return decoded<T>(call_value(std::move(method), std::nullopt));
    }
    template <typename T, typename P>
    net::awaitable<Result<T, protocol::RpcErrorObject>> call_and_decode(std::string method, P params) const {
        return decoded<T>(call_value(std::move(method), detail::params_value(params)));
    }

    // The same with a failure reduced to its data (message and numeric code dropped).
    template <typename T>
    net::awaitable<Result<T, protocol::RpcErrorData>> call(std::string method) const {
        return reduced<T>(call_and_decode<T>(std::move(method)));
    }
    template <typename T, typename P>
    net::awaitable<Result<T, protocol::RpcErrorData>> call(std::string method, P params) const {
        return reduced<T>(call_and_decode<T>(std::move(method), std::move(params)));
    }

    // "daemon.task.create": the daemon's result (holding "taskId") handed on unchanged.
    net::awaitable<Result<json::value, protocol::RpcErrorObject>> create_task(
        const protocol::TaskCreationCall& params) const;
    // "daemon.task.get" with {"taskId"}.
    net::awaitable<Result<protocol::TaskDto, protocol::RpcErrorData>> get_task(std::string task_id) const;
    // "daemon.group.create".
    net::awaitable<Result<protocol::CreateGroupResponse, protocol::RpcErrorObject>> create_group(
        const protocol::CreateGroupRequest& request) const;
    // "daemon.group.resolvePreview".
    net::awaitable<Result<protocol::ResolvePreviewResponse, protocol::RpcErrorObject>> resolve_preview(
        const protocol::ResolvePreviewRequest& request) const;
    // "daemon.siteAuth.save": the saved login, without its password, read from the answer's text.
    net::awaitable<Result<SiteAuthEntryDto, protocol::RpcErrorObject>> save_site_auth(std::string site,
                                                                                     std::string user,
                                                                                     std::string pass) const;
    // "daemon.config.patch", guarded by the revision the caller based its change on.
    net::awaitable<Result<json::value, protocol::RpcErrorObject>> patch_config(
        std::uint64_t expected_revision, std::map<std::string, std::string> values) const;
    // "daemon.egress.plan"; a failure is the debug rendering of the error data.
    net::awaitable<Result<protocol::EgressPlanDto, std::string>> egress_plan(std::string url,
                                                                             bool verified_payload) const;
    // The plugin list from `method` ("daemon.plugin.list").
    net::awaitable<Result<std::vector<protocol::PluginDto>, protocol::RpcErrorData>> call_plugin_list(
        std::string method) const;
    net::awaitable<Result<std::vector<protocol::PluginDto>, protocol::RpcErrorData>> call_detached(
        std::string method) const;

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
    template <typename T>
    static net::awaitable<Result<T, protocol::RpcErrorObject>> decoded(net::awaitable<DaemonReply> reply) {
        co_return decode<T>(co_await std::move(reply));
    }
    static net::awaitable<Result<std::string, protocol::RpcErrorObject>> as_text(net::awaitable<DaemonReply> reply);
    template <typename T>
    static net::awaitable<Result<T, protocol::RpcErrorObject>> read_text(
        net::awaitable<Result<std::string, protocol::RpcErrorObject>> pending) {
        co_return read_result_text<T>(co_await std::move(pending));
    }
    template <typename T>
    static net::awaitable<Result<T, protocol::RpcErrorData>> reduced(
        net::awaitable<Result<T, protocol::RpcErrorObject>> result) {
        co_return reduce(co_await std::move(result));
    }
    static net::awaitable<Result<protocol::EgressPlanDto, std::string>> plan_as_text(
        net::awaitable<Result<protocol::EgressPlanDto, protocol::RpcErrorData>> plan);

    template <typename T>
    static Result<T, protocol::RpcErrorObject> decode(DaemonReply reply) {
        if (!reply.ok()) return Err(std::move(reply).error());
        auto value = detail::ResultReader<T>::read(reply.value());
        if (!value) return Err(invalid_result_error());
        return std::move(*value);
    }
    template <typename T>
    static Result<T, protocol::RpcErrorData> reduce(Result<T, protocol::RpcErrorObject> result) {
        if (!result.ok()) return Err(error_data_of(result.error()));
        return std::move(result).value();
    }

    std::shared_ptr<Shared> shared_;
};

}  // namespace quorvale::agent::daemon_client
