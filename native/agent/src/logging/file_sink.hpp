// file_sink.hpp: the logging facade's sink that writes each event into the log file through repeat suppression.
// The file adds timestamp and level; the event arrives as "<target>: <message> name=value ...".
#pragma once

#include "base/log.hpp"
#include "logfile/log_file.hpp"

namespace quorvale::agent::logging {

// The log file's level for a facade level (off never reaches a sink; it maps to error).
logfile::LogLevel file_level(log::Level level) noexcept;

class FileSink final : public log::Sink {
public:
    explicit FileSink(logfile::LogFile& file) : file_(file) {}

    // log::Sink
    void write(const log::Record& record) override;

private:
    logfile::LogFile& file_;
};

}  // namespace quorvale::agent::logging
