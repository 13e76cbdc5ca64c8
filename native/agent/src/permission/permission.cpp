// permission.cpp: classification, the owner probe, and the privileged repair through osascript.
// The repair never builds a shell line itself: AppleScript quotes each argument for the shell.
#include "permission/permission.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/random.hpp"
#include "base/text.hpp"
#include "ports/diagnostics_service.hpp"
#include "permission/fs_util.hpp"
#include "permission/log_target.hpp"
#include "platform/process_wait.hpp"

namespace quorvale::agent::permission {

namespace fs = std::filesystem;
using Kind = PermissionRepairError::Kind;
using ports::DiagnosticError;

namespace {

// Works out why access to a path failed and, where ownership or an access entry can cure it,
// carries out the repair with administrator rights. classify_failure turns a failure into a
// decision, which may hold a plan; repair_with_elevation turns that plan into a command, wraps it
// in osascript arguments, runs it with a time limit and judges the exit. Separately, an owner
// probe creates a file to learn which user new files belong to, and caches the answer. Errors
// share one type, which diagnostic_error translates for the doctor.
PermissionRepairError repair_error(Kind kind, std::string detail = {}) { return {kind, std::move(detail)}; }

// A tool is there when its path names a regular file, symbolic links followed.
bool is_installed(const fs::path& tool) {
    std::error_code ec;
    // With the error_code overload a path that cannot be examined gives false instead of an
    // exception.
    return fs::is_regular_file(tool, ec);
}

PermissionRepairError not_installed(std::string_view name) {
    return repair_error(Kind::CannotRequest, fmt::format("{} is not installed", name));
}

// Rust-style debug quoting of a path: backslashes and quotes escaped.
std::string debug_quoted(const fs::path& path) {
    std::string out = "\"";
    for (const char c : path.native()) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

fs::path temp_dir(const Environment& env) {
    // An empty TMPDIR is treated like an unset one.
    if (auto dir = env.get("TMPDIR"); dir && !dir->empty()) return fs::path(*dir);
#ifdef _CS_DARWIN_USER_TEMP_DIR
    char buffer[1024];
    const std::size_t size = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof(buffer));
    // confstr returns the size the value needs, terminator included. Zero means no value, and more
    // than the buffer means a truncated one, so both fall through to /tmp.
    if (size > 0 && size <= sizeof(buffer)) return fs::path(buffer);
#endif
    return fs::path("/tmp");
}

Result<uid_t, std::error_code> probe_owner(const fs::path& dir) {
    const fs::path probe = dir / fmt::format(".quorvale-uid-{}-{}", ::getpid(), Uuid::new_v4().hyphenated());
    // O_EXCL makes the open fail if the name already exists, so the owner read below is that of a
    // file created just now, not of an older one.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return Err(std::error_code(errno, std::generic_category()));
    struct stat info {};
    const int stat_rc = ::fstat(fd, &info);
    // errno is saved at once because close and the removal may overwrite it.
    const int stat_errno = errno;
    ::close(fd);
    // Removal comes before the check of fstat, so the probe file is cleaned up on both outcomes.
    permission::fs_util::remove_temp_file(probe);
    if (stat_rc != 0) return Err(std::error_code(stat_errno, std::generic_category()));
    return info.st_uid;
}

}  // namespace

// The doctor's error carries the same cases with the same texts; one table serves both.
std::string PermissionRepairError::display() const { return diagnostic_error(*this).display(); }

DiagnosticError diagnostic_error(const PermissionRepairError& error) {
    using Permission = DiagnosticError::Permission;
    DiagnosticError out;
    out.kind = DiagnosticError::Kind::permission_repair;
    // The detail is carried over unchanged; display() also gets its text by way of this function.
    out.text = error.detail;
    switch (error.kind) {
        case Kind::Cancelled: out.permission = Permission::authorization_cancelled; break;
        case Kind::CannotRequest: out.permission = Permission::cannot_request; break;
        case Kind::RunningAsRoot: out.permission = Permission::running_as_root; break;
        case Kind::NotRepairable: out.permission = Permission::not_repairable; break;
        case Kind::Failed: out.permission = Permission::failed; break;
        case Kind::TimedOut: out.permission = Permission::timed_out; break;
    }
    return out;
}

std::vector<PermissionEntry> PermissionPlan::entries_from_paths(const std::vector<fs::path>& paths) {
    std::vector<PermissionEntry> entries;
    entries.reserve(paths.size());
    // Entries made from bare paths are never recursive.
    for (const auto& path : paths) entries.push_back({path, false});
    return entries;
}

std::string debug_text(const PermissionPlan& plan) {
    if (const auto* grant = std::get_if<PermissionPlan::Grant>(&plan.op)) {
        return fmt::format("Grant {{ principal: {}, dir: {} }}", debug_quoted(grant->principal), debug_quoted(grant->dir));
    }
    const auto& chown = std::get<PermissionPlan::Chown>(plan.op);
    std::string entries;
    for (const auto& entry : chown.entries) {
        if (!entries.empty()) entries += ", ";
        entries += fmt::format("PermissionEntry {{ path: {}, recursive: {} }}", debug_quoted(entry.path), entry.recursive);
    }
    // One entry gives, for example: Chown { uid: 501, entries: [PermissionEntry { path: "/a",
    // recursive: false }] }.
    return fmt::format("Chown {{ uid: {}, entries: [{}] }}", chown.uid, entries);
}

// The order of the tests matters. A protected location is ruled out before anything else, so no
// later branch can plan a change there, and the user id is checked before it is dereferenced.
AccessRepairDecision classify_failure(const AccessFailure& failure) {
    if (failure.location == LocationClass::Protected) return NotRepairable{"system or home directory"};
    // A denial with EPERM is reported as a privacy matter; only EACCES goes on to the ownership
    // tests.
    if (failure.denied && failure.os_error == EPERM) return PrivacyPermission{};
    if (!failure.denied || failure.os_error != EACCES) return NotRepairable{"not a permission-bits error"};
    if (!failure.current_uid) return NotRepairable{"current user unknown"};
    // An unknown owner does not stop here; it goes on to the repair by location.
    if (failure.owner_uid && *failure.owner_uid == *failure.current_uid) return OwnedByCurrentUser{failure.path};
    switch (failure.location) {
        case LocationClass::OwnedTree:
        case LocationClass::SingleEntry: {
            const bool recursive = failure.location == LocationClass::OwnedTree;
            // For user 501 and a SingleEntry path, the plan is a chown to 501 with recursive
            // false; an OwnedTree path gives true.
            return Elevate{PermissionPlan{PermissionPlan::Chown{*failure.current_uid, {{failure.path, recursive}}}}};
        }
        case LocationClass::Shared:
            if (!failure.principal) return NotRepairable{"current user unknown"};
            // A shared location keeps its owner; the user is granted access to the directory
            // instead.
            return Elevate{PermissionPlan{PermissionPlan::Grant{*failure.principal, failure.path}}};
        case LocationClass::Protected: break;
    }
    return NotRepairable{"system or home directory"};
}

// ---- Owner of new files ----

Result<uid_t, std::error_code> OwnerProbe::measure() {
    {
        std::lock_guard lock(mutex_);
        if (measured_) return *measured_;
    }
    // Measured without the lock: concurrent measurements are allowed and the first stored wins.
    auto owner = probe_owner(temp_dir(env_));
    // A failure is returned but not stored, so the next call measures again.
    if (!owner.ok()) return owner;
    std::lock_guard lock(mutex_);
    // Another thread may have stored its value meanwhile; returning the stored one gives all
    // callers the same answer.
    if (!measured_) measured_ = owner.value();
    return *measured_;
}

OwnerProbe& process_owner_probe() {
    static OwnerProbe probe;
    return probe;
}

Result<uid_t, std::error_code> new_file_owner() { return process_owner_probe().measure(); }

Result<void, DiagnosticError> refuse_superuser(OwnerProbe& probe) {
    auto owner = probe.measure();
    // The test uses the measured owner of a new file, not the process's user id. Only a measured 0
    // refuses; a failed measurement does not.
    if (owner.ok() && owner.value() == 0) return Err(diagnostic_error(repair_error(Kind::RunningAsRoot)));
    return {};
}

// ---- Running the system's tools ----

std::string access_entry(std::string_view principal) {
    // The text is one access-list entry for chmod +a. The two inherit words pass it on to files
    // and directories created inside later.
    return fmt::format(
        "user:{} allow list,add_file,search,add_subdirectory,delete_child,readattr,writeattr,readextattr,"
        "writeextattr,readsecurity,file_inherit,directory_inherit",
        principal);
}

boost::asio::awaitable<Result<platform::ProcessOutput, PermissionRepairError>> run_with_timeout(
    fs::path program, std::vector<std::string> args, std::chrono::seconds timeout, platform::ProcessRunner& runner) {
    // The program path is copied, not moved, because the error texts below still need it.
    platform::ProcessCommand command{.program = program,
                                     .args = std::move(args),
                                     .standard_input = platform::Stdio::null(),
                                     .standard_output = platform::Stdio::capture(),
                                     .standard_error = platform::Stdio::capture()};
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    auto output = co_await platform::run_until_deadline(runner, std::move(command), limit);
    // Success here means the program finished within the limit, whatever its exit status; callers
    // must check the status themselves.
    if (output.ok()) co_return std::move(output).value();
    const auto& error = output.error();
    if (error == platform::ProcessErrc::timed_out) {
        co_return Err(repair_error(Kind::TimedOut, fmt::format("{}: no result within {}s", program.string(), timeout.count())));
    }
    const auto cause = platform::os_error(error);
    const std::string text = fmt::format("{}: {}", program.string(), cause ? cause->message() : error.display());
    // A program that does not exist is reported as a request that cannot be made, any other start
    // or run error as a failed one.
    if (cause && *cause == std::errc::no_such_file_or_directory) co_return Err(repair_error(Kind::CannotRequest, text));
    co_return Err(repair_error(Kind::Failed, text));
}

boost::asio::awaitable<Result<std::string, PermissionRepairError>> current_user_principal(Tools tools) {
    std::vector<std::string> args{"-un"};
    fs::path id = tools.id;
    auto output = co_await run_with_timeout(std::move(id), std::move(args), tools.principal_timeout, *tools.runner);
    if (!output.ok()) co_return Err(std::move(output).error());
    const std::string printed = text::to_valid_utf8(output.value().standard_output);
    // The name is a view into printed, so it is copied into a new string on return. Trimming drops
    // the line end that id prints.
    const std::string_view name = text::trim_white_space(printed);
    if (!output.value().status.success() || name.empty()) {
        co_return Err(repair_error(Kind::Failed, "could not determine the user name"));
    }
    co_return std::string(name);
}

Result<PrivilegedCommand, PermissionRepairError> privileged_command(const PermissionPlan& plan, const Tools& tools) {
    PrivilegedCommand command;
    if (const auto* chown = std::get_if<PermissionPlan::Chown>(&plan.op)) {
        if (!is_installed(tools.sh)) return Err(not_installed("sh"));
        if (!is_installed(tools.chown)) return Err(not_installed("chown"));
        command.program = tools.sh;
        // After "-c" and the script, sh takes the next argument as $0, so the script sees the
        // chown path as $1, the uid as $2 and the entries from $3 on.
        command.args = {"-c", std::string(kRepairScript), std::string(kRepairScriptName), tools.chown.string(),
                        std::to_string(chown->uid)};
        for (const auto& entry : chown->entries) {
            // Each entry adds two arguments, a flag and its path: a recursive "/a" and a plain
            // "/b" become R /a N /b. The script relies on whole pairs.
            command.args.push_back(entry.recursive ? "R" : "N");
            command.args.push_back(entry.path.string());
        }
    } else {
        const auto& grant = std::get<PermissionPlan::Grant>(plan.op);
        if (!is_installed(tools.chmod)) return Err(not_installed("chmod"));
        command.program = tools.chmod;
        // Here chmod is named directly, without a shell script. With -h it acts on a symbolic link
        // itself, not on its target.
        command.args = {"-h", "+a", access_entry(grant.principal), grant.dir.string()};
    }
    // Both kinds of plan need osascript, so its absence is reported before any prompt appears.
    if (!is_installed(tools.osascript)) return Err(not_installed("osascript"));
    return command;
}

std::vector<std::string> elevation_args(const PrivilegedCommand& command) {
    std::vector<std::string> args;
    // Each script line needs its own -e; osascript joins them into one script. What follows the
    // last one reaches the script as its arguments, so the program and its arguments must come
    // after the loop.
    for (const auto line : kElevationScript) {
        args.emplace_back("-e");
        args.emplace_back(line);
    }
    args.push_back(command.program.string());
    args.insert(args.end(), command.args.begin(), command.args.end());
    return args;
}

namespace {

// What the finished osascript says about the repair.
Result<void, PermissionRepairError> judge_elevation(const platform::ProcessOutput& output) {
    // Signals are handled first, because the value tested below is read as an exit code.
    if (output.status.kind == platform::ExitStatus::Kind::signaled) {
        return Err(repair_error(Kind::Failed, "terminated by a signal"));
    }
    if (output.status.value == 0) return {};
    const std::string error_text = text::to_valid_utf8(output.standard_error);
    const std::string_view trimmed = text::trim_white_space(error_text);
    // AppleScript's error number for the user's cancel.
    if (trimmed.find("(-128)") != std::string_view::npos) return Err(repair_error(Kind::Cancelled));
    // Exit code 1 with the error text "denied" gives "exit code 1: denied"; with blank error
    // output only the code is reported.
    if (!trimmed.empty()) return Err(repair_error(Kind::Failed, fmt::format("exit code {}: {}", output.status.value, trimmed)));
    return Err(repair_error(Kind::Failed, fmt::format("exit code {}", output.status.value)));
}

}  // namespace

// The plan and tools are taken by value so they outlive each suspension; the runner is only
// pointed to and must stay alive until the coroutine ends.
boost::asio::awaitable<Result<void, PermissionRepairError>> repair_with_elevation(PermissionPlan plan, Tools tools) {
    auto command = privileged_command(plan, tools);
    // A missing tool ends the repair here, before the request is logged or the user is asked.
    if (!command.ok()) co_return Err(std::move(command).error());
    std::vector<std::string> args = elevation_args(command.value());
    kLog.info("requesting administrator authorization for permission repair", {{"op", debug_text(plan)}});
    fs::path osascript = tools.osascript;
    auto output = co_await run_with_timeout(std::move(osascript), std::move(args), tools.privileged_timeout, *tools.runner);
    // A timeout or start error goes back without the warning below, which covers only a finished
    // osascript.
    if (!output.ok()) co_return Err(std::move(output).error());
    auto judged = judge_elevation(output.value());
    if (!judged.ok()) {
        kLog.warn("elevated permission repair did not complete", {{"error", judged.error().display()}});
        co_return judged;
    }
    kLog.info("permission repair authorized and applied");
    co_return judged;
}

// ---- Protected locations ----

fs::path canonical_or_same(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    // A path that cannot be resolved, such as one that does not exist, is kept as given.
    return ec ? path : resolved;
}

ProtectedLocations protected_locations(const std::vector<fs::path>& paths, const Environment& env) {
    ProtectedLocations out;
    std::optional<std::string> home = env.get("HOME");
    // An empty HOME counts as unset, and the account's home directory takes its place. If that is
    // missing too, out.home is left untouched.
    if (!home || home->empty()) home = env.passwd_home();
    if (home && !home->empty()) out.home = canonical_or_same(*home);
    for (const auto& path : paths) out.paths.push_back(canonical_or_same(path));
    // These roots are literal and not resolved, unlike the home and the given paths. On macOS /etc
    // is a link into /private, so a resolved path from there begins with /private/etc.
    out.system_roots = {"/System", "/Library", "/Applications", "/bin", "/sbin", "/usr",
                        "/etc",    "/private", "/dev",         "/cores", "/opt", "/nix"};
    out.exact_roots = {"/Volumes"};
    return out;
}

}  // namespace quorvale::agent::permission
