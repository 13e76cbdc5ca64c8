// log_level.hpp: the level of a record as the log file takes it, with its five-character label.
// The numbers are the file's own (0 is ERROR); the logging facade's levels are mapped onto them by the caller.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvale::logfile {

enum class LogLevel : std::uint8_t { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

// "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE": always five characters, so record lines align.
std::string_view level_label(LogLevel level) noexcept;

}  // namespace quorvale::logfile
