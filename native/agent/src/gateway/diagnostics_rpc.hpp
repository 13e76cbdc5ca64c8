// diagnostics_rpc.hpp: the agent.diagnostics.* handlers: the doctor report, repairs, log
// directories and the support-bundle export, with the one mapping of a diagnostics failure.
// Every failure is logged WARN "doctor action failed" before it is mapped.
#pragma once

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "gateway/dispatch.hpp"
#include "ports/diagnostics_service.hpp"

namespace quorvale::agent::gateway {

namespace diagnostics_rpc {

// {generatedAtUnixMs, appVersion, platform, agentDataDir, daemonConnected, checks}
json::value doctor_report_value(const ports::DoctorReport& report);
// {path, bytes}
json::value log_export_value(const ports::LogExportResult& result);
// {agentLogDir, daemonLogDir}; the daemon's directory is empty when it is not known.
json::value log_paths_value(const std::string& agent_log_dir, const std::string& daemon_log_dir);

}  // namespace diagnostics_rpc

namespace rpc_error {

protocol::RpcErrorData from_diagnostics(const ports::DiagnosticError& error);

}  // namespace rpc_error

}  // namespace quorvale::agent::gateway
