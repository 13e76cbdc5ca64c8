// start_prepare.hpp: the first stretch of the agent's start: paths, the single-instance lock on
// the data directory, leftovers of interrupted writes, and the persisted state made usable.
// The lock lives as long as the returned DataDirLock; a second agent gets no Prepared at all.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"
#include "state/agent_state.hpp"
#include "state/data_dir.hpp"

namespace quorvale::agent::runtime {

// Where the agent and the daemon keep their files, fixed for the whole run.
struct StartPaths {
    std::filesystem::path agent_data_dir;
    std::filesystem::path engine_data_dir;
    std::filesystem::path daemon_token_file;
    // QUORVALE_DAEMON_URL when not blank; kept untrimmed.
    std::optional<std::string> daemon_url;
};

// Reads the environment; fails only when the agent data directory cannot be resolved.
[[nodiscard]] Result<StartPaths, Error> start_paths(const Environment& env);

using state::DataDirLock;

// Another agent holds the lock; `owner` is its process when the system's lock table shows it.
struct LockHeld {
    std::optional<pid_t> owner;
};

// Creates the directory (0700) and takes the lock without waiting. Blocking. A failure names the
// step and the folder or file it failed on, with the system's error as its cause.
[[nodiscard]] Result<std::variant<std::unique_ptr<DataDirLock>, LockHeld>, Error> lock_data_dir(
    const std::filesystem::path& dir);

// The process that holds a whole-file lock on the file of `fd`, from a table in the format of
// /proc/locks; none when no entry names that file.
std::optional<pid_t> lock_owner_in(std::string_view table, int fd);

// A temporary file of the atomic writer for the state, endpoint or failure record.
bool is_stale_temp_name(std::string_view name);

// Removes the stale temporary files directly in `dir`; failures are logged. Blocking.
void remove_stale_temp_files(const std::filesystem::path& dir);

// What the rest of the start works with.
struct Prepared {
    StartPaths paths;
    // Holds agent.lock, released with the record's last holder.
    state::DataDirectoryRef dir;
    state::AgentState state;
};

struct PrepareInputs {
    const Environment* env = &process_environment();
    bool tray_mode = true;
    platform::ProcessRunner* runner = &platform::system_process_runner();
    // Runs once the data directory is this agent's, before its state is read; never for a second
    // agent, which leaves everything to the one that holds the directory.
    std::function<void()> once_locked;
};

// The whole preparation. Nothing (and success) when another agent owns the data directory;
// failures are StartupErrors of kind DataDir, except an unresolvable directory.
boost::asio::awaitable<Result<std::optional<Prepared>, Error>> prepare_start(PrepareInputs inputs);

}  // namespace quorvale::agent::runtime
