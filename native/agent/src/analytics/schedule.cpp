// schedule.cpp: when analytics reports.
//
// Builds with test hooks (every build type but Release) let whole-process tests shorten the first
// wait and the hourly one; a Release build always waits 10 s and then an hour.
#include "analytics/analytics.hpp"

#include <charconv>

namespace quorvale::agent::analytics {

#ifdef QUORVALE_TEST_HOOKS
namespace {
std::optional<std::chrono::milliseconds> millis_from(const Environment& env, const char* name) {
    auto text = env.get(name);
    if (!text) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return std::chrono::milliseconds(value);
}
}  // namespace
#endif

AnalyticsSchedule analytics_schedule([[maybe_unused]] const Environment& env) {
    AnalyticsSchedule schedule;
#ifdef QUORVALE_TEST_HOOKS
    if (auto first = millis_from(env, "QUORVALE_TEST_ANALYTICS_FIRST_DELAY_MS")) schedule.first_delay = *first;
    if (auto interval = millis_from(env, "QUORVALE_TEST_ANALYTICS_INTERVAL_MS")) schedule.interval = *interval;
#endif
    return schedule;
}

}  // namespace quorvale::agent::analytics
