// methods.hpp: the table form of the gateway's method arms, one entry per exact method name, and
// the small helpers the arms share. Each module of the gateway contributes its own table.
// Arms run after the permission prologue; a reader's error is returned before any work is done.
#pragma once

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/blocking.hpp"
#include "gateway/dispatch.hpp"
#include "protocol/params_reader.hpp"

namespace quorvale::agent::gateway {

// MethodCall: one call as an arm sees it. `params` is the request's params as they came
// (absent stays absent); the arm may move it out.
struct MethodCall {
    std::string_view method;
    std::optional<json::value> params;
    const GatewayServices& services;
    const GatewayCallContext& context;
    // The params as the request's text gave them, when it was read from text.
    std::optional<protocol::Content> params_content;

    // The params moved out, or an empty object when there were none (the arms whose parameters
    // are "object").
    json::value take_object_params();

    // The params read into the record T through buffered content, so that a member
    // given twice fails with "duplicate field"; params of an in-process call, which hold each
    // member once, are made content first. Absent params read as an empty object.
    template <typename T>
    [[nodiscard]] Result<T, protocol::RpcErrorData> read_params() const {
        if (!params_content && params) {
            return protocol::read_params<T>(std::optional<protocol::Content>(protocol::Content::from_value(*params)));
        }
        return protocol::read_params<T>(params_content);
    }
};

using MethodHandler = net::awaitable<RpcOutcome> (*)(MethodCall& call);

struct MethodEntry {
    std::string_view name;
    MethodHandler handler;
};

// The tables, one per module.
std::span<const MethodEntry> system_methods();
std::span<const MethodEntry> paging_methods();
std::span<const MethodEntry> settings_methods();
std::span<const MethodEntry> capture_methods();
std::span<const MethodEntry> platform_methods();
std::span<const MethodEntry> diagnostics_methods();
std::span<const MethodEntry> cloud_methods();
std::span<const MethodEntry> misc_methods();

// The arm of `method` in any table; null when no name matches exactly.
const MethodEntry* find_method(std::string_view method) noexcept;

// The answer of a method whose service does not run in this process.
protocol::RpcErrorData service_unavailable();

// Runs `job` on the blocking pool; an exception escaping the job is caught there and becomes the
// failure text. (The wait itself is never inside a try block: g++ 12 destroys temporaries of a
// co_await twice when one is.)
template <typename F>
net::awaitable<Result<std::invoke_result_t<F&>, std::string>> run_blocking_job(F job) {
    using R = std::invoke_result_t<F&>;
    auto guarded = [job = std::move(job)]() mutable -> Result<R, std::string> {
        try {
            return job();
        } catch (const std::exception& error) {
            return Err(std::string(error.what()));
        } catch (...) {
            return Err(std::string("unknown exception"));
        }
    };
    co_return co_await async::run_blocking(std::move(guarded));
}

}  // namespace quorvale::agent::gateway
