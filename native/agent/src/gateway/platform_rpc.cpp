// platform_rpc.cpp: the platform and sound-preview handlers.
// A blocking job that does not complete answers internal with the context "platform task join"
// (or "sound preview join"); a platform failure is mapped by rpc_error::from_platform.
#include "gateway/platform_rpc.hpp"

#include <boost/json/object.hpp>

#include "base/log.hpp"
#include "gateway/methods.hpp"
#include "ports/rpc_params.hpp"
#include "ports/rpc_error.hpp"
#include "daemon_client/engine_client.hpp"
#include "protocol/gateway_params.hpp"
#include "protocol/gateway_results.hpp"
#include "gateway/log_target.hpp"
#include "protocol/codec.hpp"

namespace quorvale::agent::ports {

// Answers platform and sound requests along one path: a handler reads its parameters, checks that
// the service it needs is present, and gives run_platform a job that owns what it uses. The answer
// comes back as a result inside a result, the outer failure for a job that did not finish and the
// inner one for a refusal by the platform or the sound player. Opening or revealing a task first
// asks the daemon for the task's folder and file name. The four integration methods share
// change_integration, and kPlatformMethods ties method names to handlers, lanes and permitted
// callers.
QUORVALE_JSON_CODEC_IMPL(UrlProtocolHandlers)
QUORVALE_JSON_CODEC_IMPL(PlatformIntegrationStatus)

}  // namespace quorvale::agent::ports

namespace quorvale::agent::gateway {

namespace {

using protocol::RpcErrorCode;
using protocol::RpcErrorData;
using ports::PlatformActions;

constexpr std::string_view kJoinContext = "platform task join";

using PlatformVoid = Result<void, platform::PlatformError>;

// Runs `job` on the blocking pool; a job that throws counts as a task that did not complete.
template <typename F>
net::awaitable<Result<std::invoke_result_t<F&>, RpcErrorData>> run_platform(F job, std::string_view context) {
    // joined fails when the job did not finish; otherwise its value is whatever the job returned,
    // which for the handlers here is a Result of its own. Callers therefore test done first and
    // *done second, since the inner result exists only once the outer test has passed.
    auto joined = co_await run_blocking_job(std::move(job));
    if (!joined) co_return Err(rpc_error::from_join(context, joined.error()));
    co_return std::move(joined).value();
}

// Shared by the open and reveal methods, which differ only in the reveal flag. The caller supplies
// just an id; the folder and file name come from the daemon's record, so no path from the request
// ever reaches the platform call.
net::awaitable<RpcOutcome> open_task(MethodCall& call, bool reveal) {
    // Absent params are replaced by an empty object, so a call without params gets the same error
    // as one that sends an object without taskId.
    auto task_id = ports::rpc_params::require_string(call.params.value_or(json::object()), "taskId");
    if (!task_id) co_return Err(std::move(task_id).error());
    // Both services are checked before the daemon is asked, so no round trip is spent on a task
    // that this agent could not open anyway.
    if (!call.services.daemon || !call.services.platform) co_return Err(service_unavailable());
    auto task = co_await platform_rpc::get_task(*call.services.daemon, std::move(task_id).value());
    if (!task) co_return Err(std::move(task).error());
    auto platform = call.services.platform;
    // The job runs on the blocking pool, so it takes its own copies of the folder, the name and
    // the flag instead of references into this coroutine's locals.
    auto job = [platform, dir = task->save_dir, name = task->file_name, reveal]() -> PlatformVoid {
        return reveal ? platform->reveal_task(dir, name) : platform->open_task(dir, name);
    };
    auto done = co_await run_platform(std::move(job), kJoinContext);
    if (!done) co_return Err(std::move(done).error());
    if (!*done) co_return Err(rpc_error::from_platform(done->error()));
    co_return ok_result();
}

net::awaitable<RpcOutcome> handle_open_task(MethodCall& call) { co_return co_await open_task(call, false); }
net::awaitable<RpcOutcome> handle_reveal_task(MethodCall& call) { co_return co_await open_task(call, true); }

net::awaitable<RpcOutcome> handle_open_path(MethodCall& call) {
    auto params = call.read_params<protocol::PlatformOpenPathParams>();
    if (!params) co_return Err(std::move(params).error());
    if (!call.services.platform) co_return Err(service_unavailable());
    auto platform = call.services.platform;
    auto job = [platform, path = params->path, reveal = params->reveal]() -> PlatformVoid {
        return platform->open_path(path, reveal);
    };
    auto done = co_await run_platform(std::move(job), kJoinContext);
    if (!done) co_return Err(std::move(done).error());
    if (!*done) co_return Err(rpc_error::from_platform(done->error()));
    co_return ok_result();
}

net::awaitable<RpcOutcome> handle_file_icon(MethodCall& call) {
    auto params = call.read_params<protocol::PlatformFileIconParams>();
    if (!params) co_return Err(std::move(params).error());
    if (!call.services.platform) co_return Err(service_unavailable());
    auto platform = call.services.platform;
    // The whole parameter record is moved into the job, so params must not be read after this
    // line. handle_sound_preview copies its value instead, because its error path still needs it.
    auto job = [platform, params = std::move(params).value()]() {
        return platform->file_icon(params.path, params.extension, params.size);
    };
    auto icon = co_await run_platform(std::move(job), kJoinContext);
    if (!icon) co_return Err(std::move(icon).error());
    if (!*icon) co_return Err(rpc_error::from_platform(icon->error()));
    // Both layers have been checked by now, so icon->value() is the image itself, which from_png
    // turns into the reply record.
    co_return protocol::FileIconDto::from_png(icon->value()).to_value();
}

// Runs the change and reads the status in the same job, so the answer shows the state after it.
template <typename Change>
net::awaitable<RpcOutcome> change_integration(MethodCall& call, Change change) {
    // Checked here once for all four integration methods. The setters read their parameters before
    // they get here, so a malformed request is reported as such even when the platform service is
    // absent.
    if (!call.services.platform) co_return Err(service_unavailable());
    auto platform = call.services.platform;
    using Outcome = Result<ports::PlatformIntegrationStatus, platform::PlatformError>;
    // This lambda is not mutable, so the captured change is const when it is called: a change
    // passed in must have a const call operator, as ordinary non-mutable lambdas do.
    auto job = [platform, change = std::move(change)]() -> Outcome {
        auto changed = change(*platform);
        // A failed change ends the job before the status is read, so the caller gets the
        // platform's error and no status beside it.
        if (!changed) return Err(std::move(changed).error());
        return platform->integration_status();
    };
    auto done = co_await run_platform(std::move(job), kJoinContext);
    if (!done) co_return Err(std::move(done).error());
    if (!*done) co_return Err(rpc_error::from_platform(done->error()));
    co_return platform_rpc::integration_status_value(done->value());
}

net::awaitable<RpcOutcome> handle_integration_get(MethodCall& call) {
    // Reading the status is a change that does nothing and succeeds, which lets the get method
    // share the service check, the join handling and the reply form of the setters.
    auto unchanged = [](PlatformActions&) -> PlatformVoid { return {}; };
    co_return co_await change_integration(call, std::move(unchanged));
}

net::awaitable<RpcOutcome> handle_set_autostart(MethodCall& call) {
    auto params = call.read_params<protocol::PlatformToggleParams>();
    if (!params) co_return Err(std::move(params).error());
    auto change = [enabled = params->enabled](PlatformActions& platform) { return platform.set_autostart(enabled); };
    co_return co_await change_integration(call, std::move(change));
}

net::awaitable<RpcOutcome> handle_set_file_association(MethodCall& call) {
    auto params = call.read_params<protocol::PlatformToggleParams>();
    if (!params) co_return Err(std::move(params).error());
    auto change = [enabled = params->enabled](PlatformActions& platform) {
        return platform.set_file_association(enabled);
    };
    co_return co_await change_integration(call, std::move(change));
}

net::awaitable<RpcOutcome> handle_set_url_protocol(MethodCall& call) {
    auto params = call.read_params<protocol::PlatformUrlProtocolParams>();
    if (!params) co_return Err(std::move(params).error());
    // The parameters move into the change, which itself moves into the job, so the scheme string
    // stays alive until the pool has run it.
    auto change = [params = std::move(params).value()](PlatformActions& platform) {
        return platform.set_url_protocol(params.scheme, params.enabled);
    };
    co_return co_await change_integration(call, std::move(change));
}

net::awaitable<RpcOutcome> handle_sound_preview(MethodCall& call) {
    auto params = call.read_params<protocol::SoundPreviewParams>();
    if (!params) co_return Err(std::move(params).error());
    if (!call.services.sound) co_return Err(service_unavailable());
    auto sound = call.services.sound;
    // The value is copied, not moved, because from_sound_preview below still reads params->value
    // when playback fails.
    auto job = [sound, value = params->value]() { return sound->preview(value); };
    auto played = co_await run_platform(std::move(job), "sound preview join");
    if (!played) co_return Err(std::move(played).error());
    if (!*played) co_return Err(rpc_error::from_sound_preview(params->value, played->error()));
    co_return ok_result();
}

// Every method here acts on this machine and needs the local-platform permission. In server mode
// only opening and revealing a task's file remain: the task is the server's own, found by its id.
// Paths a caller names are this machine's, which a linked device must not reach.
constexpr Callers kDesktopOnly{.platform = true, .server = ServerClients::none};
// Adds the refusal of linked devices to the limits of kDesktopOnly. It is used by openPath and
// fileIcon, the two entries whose parameters have a path field; a new method that takes a path
// from the caller belongs here too.
constexpr Callers kLocalPath{.platform = true, .server = ServerClients::none, .linked = LinkedDevices::denied};

// Each row gives the method name, the handler, the lane and the callers. Icons have a lane of
// their own and the sound preview uses slow_local, while the rest share the ordinary lane. Caller
// fields that a row does not name keep the defaults of Callers, so openTask and revealTask state
// only the platform permission.
constexpr MethodEntry kPlatformMethods[] = {
    {"agent.platform.openTask", &handle_open_task, lane::ordinary, {.platform = true}},
    {"agent.platform.revealTask", &handle_reveal_task, lane::ordinary, {.platform = true}},
    {"agent.platform.openPath", &handle_open_path, lane::ordinary, kLocalPath},
    {"agent.platform.fileIcon", &handle_file_icon, lane::file_icon, kLocalPath},
    {"agent.platform.integrationGet", &handle_integration_get, lane::ordinary, kDesktopOnly},
    {"agent.platform.setAutostart", &handle_set_autostart, lane::ordinary, kDesktopOnly},
    {"agent.platform.setFileAssociation", &handle_set_file_association, lane::ordinary, kDesktopOnly},
    {"agent.platform.setUrlProtocol", &handle_set_url_protocol, lane::ordinary, kDesktopOnly},
    {"agent.sound.preview", &handle_sound_preview, lane::slow_local, kDesktopOnly},
};

}  // namespace

// The span points into a constexpr array at namespace scope, so it stays valid for the life of the
// program and callers need not copy the rows.
std::span<const MethodEntry> platform_methods() { return kPlatformMethods; }

namespace platform_rpc {

json::value integration_status_value(const ports::PlatformIntegrationStatus& status) { return status.to_value(); }

net::awaitable<Result<protocol::TaskDto, RpcErrorData>> get_task(daemon_client::EngineClient& daemon, std::string task_id) {
    json::value params = json::object{{"taskId", task_id}};
    // A failure reported by the call is passed on unchanged; only an answer that arrives but does
    // not decode as a task is turned into an error here.
    auto answer = co_await daemon.call(std::string("daemon.task.get"), std::move(params));
    if (!answer) co_return Err(std::move(answer).error());
    auto task = protocol::TaskDto::from_value(*answer);
    if (!task) {
        // The decoding detail goes to the debug log only. The caller sees the bare internal code,
        // without a field or reason, since nothing in its request caused the mismatch.
        kLog.debug("invalid daemon result", {{"error", task.error().display()}});
        RpcErrorData error;
        error.code = RpcErrorCode::internal;
        co_return Err(std::move(error));
    }
    co_return std::move(task).value();
}

}  // namespace platform_rpc

namespace rpc_error {

// Logs and maps in one step, so it should be called once per failure; a second call would write
// the warning again.
RpcErrorData from_sound_preview(std::string_view value, const ports::SoundError& error) {
    kLog.warn("sound preview failed", {{"value", value}, {"error", error.display()}});
    RpcErrorData out;
    using ports::SoundErrc;
    // The code tells the kind of failure, field is set only when the request's value is at fault,
    // and reason marks a sound that cannot be played. For example, invalid_value and
    // unsupported_file_type both give invalid_argument on "value", but only the latter adds
    // sound_unplayable. There is no default case, so a new SoundErrc needs its own case here or
    // its error keeps the initial code of RpcErrorData.
    switch (error.kind()) {
        case SoundErrc::file_missing:
            out.code = RpcErrorCode::not_found;
            out.reason = protocol::ErrorReason::sound_unplayable;
            break;
        case SoundErrc::unsupported_platform: out.code = RpcErrorCode::unsupported; break;
        case SoundErrc::playback_failed:
            out.code = RpcErrorCode::unavailable;
            out.reason = protocol::ErrorReason::sound_unplayable;
            break;
        case SoundErrc::invalid_value:
            out.code = RpcErrorCode::invalid_argument;
            out.field = "value";
            break;
        case SoundErrc::unsupported_file_type:
            out.code = RpcErrorCode::invalid_argument;
            out.field = "value";
            out.reason = protocol::ErrorReason::sound_unplayable;
            break;
    }
    return out;
}

}  // namespace rpc_error

}  // namespace quorvale::agent::gateway
