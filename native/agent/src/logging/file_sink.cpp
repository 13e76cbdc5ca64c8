// file_sink.cpp: the logging facade's sink that writes each event into the log file through repeat suppression.
// Called from any thread; the log file's lock orders the records.
#include "logging/file_sink.hpp"

namespace quorvale::agent::logging {

logfile::LogLevel file_level(log::Level level) noexcept {
    switch (level) {
        case log::Level::off:
        case log::Level::error: return logfile::LogLevel::error;
        case log::Level::warn: return logfile::LogLevel::warn;
        case log::Level::info: return logfile::LogLevel::info;
        case log::Level::debug: return logfile::LogLevel::debug;
        case log::Level::trace: return logfile::LogLevel::trace;
    }
    return logfile::LogLevel::error;
}

void FileSink::write(const log::Record& record) {
    file_.write_deduplicated(file_level(record.level), log::format_event(record));
}

}  // namespace quorvale::agent::logging
