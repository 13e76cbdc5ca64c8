// start_prepare.cpp: paths, lock, stale temporary files, state load and completion.
// All file work runs on the blocking pool, one step at a time, in the order the start needs.
#include "runtime/start_prepare.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "async/blocking.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "state/paths.hpp"
#include "device_identity/device_identity.hpp"
#include "startup_failure/startup_failure.hpp"
#include "state/state_store.hpp"
#include "runtime/log_target.hpp"

namespace quorvale::agent::runtime {

namespace fs = std::filesystem;
namespace net = boost::asio;
using startup_failure::StartupError;
using startup_failure::StartupErrorKind;

namespace {

// Takes the agent from its environment to a locked data directory with a complete state.
// prepare_start drives the other functions: it resolves the paths, takes the lock, clears
// leftovers, loads the state, fills in what is missing and saves the result if anything changed.
// The lock comes before the file work because later steps delete and rewrite files in that
// directory; a process that does not get it stops with an empty result. The lock then moves into
// the shared DataDirectory, which the load, the save and the returned Prepared all use.
constexpr log::Logger kStateLog("quorvale_agent::state");

constexpr std::string_view kStalePrefixes[] = {".agent-state.", ".gateway-endpoint.", ".agent-startup-failure."};
constexpr std::string_view kTempSuffix = ".tmp";

Error data_dir_error(Error source) { return Error(StartupError(StartupErrorKind::DataDir, std::move(source))); }

// Reads a name as text, as the listing's bytes give it; odd bytes cannot match the prefixes anyway.
std::string name_text(const fs::directory_entry& entry) { return entry.path().filename().string(); }

// The legacy identity is looked up before the blocking completion step, because its user-defaults
// reads wait on child processes as tasks.
state::CompletionSources completion_sources(const PrepareInputs& inputs,
                                            std::optional<state::LegacyIdentity> legacy_identity) {
    state::CompletionSources sources;
    // The lambdas below refer to the objects that inputs points to, not to inputs itself, so the
    // environment and the runner must outlive the completion step.
    const Environment& env = *inputs.env;
    platform::ProcessRunner& runner = *inputs.runner;
    sources.legacy_identity = [legacy = std::move(legacy_identity)] { return legacy; };
    // Candidates are stored as callables, so building the list starts no child process; a name is
    // read when the completion step asks for it.
    sources.name_candidates.push_back(
        [&env, &runner] { return device_identity::read_scutil_name("ComputerName", runner, env); });
    sources.name_candidates.push_back(
        [&env, &runner] { return device_identity::read_scutil_name("LocalHostName", runner, env); });
    sources.name_candidates.push_back([&env]() -> std::optional<std::string> {
        auto host = env.get("HOSTNAME");
        // An unset, blank or badly encoded HOSTNAME yields no candidate instead of an unusable
        // device name.
        if (!host || !text::is_valid_utf8(*host) || text::is_blank(*host)) return std::nullopt;
        return host;
    });
    return sources;
}

}  // namespace

Result<StartPaths, Error> start_paths(const Environment& env) {
    auto agent_dir = state::paths::agent_data_dir(env);
    if (!agent_dir.ok()) return Err(std::move(agent_dir).error());
    StartPaths out;
    out.agent_data_dir = std::move(agent_dir).value();
    if (auto engine = env.get("QUORVALE_DATA_DIR")) {
        out.engine_data_dir = *engine;
    } else {
        out.engine_data_dir = state::paths::default_engine_data_dir(env);
    }
    // Comes after the engine directory because the default is built from it:
    // QUORVALE_DATA_DIR=/srv/q gives /srv/q/daemon.token unless the token file has its own
    // variable.
    if (auto token = env.get("QUORVALE_DAEMON_TOKEN_FILE")) {
        out.daemon_token_file = *token;
    } else {
        out.daemon_token_file = out.engine_data_dir / "daemon.token";
    }
    if (auto url = env.get("QUORVALE_DAEMON_URL"); url && text::is_valid_utf8(*url) && !text::is_blank(*url)) {
        out.daemon_url = *url;
    }
    return out;
}

std::optional<pid_t> lock_owner_in(std::string_view table, int fd) {
    struct stat file {};
    // The file is matched by device and inode, as the table lists no paths. Major and minor are
    // hex with at least two digits and the inode is decimal, so device 259:1 with inode 77 becomes
    // 103:01:77.
    if (::fstat(fd, &file) != 0) return std::nullopt;
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234567 0 EOF": the holder and the file's device and inode.
    const std::string wanted = fmt::format("{:02x}:{:02x}:{}", major(file.st_dev), minor(file.st_dev), file.st_ino);
    while (!table.empty()) {
        // A last line without a newline makes find return npos, which the minimum turns into the
        // length. For "ab\ncd" the first pass removes three characters, the second removes the
        // remaining two, and the loop ends.
        const auto end = std::min(table.find('\n'), table.size());
        std::istringstream fields{std::string(table.substr(0, end))};
        table.remove_prefix(std::min(end + 1, table.size()));
        std::string slot, kind, mode, access, pid, device;
        fields >> slot >> kind;
        // A waiting request ("1: -> FLOCK ...") holds nothing.
        if (kind != "FLOCK") continue;
        fields >> mode >> access >> pid >> device;
        if (device != wanted) continue;
        pid_t owner = 0;
        // The whole field must be a positive number. Zero, a negative value or this process's own
        // id would not point to another agent, so the search moves on to the next entry.
        const auto [rest, error] = std::from_chars(pid.data(), pid.data() + pid.size(), owner);
        if (error == std::errc() && rest == pid.data() + pid.size() && owner > 0 && owner != ::getpid()) return owner;
    }
    return std::nullopt;
}

Result<std::variant<std::unique_ptr<DataDirLock>, LockHeld>, Error> lock_data_dir(const fs::path& dir) {
    const auto failed = [](std::error_code code, std::string what) { return Err(Error::system(code).context(std::move(what))); };
    const auto errno_code = [] { return std::error_code(errno, std::generic_category()); };
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return failed(ec, "could not create the agent data directory " + dir.string());
    // Applied on every start, so a directory that already exists with wider permissions is
    // narrowed too.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return failed(ec, "could not make the agent data directory " + dir.string() + " private");
    const fs::path lock_path = dir / state::paths::kLockFile;
    // O_CLOEXEC matters for the lock: flock belongs to the open file description, so a child
    // program that inherited the descriptor could keep the directory locked after the agent has
    // exited.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return failed(errno_code(), "could not open " + lock_path.string());
    // Takes over the descriptor before the next step can fail, so the early returns below need no
    // cleanup of their own.
    auto lock = std::make_unique<DataDirLock>(fd);
    // A lock file left by an older build may be readable by others; nobody else needs to open it.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return failed(errno_code(), "could not make " + lock_path.string() + " private");
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Copied at once, since later calls may overwrite errno.
        const int error = errno;
        // This error alone means that someone else holds the lock. It is returned as a value, not
        // a failure, so that prepare_start can end quietly. If the table cannot be read, its text
        // is empty and the owner stays unknown.
        if (error == EWOULDBLOCK) {
            std::ifstream locks("/proc/locks");
            const std::string table((std::istreambuf_iterator<char>(locks)), std::istreambuf_iterator<char>());
            return LockHeld{.owner = lock_owner_in(table, fd)};
        }
        return failed(std::error_code(error, std::generic_category()), "could not lock " + lock_path.string());
    }
    return lock;
}

bool is_stale_temp_name(std::string_view name) {
    // The length is tested first because the subtraction would wrap for a name shorter than the
    // suffix. Both ends must match: ".agent-state.7f.tmp" is stale, while "notes.tmp" and
    // ".agent-state.json" are not.
    if (name.size() < kTempSuffix.size() || name.substr(name.size() - kTempSuffix.size()) != kTempSuffix) return false;
    for (auto prefix : kStalePrefixes) {
        if (name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

// Call this with the data directory locked; otherwise it could delete a temporary file that
// another running agent is still writing.
void remove_stale_temp_files(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        kStateLog.warn("could not list stale agent state temp files", {{"path", dir.string()}, {"error", ec}});
        return;
    }
    // Advanced by hand because the iterator's ++ reports errors by throwing, while increment fills
    // an error code. A file that cannot be removed does not stop the loop; a listing error does.
    for (const fs::directory_iterator end; it != end;) {
        const fs::path path = it->path();
        if (is_stale_temp_name(name_text(*it))) {
            std::error_code removal;
            if (!fs::remove(path, removal) && removal && removal != std::errc::no_such_file_or_directory) {
                kStateLog.warn("could not remove stale agent state temp file", {{"file", path.string()}, {"error", removal}});
            }
        }
        it.increment(ec);
        if (ec) {
            kStateLog.warn("could not enumerate stale agent state temp files", {{"path", dir.string()}, {"error", ec}});
            return;
        }
    }
}

net::awaitable<Result<std::optional<Prepared>, Error>> prepare_start(PrepareInputs inputs) {
    auto resolved = start_paths(*inputs.env);
    if (!resolved.ok()) co_return Err(std::move(resolved).error());
    StartPaths start = std::move(resolved).value();

    const fs::path agent_dir = start.agent_data_dir;
    auto lock_job = [agent_dir] { return lock_data_dir(agent_dir); };
    auto locked = co_await async::run_blocking(std::move(lock_job));
    if (!locked.ok()) co_return Err(data_dir_error(std::move(locked).error()));
    if (const auto* held = std::get_if<LockHeld>(&locked.value())) {
        if (held->owner) {
            kLog.info("another quorvale-agent owns the data directory", {{"data_dir", agent_dir.string()}, {"pid", *held->owner}});
        } else {
            kLog.info("another quorvale-agent owns the data directory", {{"data_dir", agent_dir.string()}});
        }
        co_return std::optional<Prepared>{};
    }
    // The LockHeld case has returned above, so the variant holds the lock here.
    auto dir = std::make_shared<state::DataDirectory>(agent_dir,
                                                      std::move(std::get<std::unique_ptr<DataDirLock>>(locked.value())));
    if (inputs.once_locked) inputs.once_locked();

    // Runs before this function saves anything, so it cannot catch a temporary file of its own
    // save.
    auto stale_job = [agent_dir] { remove_stale_temp_files(agent_dir); };
    co_await async::run_blocking(std::move(stale_job));

    auto load_job = [dir] { return state::load_state_file(*dir, std::chrono::system_clock::now()); };
    auto loaded = co_await async::run_blocking(std::move(load_job));
    if (!loaded.ok()) co_return Err(data_dir_error(Error(std::move(loaded).error())));
    state::AgentState agent_state = std::move(loaded.value().state);

    std::optional<state::LegacyIdentity> legacy;
    // The lookup is skipped once the state has a device id, which spares later starts its child
    // processes.
    if (agent_state.device_id.empty()) {
        // Only the desktop agent shares a machine with the earlier application's user defaults.
        fs::path engine_dir = start.engine_data_dir;
        legacy = co_await device_identity::find_legacy_identity(std::move(engine_dir), inputs.tray_mode,
                                                                          *inputs.runner, *inputs.env);
    }
    const PrepareInputs sources_inputs = inputs;
    // The job changes agent_state in place through a reference into this coroutine, so nothing
    // else may use the state until the wait below ends.
    auto complete_job = [&agent_state, sources_inputs, legacy = std::move(legacy)] {
        return state::complete_state(agent_state, sources_inputs.tray_mode, completion_sources(sources_inputs, legacy));
    };
    const bool changed = co_await async::run_blocking(std::move(complete_job));
    // When completion added nothing, the state file is not rewritten.
    if (changed) {
        auto persisted = co_await state::AgentStateStore::persist_snapshot(dir, agent_state);
        if (!persisted.ok()) co_return Err(data_dir_error(Error(std::move(persisted).error())));
    }
    co_return std::optional<Prepared>(
        Prepared{.paths = std::move(start), .dir = std::move(dir), .state = std::move(agent_state)});
}

}  // namespace quorvale::agent::runtime
