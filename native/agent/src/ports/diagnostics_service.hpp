// diagnostics_service.hpp: the doctor, its repairs, the log directories and the support-bundle
// export as the agent.diagnostics.* methods use them, with the diagnostics failure.
// The work may take long and may use the blocking pool; the gateway only maps its outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "platform/platform_error.hpp"
#include "protocol/doctor.hpp"
#include "protocol/gateway_params.hpp"
#include "protocol/record.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::ports {

namespace json = boost::json;
namespace net = boost::asio;

// The doctor's report is the record "agent.diagnostics.run" answers with.
using DoctorReport = protocol::DiagnosticsReport;

// The answer of "agent.diagnostics.exportLogs": where the bundle was written and its size.
struct LogExportResult {
    std::string path;
    std::uint64_t bytes = 0;

    bool operator==(const LogExportResult&) const = default;
    QUORVALE_JSON_CODEC(LogExportResult);

    static constexpr auto json_record() {
        return protocol::record("LogExportResult", protocol::field("path", &LogExportResult::path),
                                protocol::field("bytes", &LogExportResult::bytes));
    }
};

// The answer of "agent.diagnostics.logPaths": the folders of the agent's and the daemon's logs;
// the daemon's is empty when it is not known.
struct LogPaths {
    std::string agent_log_dir;
    std::string daemon_log_dir;

    bool operator==(const LogPaths&) const = default;
    QUORVALE_JSON_CODEC(LogPaths);

    static constexpr auto json_record() {
        return protocol::record("LogPaths", protocol::field("agentLogDir", &LogPaths::agent_log_dir),
                                protocol::field("daemonLogDir", &LogPaths::daemon_log_dir));
    }
};

// DiagnosticError: why a diagnostics action failed.
struct DiagnosticError {
    enum class Kind {
        invalid_repair,      // "invalid diagnostic repair: {}"
        daemon,              // "daemon diagnostic RPC failed: {}" with `daemon`
        agent_state,         // the state store's text
        io,                  // "diagnostic I/O failed: {}"
        platform,            // `platform`
        log_export,          // "log export failed: {}"
        test_notification,   // "test notification failed: {}"
        permission_repair,   // `permission` and `text`
        not_resolved,        // "repair did not resolve the problem: {}"
    };
    enum class Permission {
        authorization_cancelled,  // "administrator authorization was cancelled"
        cannot_request,           // "cannot request administrator authorization: {}"
        running_as_root,          // "Quorvale is running as root"
        not_repairable,           // "not repairable automatically: {}"
        failed,                   // "permission repair failed: {}"
        timed_out,                // "permission repair timed out: {}"
    };

    Kind kind = Kind::io;
    std::string text;
    std::optional<protocol::RpcErrorData> daemon;
    std::optional<platform::PlatformError> platform;
    Permission permission = Permission::failed;

    std::string display() const;
};

class DiagnosticsService {
public:
    virtual ~DiagnosticsService() = default;

    virtual net::awaitable<Result<DoctorReport, DiagnosticError>> run_doctor() = 0;
    virtual net::awaitable<Result<json::value, DiagnosticError>> repair(protocol::DiagnosticRepairParams params) = 0;
    virtual std::string agent_log_dir() const = 0;
    // Asks the daemon (daemon.diagnostics.describe); empty when it does not say.
    virtual net::awaitable<std::string> daemon_log_dir() = 0;
    virtual net::awaitable<Result<LogExportResult, DiagnosticError>> export_logs(protocol::LogExportParams params) = 0;
};

}  // namespace quorvale::agent::ports
