// log_capture.hpp: a sink that keeps every event, for tests that check what was logged.
// Installing it replaces the process-wide sink and filter until it is destroyed.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace quorvale::log {

struct CapturedRecord {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of the named field, or "" when it is absent.
    std::string field(std::string_view name) const;
};

class CaptureSink final : public Sink {
public:
    void write(const Record& record) override;
    std::vector<CapturedRecord> records() const;
    // How many events carry exactly this message.
    std::size_t count(std::string_view message) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

// ScopedCapture: installs a CaptureSink that lets every level through, and restores
// standard error with the default filter when it goes out of scope.
class ScopedCapture {
public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;

    CaptureSink& sink() { return *sink_; }
    std::vector<CapturedRecord> records() const { return sink_->records(); }
    std::size_t count(std::string_view message) const { return sink_->count(message); }

private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace quorvale::log
