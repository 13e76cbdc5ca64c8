// bundle.hpp: the support bundle: one ZIP of the doctor report, a summary of the agent's state,
// the engine's description and export, and the newest agent, engine and bridge logs, sanitised.
// Written to a temporary file beside the target and renamed over it once complete. Also the log
// folders that agent.diagnostics.logPaths names.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/environment.hpp"
#include "base/result.hpp"
#include "diagnostics/doctor.hpp"
#include "ports/diagnostics_service.hpp"
#include "protocol/gateway_params.hpp"

namespace quorvale::agent::diagnostics {

// The file the bundle goes to: the checked target path, ".zip" added unless the name already has
// the extension zip in any letter case. The failures are invalid arguments.
Result<std::filesystem::path, ports::DiagnosticError> export_target(std::string_view target_path);

// "report.zip" of process 4711 → "report.zip.4711.tmp" in the same folder.
std::filesystem::path temporary_path(const std::filesystem::path& target, pid_t pid);

// The browser bridge's log: "quorvale/quorvale_nmh.log" in the data home (base/places.hpp) of the
// user's home, "/tmp/quorvale_nmh.log" when no home is known.
std::filesystem::path bridge_log_path(const Environment& env);

// The summary entry's object, read under the agent state lock; preferences masked by name.
net::awaitable<boost::json::value> bundle_summary(const DoctorContext& context);

// Writes the archive through a temporary file, synchronised, then renamed over the target; on
// failure the temporary file is removed. Exports to one target take turns here. Blocking.
Result<void, ports::DiagnosticError> write_bundle_file(const std::filesystem::path& target,
                                                                  std::string_view archive, pid_t pid);

// Returns once no export of this process writes to `target`; one that begins later is not waited
// for. Blocking.
void wait_for_writes_to(const std::filesystem::path& target);

// The whole export.
net::awaitable<Result<ports::LogExportResult, ports::DiagnosticError>> export_logs(
    std::shared_ptr<const DoctorContext> context, protocol::LogExportParams params);

}  // namespace quorvale::agent::diagnostics
