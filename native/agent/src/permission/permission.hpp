// permission.hpp: repairing directories the engine cannot use because of their owner or mode:
// who owns new files, what a failed access allows, and the repair with administrator rights.
// The privileged step runs the system's tools by absolute path; tests substitute them in Tools.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/environment.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"

namespace quorvale::agent::ports {
struct DiagnosticError;
}

namespace quorvale::agent::permission {

// PermissionRepairError: why a repair could not be requested or did not complete. Displayed as
// the doctor's error in its permission case displays it.
struct PermissionRepairError {
    enum class Kind {
        Cancelled,      // "administrator authorization was cancelled"
        CannotRequest,  // "cannot request administrator authorization: {}"
        RunningAsRoot,  // "Quorvale is running as root"
        NotRepairable,  // "not repairable automatically: {}"
        Failed,         // "permission repair failed: {}"
        TimedOut,       // "permission repair timed out: {}"
    };

    Kind kind = Kind::Failed;
    std::string detail;

    std::string display() const;
    bool operator==(const PermissionRepairError&) const = default;
};

// The doctor's error in its permission case, carrying `error`.
ports::DiagnosticError diagnostic_error(const PermissionRepairError& error);

// PermissionEntry: one path of an ownership change; a recursive entry changes the whole tree.
struct PermissionEntry {
    std::filesystem::path path;
    bool recursive = false;

    bool operator==(const PermissionEntry&) const = default;
};

// PermissionPlan: what one privileged repair does.
struct PermissionPlan {
    // Gives the user `principal` an inheritable access-control entry on `dir`.
    struct Grant {
        std::string principal;
        std::filesystem::path dir;
        bool operator==(const Grant&) const = default;
    };
    // Makes user `uid` the owner of each entry.
    struct Chown {
        std::uint32_t uid = 0;
        std::vector<PermissionEntry> entries;
        bool operator==(const Chown&) const = default;
    };

    std::variant<Grant, Chown> op;

    // Each path, in order, as a non-recursive entry.
    static std::vector<PermissionEntry> entries_from_paths(const std::vector<std::filesystem::path>& paths);

    bool operator==(const PermissionPlan&) const = default;
};

// The debug rendering that the repair's log line carries, e.g.
// `Chown { uid: 501, entries: [PermissionEntry { path: "/a", recursive: true }] }`.
std::string debug_text(const PermissionPlan& plan);

// LocationClass: where a failing path lies, as the doctor places it.
enum class LocationClass { OwnedTree = 0, SingleEntry = 1, Shared = 2, Protected = 3 };

// AccessFailure: one failed access, as the doctor describes it.
struct AccessFailure {
    std::filesystem::path path;
    std::optional<std::string> principal;  // filled by the doctor for Shared locations
    bool denied = false;
    int os_error = 0;  // 1 is EPERM, 13 is EACCES
    std::optional<std::uint32_t> owner_uid;
    std::optional<std::uint32_t> current_uid;
    LocationClass location = LocationClass::OwnedTree;
};

// AccessRepairDecision: what can be done about an AccessFailure.
struct OwnedByCurrentUser {
    std::filesystem::path path;
    bool operator==(const OwnedByCurrentUser&) const = default;
};
struct Elevate {
    PermissionPlan plan;
    bool operator==(const Elevate&) const = default;
};
struct PrivacyPermission {
    bool operator==(const PrivacyPermission&) const = default;
};
struct NotRepairable {
    std::string reason;
    bool operator==(const NotRepairable&) const = default;
};
using AccessRepairDecision = std::variant<OwnedByCurrentUser, Elevate, PrivacyPermission, NotRepairable>;

// The first of the ordered rules that matches decides.
AccessRepairDecision classify_failure(const AccessFailure& failure);

// ---- Owner of new files ----

// OwnerProbe: measures which user owns a file this process creates, with a probe file in the
// temporary directory; the first successful measurement is kept, failures are measured again.
class OwnerProbe {
public:
    explicit OwnerProbe(const Environment& env = process_environment()) : env_(env) {}

    [[nodiscard]] Result<uid_t, std::error_code> measure();

private:
    const Environment& env_;
    std::mutex mutex_;
    std::optional<uid_t> measured_;
};

// The process-wide probe.
OwnerProbe& process_owner_probe();

// The user id owning a newly created file, measured once per process. Blocking.
[[nodiscard]] Result<uid_t, std::error_code> new_file_owner();

// Refuses a repair when new files would belong to the superuser; a failed measurement passes.
[[nodiscard]] Result<void, ports::DiagnosticError> refuse_superuser(OwnerProbe& probe = process_owner_probe());

// ---- Running the system's tools ----

// Tools: the programs and limits of the repair, the system's by default.
struct Tools {
    std::filesystem::path sh = "/bin/sh";
    std::filesystem::path chown = "/usr/sbin/chown";
    std::filesystem::path chmod = "/bin/chmod";
    std::filesystem::path osascript = "/usr/bin/osascript";
    std::filesystem::path id = "/usr/bin/id";
    std::chrono::seconds privileged_timeout{300};  // covers the time the user spends in the dialog
    std::chrono::seconds principal_timeout{10};
    platform::ProcessRunner* runner = &platform::system_process_runner();
};

// The repair script that /bin/sh runs as administrator: (mode, path) pairs after the chown path and
// the owner; a symbolic link stops it before anything at or after it is changed.
inline constexpr std::string_view kRepairScript =
    R"(chown_bin=$1; owner=$2; shift 2; while [ $# -ge 2 ]; do if [ -L "$2" ]; then echo "refusing symbolic link: $2" >&2; exit 1; fi; if [ "$1" = R ]; then "$chown_bin" -R -h -- "$owner" "$2" || exit 1; else "$chown_bin" -h -- "$owner" "$2" || exit 1; fi; shift 2; done)";
inline constexpr std::string_view kRepairScriptName = "quorvale-release";

// The AppleScript lines, each its own "-e": it quotes every argument for the shell and runs the
// joined line with administrator privileges.
inline constexpr std::string_view kElevationScript[] = {
    "on run argv",
    "set cmd to \"\"",
    "repeat with a in argv",
    "set cmd to cmd & quoted form of (a as text) & \" \"",
    "end repeat",
    "do shell script cmd with administrator privileges",
    "end run",
};

// The access-control entry of a Grant for `principal`.
std::string access_entry(std::string_view principal);

// Runs `program` with stdin from the null device and both outputs captured; the child is killed
// at the deadline and when the wait is abandoned.
boost::asio::awaitable<Result<platform::ProcessOutput, PermissionRepairError>> run_with_timeout(
    std::filesystem::path program, std::vector<std::string> args, std::chrono::seconds timeout,
    platform::ProcessRunner& runner);

// The account name of the current user (`id -un`).
boost::asio::awaitable<Result<std::string, PermissionRepairError>> current_user_principal(Tools tools = {});

// The privileged command of `plan`: program and arguments, or which tool is missing.
struct PrivilegedCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    bool operator==(const PrivilegedCommand&) const = default;
};
[[nodiscard]] Result<PrivilegedCommand, PermissionRepairError> privileged_command(const PermissionPlan& plan,
                                                                                  const Tools& tools);
// The whole osascript argument list for a privileged command.
std::vector<std::string> elevation_args(const PrivilegedCommand& command);

// Runs `plan` through the administrator authorization dialog.
boost::asio::awaitable<Result<void, PermissionRepairError>> repair_with_elevation(PermissionPlan plan, Tools tools = {});

// ---- Protected locations ----

// ProtectedLocations: what the doctor marks as never to be repaired.
struct ProtectedLocations {
    std::optional<std::filesystem::path> home;  // canonical
    std::vector<std::filesystem::path> paths;   // the examined paths, canonical
    std::vector<std::filesystem::path> system_roots;
    std::vector<std::filesystem::path> exact_roots;  // protected only as themselves
    // The doctor's own: paths it adds, and whether it has matched anything yet.
    std::vector<std::filesystem::path> doctor_paths{};
    bool doctor_flag = false;
};

// The canonical form: the fully resolved absolute path, or the path unchanged when it cannot be resolved.
std::filesystem::path canonical_or_same(const std::filesystem::path& path);

// Builds the context for `paths`. Blocking: reads the file system.
ProtectedLocations protected_locations(const std::vector<std::filesystem::path>& paths,
                                       const Environment& env = process_environment());

}  // namespace quorvale::agent::permission
