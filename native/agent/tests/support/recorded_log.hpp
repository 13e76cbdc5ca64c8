// recorded_log.hpp: a log sink for tests that keeps the events one filter lets through, each as a
// line "LEVEL message name=value ...", so that a test compares what was logged as plain text.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace quorvale::testing {

class RecordedLog final : public log::Sink {
public:
    using Keep = std::function<bool(const log::Record&)>;
    // with_message: whether a line names the event's message after its level.
    explicit RecordedLog(Keep keep, bool with_message = true) : keep_(std::move(keep)), with_message_(with_message) {}

    void write(const log::Record& record) override {
        if (!keep_(record)) return;
        std::string line(log::level_name(record.level));
        if (with_message_) line += " " + std::string(record.message);
        for (const auto& field : record.fields) line += " " + std::string(field.name) + "=" + field.value;
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    Keep keep_;
    bool with_message_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace quorvale::testing
