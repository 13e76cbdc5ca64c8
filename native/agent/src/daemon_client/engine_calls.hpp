// engine_calls.hpp: the typed calls to the engine, free functions over the one engine client
// interface, so every subsystem and every test fake reaches the engine the same way.
// A call holds the client by reference until it is awaited: the caller keeps the client alive.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/clock.hpp"
#include "base/result.hpp"
#include "daemon_client/call_records.hpp"
#include "daemon_client/engine_client.hpp"
#include "protocol/diagnostics.hpp"
#include "protocol/egress.hpp"
#include "protocol/group_create.hpp"
#include "protocol/plugin.hpp"
#include "protocol/rpc_error.hpp"
#include "protocol/task.hpp"

namespace quorvale::agent::daemon_client {

namespace detail {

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

// The decoded result or the whole error object; "invalid daemon result" when it does not read.
template <typename T>
net::awaitable<Result<T, protocol::RpcErrorObject>> call_and_decode(EngineClient& engine, std::string method,
                                                                     std::optional<json::value> params = std::nullopt) {
    auto reply = co_await engine.call_value(std::move(method), std::move(params));
    if (!reply.ok()) co_return Err(std::move(reply).error());
    auto value = detail::ResultReader<T>::read(reply.value());
    if (!value) co_return Err(invalid_result_error());
    co_return std::move(*value);
}

// The same with a failure reduced to its data (message and numeric code dropped).
template <typename T>
net::awaitable<Result<T, protocol::RpcErrorData>> call_reduced(EngineClient& engine, std::string method,
                                                                std::optional<json::value> params = std::nullopt) {
    auto result = co_await call_and_decode<T>(engine, std::move(method), std::move(params));
    if (!result.ok()) co_return Err(error_data_of(result.error()));
    co_return std::move(result).value();
}

// "daemon.task.create": the daemon's result (holding "taskId") handed on unchanged.
net::awaitable<Result<json::value, protocol::RpcErrorObject>> create_task(EngineClient& engine,
                                                                          const protocol::TaskCreationCall& params);
// "daemon.task.get" with {"taskId"}.
net::awaitable<Result<protocol::TaskDto, protocol::RpcErrorData>> get_task(EngineClient& engine, std::string task_id);
// "daemon.group.create".
net::awaitable<Result<protocol::CreateGroupResponse, protocol::RpcErrorObject>> create_group(
    EngineClient& engine, const protocol::CreateGroupRequest& request);
// "daemon.group.resolvePreview".
net::awaitable<Result<protocol::ResolvePreviewResponse, protocol::RpcErrorObject>> resolve_preview(
    EngineClient& engine, const protocol::ResolvePreviewRequest& request);
// "daemon.siteAuth.save": the saved login, without its password, read from the answer's text.
net::awaitable<Result<SiteAuthEntryDto, protocol::RpcErrorObject>> save_site_auth(EngineClient& engine,
                                                                                 std::string site, std::string user,
                                                                                 std::string pass);
// "daemon.config.patch", guarded by the revision the caller based its change on.
net::awaitable<Result<json::value, protocol::RpcErrorObject>> patch_config(EngineClient& engine,
                                                                           std::uint64_t expected_revision,
                                                                           std::map<std::string, std::string> values);
// "daemon.egress.plan"; a failure is the debug rendering of the error data.
net::awaitable<Result<protocol::EgressPlanDto, std::string>> egress_plan(EngineClient& engine, std::string url,
                                                                         bool verified_payload);
// The plugin list from `method` ("daemon.plugin.list").
net::awaitable<Result<std::vector<protocol::PluginDto>, protocol::RpcErrorData>> plugin_list(EngineClient& engine,
                                                                                             std::string method);

// "daemon.diagnostics.probe" within 30 s on `clock`; a failure is the code's name ("Unavailable")
// or "no response within 30s". No list sends no params; an empty list sends {"extraDirs":[]}.
net::awaitable<Result<protocol::DiagnosticsProbeResult, std::string>> diagnostics_probe(
    EngineClient& engine, async::Clock& clock, std::optional<std::vector<protocol::ExtraDirDto>> extra_dirs);

}  // namespace quorvale::agent::daemon_client
