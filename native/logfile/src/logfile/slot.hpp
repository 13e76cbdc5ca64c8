// slot.hpp: the process's one log file, in a slot that is filled once and never emptied.
// Every user checks the slot first and does nothing when it is empty (no log file in this run).
#pragma once

#include <memory>

#include "logfile/log_file.hpp"

namespace quorvale::logfile {

// The installed log file, or null.
LogFile* installed_log_file() noexcept;
// Fills the slot; false (and the file is closed) when it was already filled. The file lives until the process exits.
bool install_log_file(std::unique_ptr<LogFile> file) noexcept;

}  // namespace quorvale::logfile
