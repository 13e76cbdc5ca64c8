// service.cpp: the diagnostics methods of the gateway over the doctor and its repairs.
#include "diagnostics/service.hpp"

#include "diagnostics/bundle.hpp"
#include "diagnostics/repair/repair.hpp"

namespace quorvale::agent::diagnostics {

using ports::DiagnosticError;

// Hands each request to the free functions of the doctor, the repairs and the log export, passing
// the shared context along. Results and errors come back unchanged, and the service does no checks
// of its own.
net::awaitable<Result<ports::DoctorReport, DiagnosticError>> DoctorService::run_doctor() {
    return diagnostics::run_doctor(context_);
}

net::awaitable<Result<boost::json::value, DiagnosticError>> DoctorService::repair(protocol::DiagnosticRepairParams params) {
    return repair::run_action(context_, std::move(params));
}

std::string DoctorService::agent_log_dir() const { return (context_->agent_data_dir / "logs").string(); }

// Itself a coroutine, unlike the methods that return another function's awaitable: it reads
// context_ only once awaited, so the service must still be alive then.
net::awaitable<std::string> DoctorService::daemon_log_dir() {
    auto asking = diagnostics::daemon_log_dir(*context_);
    co_return co_await std::move(asking);
}

net::awaitable<Result<ports::LogExportResult, DiagnosticError>> DoctorService::export_logs(
    protocol::LogExportParams params) {
    return diagnostics::export_logs(context_, std::move(params));
}

}  // namespace quorvale::agent::diagnostics
