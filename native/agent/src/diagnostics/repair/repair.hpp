// repair.hpp: the repairs the doctor offers, run one at a time under the repair lock, and the
// steps they share: finding a probed directory, the permission repairs, the log-folder check.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "diagnostics/doctor.hpp"
#include "ports/diagnostics_service.hpp"
#include "permission/permission.hpp"
#include "platform/platform_error.hpp"
#include "protocol/diagnostics.hpp"
#include "protocol/gateway_params.hpp"

namespace quorvale::agent::diagnostics::repair {

using ports::DiagnosticError;

// Runs one repair action; waits for the repair lock first and holds it to the end.
net::awaitable<Result<boost::json::value, DiagnosticError>> run_action(std::shared_ptr<const DoctorContext> context,
                                                                      protocol::DiagnosticRepairParams params);

// The first entry whose path has the same comparison key as `target`; none for an empty key.
std::optional<protocol::StorageProbeDto> find_probed_dir(const std::vector<protocol::StorageProbeDto>& probes,
                                                         std::string_view target);

// The data directories among the probes, in their order, then the agent data directory.
std::vector<std::filesystem::path> owned_roots(const std::vector<protocol::StorageProbeDto>& probes,
                                               const std::filesystem::path& agent_data_dir);

// Where a path lies for a permission repair, tested in this order: protected (the root, the home
// directory or above it), inside an owned root, inside the home directory, protected (a system
// location), elsewhere. `path` is canonical.
permission::LocationClass place_path(const std::filesystem::path& path, const permission::ProtectedLocations& context);

// Opens `target` when it is an existing directory inside one of `allowed` (all compared as
// canonical paths). Blocking.
Result<void, platform::PlatformError> check_and_open_log_dir(
    const std::filesystem::path& target, const std::vector<std::filesystem::path>& allowed,
    const std::function<Result<void, platform::PlatformError>(const std::filesystem::path&)>& open);

// A blocking step that did not finish, as the repair's failure.
DiagnosticError blocking_task_failure(std::string_view what);

}  // namespace quorvale::agent::diagnostics::repair
