// power_assertions.cpp: the in-memory sleep assertions of this build.
#include "platform/power_assertions.hpp"

namespace quorvale::agent::platform {

// Takes no lock itself, so callers must hold `mutex_`. The oldest entry goes before the new one is
// added, which keeps the log within kRecentCalls.
void StandinPowerAssertions::record_call(std::string call) {
    if (calls_.size() == kRecentCalls) calls_.pop_front();
    calls_.push_back(std::move(call));
}

// Ids run on past the 32-bit end: 0 means "not taken" to callers, and an id still held is not
// handed out twice.
std::uint32_t StandinPowerAssertions::take_id() {
    // With next_id_ at 4294967295 and that id free, it is returned and next_id_ wraps to 0; the
    // next call skips 0 and tries 1, then 2 if 1 is still held.
    std::uint32_t id = next_id_;
    while (id == 0 || held_.contains(id)) ++id;
    next_id_ = id + 1;
    return id;
}

Result<std::uint32_t, std::int32_t> StandinPowerAssertions::create(std::string_view type, std::string_view reason) {
    std::lock_guard lock(mutex_);
    // Checked before take_id, so a refused request uses up no id.
    if (auto refused = refused_.find(type); refused != refused_.end()) {
        record_call("refused " + std::string(type));
        return Err(refused->second);
    }
    const std::uint32_t id = take_id();
    held_.emplace(id, Held{std::string(type), std::string(reason)});
    record_call("create " + std::string(type));
    return id;
}

void StandinPowerAssertions::release(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto found = held_.find(id);
    // An unknown or already released id, 0 included, is ignored and leaves no log entry.
    if (found == held_.end()) return;
    // Must precede the erase, which destroys the type text read here.
    record_call("release " + found->second.type);
    held_.erase(found);
}

void StandinPowerAssertions::refuse(std::string_view type, std::int32_t code) {
    std::lock_guard lock(mutex_);
    // A repeated refusal replaces the earlier code; assertions already held stay held.
    refused_.insert_or_assign(std::string(type), code);
}

void StandinPowerAssertions::allow(std::string_view type) {
    std::lock_guard lock(mutex_);
    if (auto found = refused_.find(type); found != refused_.end()) refused_.erase(found);
}

std::map<std::uint32_t, StandinPowerAssertions::Held> StandinPowerAssertions::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::vector<std::string> StandinPowerAssertions::calls() const {
    std::lock_guard lock(mutex_);
    // Copied under the lock, oldest call first.
    return {calls_.begin(), calls_.end()};
}

}  // namespace quorvale::agent::platform
