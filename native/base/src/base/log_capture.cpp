// log_capture.cpp: a sink that keeps every event, for tests that check what was logged.
// Records are copied because the facade's record borrows its strings for one call only.
#include "base/log_capture.hpp"

namespace quorvale::log {

std::string CapturedRecord::field(std::string_view name) const {
    for (const auto& [key, value] : fields) {
        if (key == name) return value;
    }
    return {};
}

void CaptureSink::write(const Record& record) {
    CapturedRecord copy{record.level, std::string(record.target), std::string(record.message), {}};
    for (const auto& field : record.fields) copy.fields.emplace_back(std::string(field.name), field.value);
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(copy));
}

std::vector<CapturedRecord> CaptureSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::size_t CaptureSink::count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& record : records_) n += record.message == message ? 1 : 0;
    return n;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) {
    set_filter(Filter(Level::trace));
    set_sink(sink_);
}

ScopedCapture::~ScopedCapture() {
    set_sink(nullptr);
    set_filter(Filter(Level::info));
}

}  // namespace quorvale::log
