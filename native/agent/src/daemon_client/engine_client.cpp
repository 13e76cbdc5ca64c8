// engine_client.cpp: the reduced call, the same for every implementation of the engine client, and
// the storage probe over it.
#include "daemon_client/engine_client.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "daemon_client/client.hpp"
#include "protocol/json_writer.hpp"

namespace quorvale::agent::daemon_client {

net::awaitable<Result<json::value, protocol::RpcErrorData>> EngineClient::call(std::string method,
                                                                               std::optional<json::value> params) {
    auto reply = co_await call_value(std::move(method), std::move(params));
    if (!reply.ok()) co_return Err(error_data_of(reply.error()));
    co_return std::move(reply).value();
}

net::awaitable<Result<std::string, protocol::RpcErrorObject>> EngineClient::call_text(
    std::string method, std::optional<json::value> params) {
    auto reply = co_await call_value(std::move(method), std::move(params));
    if (!reply.ok()) co_return Err(std::move(reply).error());
    std::string text;
    protocol::json_writer::value(text, reply.value());
    co_return text;
}

namespace {

constexpr auto kDiagnosticsLimit = std::chrono::seconds(30);

net::awaitable<Result<protocol::DiagnosticsProbeResult, protocol::RpcErrorData>> probe_call(
    EngineClient& engine, std::optional<json::value> params) {
    // Named before the await: g++ 12 destroys some temporaries of a co_await operand twice.
    std::string method = "daemon.diagnostics.probe";
    auto reply = co_await engine.call(std::move(method), std::move(params));
    if (!reply.ok()) co_return Err(std::move(reply).error());
    auto result = protocol::DiagnosticsProbeResult::from_value(reply.value());
    if (!result.ok()) co_return Err(error_data_of(invalid_result_error()));
    co_return std::move(result).value();
}

}  // namespace

net::awaitable<Result<protocol::DiagnosticsProbeResult, std::string>> diagnostics_probe(
    EngineClient& engine, async::Clock& clock, std::optional<std::vector<protocol::ExtraDirDto>> extra_dirs) {
    std::optional<json::value> params;
    if (extra_dirs) {
        json::array dirs;
        for (const auto& dir : *extra_dirs) dirs.push_back(dir.to_value());
        json::object object;
        object.emplace("extraDirs", std::move(dirs));
        params = json::value(std::move(object));
    }
    auto probe = probe_call(engine, std::move(params));
    auto outcome = co_await async::with_timeout(clock, kDiagnosticsLimit, std::move(probe));
    if (!outcome) co_return Err(std::string("no response within 30s"));
    if (!outcome->ok()) co_return Err(protocol::debug_name(outcome->error().code));
    co_return std::move(*outcome).value();
}

}  // namespace quorvale::agent::daemon_client
