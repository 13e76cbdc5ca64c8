// engine_calls.cpp: the typed calls to the engine. Each writes its params when it is made, so the
// awaitable it returns holds only the client and its own copies.
#include "daemon_client/engine_calls.hpp"

#include <chrono>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "protocol/capture_request.hpp"
#include "protocol/codec.hpp"

namespace quorvale::agent::daemon_client {

QUORVALE_JSON_CODEC_IMPL(ConfigPatchParams)

using protocol::RpcErrorData;
using protocol::RpcErrorObject;

namespace {

// The timeout message in diagnostics_probe() spells out this value as 30s, so the two have to be
// changed together.
constexpr auto kDiagnosticsLimit = std::chrono::seconds(30);

// Takes the pending call by value, so it lives in this coroutine's frame until it is awaited. On
// failure the caller gets the error's debug text instead of the structured data.
net::awaitable<Result<protocol::EgressPlanDto, std::string>> plan_as_text(
    net::awaitable<Result<protocol::EgressPlanDto, RpcErrorData>> pending) {
    auto plan = co_await std::move(pending);
    if (!plan.ok()) co_return Err(plan.error().debug_text());
    co_return std::move(plan).value();
}

// A separate coroutine, so that diagnostics_probe() can put the call and the decoding under one
// time limit. The engine is held by reference and must outlive the await.
net::awaitable<Result<protocol::DiagnosticsProbeResult, RpcErrorData>> probe_call(EngineClient& engine,
                                                                                 std::optional<json::value> params) {
    // Named before the await: g++ 12 destroys some temporaries of a co_await operand twice.
    std::string method = "daemon.diagnostics.probe";
    auto reply = co_await engine.call(std::move(method), std::move(params));
    if (!reply.ok()) co_return Err(std::move(reply).error());
    auto result = protocol::DiagnosticsProbeResult::from_value(reply.value());
    // An answer that does not decode is reported in the same error type as a refused call, so the
    // caller has one failure path.
    if (!result.ok()) co_return Err(error_data_of(invalid_result_error()));
    co_return std::move(result).value();
}

}  // namespace

// A plain function, not a coroutine: params is read before the awaitable is returned, so the
// caller may pass a temporary and await later.
net::awaitable<Result<json::value, RpcErrorObject>> create_task(EngineClient& engine,
                                                                const protocol::TaskCreationCall& params) {
    return call_and_decode<json::value>(engine, "daemon.task.create", params.to_value());
}

net::awaitable<Result<protocol::TaskDto, RpcErrorData>> get_task(EngineClient& engine, std::string task_id) {
    // The id is moved into the JSON object here, before the awaitable exists, so nothing refers
    // back to the parameter.
    json::object params;
    params.emplace("taskId", std::move(task_id));
    return call_reduced<protocol::TaskDto>(engine, "daemon.task.get", json::value(std::move(params)));
}

net::awaitable<Result<protocol::CreateGroupResponse, RpcErrorObject>> create_group(
    EngineClient& engine, const protocol::CreateGroupRequest& request) {
    return call_and_decode<protocol::CreateGroupResponse>(engine, "daemon.group.create", request.to_value());
}

net::awaitable<Result<protocol::ResolvePreviewResponse, RpcErrorObject>> resolve_preview(
    EngineClient& engine, const protocol::ResolvePreviewRequest& request) {
    return call_and_decode<protocol::ResolvePreviewResponse>(engine, "daemon.group.resolvePreview", request.to_value());
}

net::awaitable<Result<SiteAuthEntryDto, RpcErrorObject>> save_site_auth(EngineClient& engine, std::string site,
                                                                       std::string user, std::string pass) {
    // Filled by position with three strings, so a changed field order would still compile while
    // sending values under the wrong names.
    const SiteAuthSaveRequest request{std::move(site), std::move(user), std::move(pass)};
    // Read from the answer's text: a login whose "site" or "user" is repeated does not read.
    return call_record_from_text<SiteAuthEntryDto>(engine, "daemon.siteAuth.save", request.to_value());
}

// The expected revision and the changed values travel in one params object, and the answer is
// returned as plain JSON without a typed decode.
net::awaitable<Result<json::value, RpcErrorObject>> patch_config(EngineClient& engine, std::uint64_t expected_revision,
                                                                 std::map<std::string, std::string> values) {
    const ConfigPatchParams params{expected_revision, std::move(values)};
    return call_and_decode<json::value>(engine, "daemon.config.patch", params.to_value());
}

// Made in two stages: the request is prepared here at once, then plan_as_text() wraps the pending
// call and turns a failure into text.
net::awaitable<Result<protocol::EgressPlanDto, std::string>> egress_plan(EngineClient& engine, std::string url,
                                                                         bool verified_payload) {
    json::object params;
    params.emplace("url", std::move(url));
    params.emplace("verifiedPayload", verified_payload);
    return plan_as_text(call_reduced<protocol::EgressPlanDto>(engine, "daemon.egress.plan", json::value(std::move(params))));
}

// The caller names the method, so several methods that answer with a list of plugins can share
// this call. No params are sent.
net::awaitable<Result<std::vector<protocol::PluginDto>, RpcErrorData>> plugin_list(EngineClient& engine,
                                                                                   std::string method) {
    return call_reduced<std::vector<protocol::PluginDto>>(engine, std::move(method));
}

// Unlike its neighbours this is a coroutine, so its body runs only once awaited. extra_dirs is
// therefore taken by value, while engine and clock must stay alive until it finishes.
net::awaitable<Result<protocol::DiagnosticsProbeResult, std::string>> diagnostics_probe(
    EngineClient& engine, async::Clock& clock, std::optional<std::vector<protocol::ExtraDirDto>> extra_dirs) {
    std::optional<json::value> params;
    // No value and an empty list differ: without a value the request has no params, while an empty
    // list sends an object whose extraDirs is an empty array.
    if (extra_dirs) {
        json::array dirs;
        for (const auto& dir : *extra_dirs) dirs.push_back(dir.to_value());
        json::object object;
        object.emplace("extraDirs", std::move(dirs));
        params = json::value(std::move(object));
    }
    auto probe = probe_call(engine, std::move(params));
    auto outcome = co_await async::with_timeout(clock, kDiagnosticsLimit, std::move(probe));
    // An empty outcome means the time ran out. Otherwise it holds the probe's own result, which
    // may still be an error.
    if (!outcome) co_return Err(std::string("no response within 30s"));
    // Only the name of the error code is passed on; the rest of the error data is dropped here.
    if (!outcome->ok()) co_return Err(protocol::debug_name(outcome->error().code));
    co_return std::move(*outcome).value();
}

}  // namespace quorvale::agent::daemon_client
