// full_sync.hpp: flushing files and folders to stable storage, for writes that must survive a crash.
// This build's stand-in for F_FULLFSYNC is fsync(2); a rename is durable only once its folder is synced too.
#pragma once

#include <filesystem>
#include <system_error>

#include "base/result.hpp"

namespace quorvale::agent::state {

// Flushes an open file's data and metadata. Retried while interrupted.
[[nodiscard]] Result<void, std::error_code> full_sync(int fd);

// Opens the file read-only, flushes it and closes it.
[[nodiscard]] Result<void, std::error_code> full_sync_file(const std::filesystem::path& file);

// Opens the folder read-only, flushes it (retrying while interrupted) and closes it, which makes
// creations, renames and removals inside it durable. An empty path means the working directory.
[[nodiscard]] Result<void, std::error_code> full_sync_directory(const std::filesystem::path& dir);

}  // namespace quorvale::agent::state
