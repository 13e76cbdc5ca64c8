// methods.hpp: the gateway's method tables, one row per method with its lane, its callers and its
// arm, and the small helpers the arms share. Each module of the gateway contributes its own table.
// Arms run after the permission prologue; a reader's error is returned before any work is done.
#pragma once

#include <cstddef>
#include <cstdint>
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

    // The params moved out, or an empty object when there were none (the arms whose parameters
    // are "object").
    json::value take_object_params();

    // The params read into the record T (a member given twice counts with its last value).
    // Absent params read as an empty object.
    template <typename T>
    [[nodiscard]] Result<T, protocol::RpcErrorData> read_params() const {
        return protocol::read_params<T>(params);
    }
};

using MethodHandler = net::awaitable<RpcOutcome> (*)(MethodCall& call);

// The lanes of a connection (lanes.hpp) by what runs on them.
namespace lane {
inline constexpr std::size_t account = 0;     // the cloud account and the update site
inline constexpr std::size_t engine = 1;      // calls forwarded to the engine
inline constexpr std::size_t concurrent = 2;  // slow calls that run side by side
inline constexpr std::size_t ordinary = 3;    // everything else, and names no row knows
inline constexpr std::size_t file_icon = 4;
inline constexpr std::size_t slow_local = 5;  // device link, diagnostics, sound previews
inline constexpr std::size_t repair = 6;
}  // namespace lane

// What server mode does to a method's callers.
enum class ServerClients : std::uint8_t {
    all,                 // server mode changes nothing
    none,                // refused to every caller in server mode
    with_log_export,     // only while the server allows log export
    local_desktop,       // only the desktop of this machine: the agent's own calls, the agent token from this host
    no_desktop_repairs,  // refused for the repair actions that act on the desktop of this machine
};

// What a linked device's control credential may do with a method, beyond the list of what it may
// never reach (ports/control_credential.hpp: pairing, stored secrets, diagnostics exports).
enum class LinkedDevices : std::uint8_t {
    allowed,
    denied,
};

// Who may call a method, beyond the credential the connection proved at admission.
struct Callers {
    // Needs the connection's local-platform permission; a linked device never has it.
    bool platform = false;
    ServerClients server = ServerClients::all;
    LinkedDevices linked = LinkedDevices::allowed;

    bool operator==(const Callers&) const = default;
};

// MethodEntry: one row of a method table: the method, the lane it queues on, who may call it and
// the arm that answers it. A prefix row stands for every name under it that no exact row has;
// its arm may be null, and such names are then only queued on its lane and answered unsupported.
struct MethodEntry {
    enum class Match : std::uint8_t { exact, prefix };

    std::string_view name;
    MethodHandler handler = nullptr;
    std::size_t lane = lane::ordinary;
    Callers callers = {};
    Match match = Match::exact;
    // The engine client's list names the slow ones among the names of this row; those run on the
    // concurrent lane.
    bool engine_slow_lane = false;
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
// The prefix rows: the engine's methods, the device link's and the families whose unknown names
// keep their family's lane.
std::span<const MethodEntry> prefix_methods();

// Every table, the exact ones first; each name appears in one row.
std::span<const std::span<const MethodEntry>> method_tables();

// The row of `method`: the exact row of that name, else the prefix row it falls under; null
// when none matches. Names compare byte for byte.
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
