// findings.hpp: the doctor's findings built from what its probes found: plain functions over
// records, so every text and level can be checked without a daemon, a desktop or a browser.
// Only log_dir_check and read_log_tail touch the file system (callers use the blocking pool).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "ports/platform_actions.hpp"
#include "nmh/registration_state.hpp"
#include "platform/autostart.hpp"
#include "platform/notification_center.hpp"
#include "protocol/agent_snapshot.hpp"
#include "protocol/diagnostics.hpp"
#include "protocol/doctor.hpp"

namespace quorvale::agent::diagnostics {

using protocol::DoctorCheck;
using protocol::DoctorLevel;

// Free space at or above this is enough for the doctor (1 GiB).
inline constexpr std::uint64_t kLowDiskBytes = 1'073'741'824;
// Abnormal exits in a row right after launch from which the engine counts as crash-looping.
inline constexpr std::uint32_t kCrashLoopExits = 3;
inline constexpr std::size_t kStartupLogLimit = 4096;
inline constexpr std::size_t kStartupLogLines = 8;
inline constexpr std::string_view kNotificationSender = "com.quorvale.app.agent";
inline constexpr std::string_view kWriteProbeName = ".doctor_write_probe";

DoctorCheck make_check(std::string id, std::string target, DoctorLevel level, std::string detail, std::string hint = {},
                       std::optional<protocol::DoctorRepair> repair = std::nullopt);

// "{} B" below 1 KiB, else "{:.1} KB" up to "{:.1} TB".
std::string size_text(std::uint64_t bytes);

// ---- Storage and components ----

// `desktop`: whether the agent runs with a desktop session, which some repairs need.
DoctorCheck storage_check(const protocol::StorageProbeDto& probe, bool desktop);
DoctorCheck component_check(const protocol::ComponentProbeDto& component);
DoctorCheck permission_probe_check(std::string_view error);

// ---- Disk sleep ----

struct DiskSleepInputs {
    bool idle_file_scan = false;
    std::size_t seeding_tasks = 0;
    std::size_t enabled_rss = 0;
    std::int32_t shortest_interval = 0;  // minutes, meaningful when enabled_rss > 0
    bool operator==(const DiskSleepInputs&) const = default;
};

// Read from the hub's tables under its lock; none while the hub holds no engine state.
std::optional<DiskSleepInputs> disk_sleep_inputs(const protocol::AgentSnapshot& tables);
DoctorCheck disk_sleep_check(const DiskSleepInputs& inputs);

// ---- Associations ----

enum class AssociationKind { torrent, magnet, ed2k };

// The kinds whose preference is the JSON boolean true, in the order torrent, magnet, ed2k.
std::vector<AssociationKind> turned_off_associations(const std::map<std::string, boost::json::value>& preferences);

// url_protocol for quorvale, magnet and ed2k, then torrent_association.
std::vector<DoctorCheck> association_checks(const ports::PlatformIntegrationStatus& status,
                                            const std::vector<AssociationKind>& turned_off);
DoctorCheck association_off_check(std::string id, std::string target, bool still_reaches_us);

// ---- Browser bridge ----

bool is_firefox_family(std::string_view browser);
// nmh_binary, nmh_manifest, nmh_relay, nmh_browser..., nmh_ownership. `exists` says whether a
// manifest location can be examined on disk (a seam for tests).
std::vector<DoctorCheck> bridge_checks(const nmh::NmhInspection& inspection,
                                       const std::function<bool(const std::string&)>& exists);

// ---- Desktop state ----

std::optional<DoctorCheck> elevated_run_check(const Result<uid_t, std::error_code>& new_file_owner);
DoctorCheck autostart_check(platform::autostart::AutostartStatus status);
// `settings` is only consulted when notifications are on.
DoctorCheck notifications_check(bool notify_on_complete,
                                const Result<platform::NotificationSettingsValues, std::string>& settings);

// ---- Engine ----

// " (v{}; tasks={}, queues={}, configRevision={})" from the engine's self-description.
std::string describe_suffix(const boost::json::value& description);
// `log`: the sanitised tail of the engine's standard-error log, when it could be read.
DoctorCheck daemon_startup_check(std::uint32_t quick_exits, const std::optional<std::string>& log);

// The last `limit` bytes of a file, behind "[truncated: first {} bytes omitted]\n" when it is
// longer, sanitised as logs are before they leave the machine. Blocking.
Result<std::string, std::error_code> read_log_tail(const std::filesystem::path& file, std::size_t limit);

// ---- Log directory ----

// The check of "logs" in the agent data directory, with its write probe. Blocking.
DoctorCheck log_dir_check(const std::filesystem::path& agent_data_dir);

// ---- Directories of categories ----

// Two directories are the same when these keys are equal byte for byte.
std::string normalize_dir_for_compare(std::string_view dir);
// The visible categories with a save directory, as extra directories of the storage probe.
std::vector<protocol::ExtraDirDto> collect_category_dirs(const boost::json::value* custom_categories);

// ---- The report ----

// What a run gathered, in the pieces the report is assembled from.
struct DoctorParts {
    std::vector<DoctorCheck> bridge;
    std::optional<DoctorCheck> nmh_launch;
    DoctorCheck app_listener;
    DoctorCheck local_server;
    DoctorCheck daemon;
    bool daemon_reachable = false;
    DoctorCheck daemon_startup;
    std::optional<DoctorCheck> disk_sleep;
    Result<protocol::DiagnosticsProbeResult, std::string> storage = Err(std::string());
    std::vector<DoctorCheck> associations;
    std::vector<DoctorCheck> desktop;
    DoctorCheck log_dir;
};

// The findings in report order.
std::vector<DoctorCheck> assemble_checks(DoctorParts parts, bool desktop);

}  // namespace quorvale::agent::diagnostics
