// service.hpp: the diagnostics methods of the gateway over the doctor, its repairs and the support bundle.
#pragma once

#include <memory>

#include "diagnostics/doctor.hpp"
#include "ports/diagnostics_service.hpp"

namespace quorvale::agent::diagnostics {

// Adapts the diagnostics port to the doctor's free functions, holding one shared context and no
// other state. The context is const and set once, so calls through the service cannot alter which
// context later calls see.
class DoctorService final : public ports::DiagnosticsService {
public:
    explicit DoctorService(std::shared_ptr<const DoctorContext> context) : context_(std::move(context)) {}

    // ports::DiagnosticsService
    net::awaitable<Result<ports::DoctorReport, ports::DiagnosticError>> run_doctor() override;
    net::awaitable<Result<boost::json::value, ports::DiagnosticError>> repair(
        protocol::DiagnosticRepairParams params) override;
    std::string agent_log_dir() const override;
    net::awaitable<std::string> daemon_log_dir() override;
    net::awaitable<Result<ports::LogExportResult, ports::DiagnosticError>> export_logs(
        protocol::LogExportParams params) override;

    const std::shared_ptr<const DoctorContext>& context() const noexcept { return context_; }

private:
    // Shared rather than borrowed because run_doctor, repair and export_logs pass the pointer on
    // to asynchronous work. A null pointer is not accepted: agent_log_dir and daemon_log_dir
    // dereference it without a check.
    std::shared_ptr<const DoctorContext> context_;
};

}  // namespace quorvale::agent::diagnostics
