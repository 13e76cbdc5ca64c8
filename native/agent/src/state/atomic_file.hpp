// atomic_file.hpp: replacing small files so that no reader or crash ever sees them half-written.
// The bytes go to a temporary file beside the target, are flushed, renamed over the target, and
// the folder is flushed. Blocking: run these on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"
#include "state/state_error.hpp"

namespace quorvale::agent::state::atomic_file {

inline constexpr std::string_view kStatePrefix = ".agent-state";
inline constexpr std::string_view kEndpointPrefix = ".gateway-endpoint";

// <dir>/<prefix>.<uuid>.tmp
std::filesystem::path temp_path(const std::filesystem::path& dir, std::string_view prefix);

// Replaces `target` by `bytes`. A target without a folder is written into `fallback_dir`.
[[nodiscard]] Result<void, AgentStateError> write(const std::filesystem::path& fallback_dir,
                                                  const std::filesystem::path& target, std::string_view prefix,
                                                  std::string_view bytes);

// Replaces `target` by `bytes` through the temporary file `temp` of a fixed name in the same folder.
[[nodiscard]] Result<void, AgentStateError> write_via(const std::filesystem::path& target,
                                                      const std::filesystem::path& temp, std::string_view bytes);

// Removes the file and flushes its folder; a file that is already gone counts as removed.
[[nodiscard]] Result<void, AgentStateError> remove_durably(const std::filesystem::path& path);

// The points between the steps of write(): the temporary file written and flushed, and the
// rename done (the folder not yet flushed).
enum class WriteStep { temp_written, renamed };
// Test seam: `hook` is called at each of those points of every write in this process (none by
// default). Crash tests stop a child process there and kill it.
void set_step_hook(void (*hook)(WriteStep));

// Writes every byte of `bytes` to `fd`, going on after interruptions.
[[nodiscard]] Result<void, std::error_code> write_all(int fd, std::string_view bytes);
// Reads `fd` to its end, going on after interruptions.
[[nodiscard]] Result<std::string, std::error_code> read_all(int fd);

// The whole file, or nullopt when it does not exist.
[[nodiscard]] Result<std::optional<std::string>, AgentStateError> read_optional(const std::filesystem::path& path);

}  // namespace quorvale::agent::state::atomic_file
