// clock.cpp: the wall clock, the monotonic clock and sleeping, behind one small interface.
// ManualClock starts at a fixed, readable instant so expected timestamps can be written out in tests.
#include "logfile/clock.hpp"

#include <thread>

namespace quorvale::logfile {

std::chrono::system_clock::time_point SystemClock::wall_now() const { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point SystemClock::monotonic_now() const { return std::chrono::steady_clock::now(); }

void SystemClock::sleep_for(std::chrono::nanoseconds duration) const {
    // libstdc++ resumes nanosleep after a signal with the remaining time.
    std::this_thread::sleep_for(duration);
}

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

ManualClock::ManualClock()
    // 2024-05-06T07:08:09.000Z
    : wall_(std::chrono::system_clock::time_point(std::chrono::seconds(1714979289))),
      monotonic_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))) {}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

std::chrono::steady_clock::time_point ManualClock::monotonic_now() const {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

void ManualClock::sleep_for(std::chrono::nanoseconds duration) const {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    monotonic_ += duration;
}

void ManualClock::advance(std::chrono::nanoseconds duration) { sleep_for(duration); }

void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
}

void ManualClock::set_monotonic(std::chrono::steady_clock::time_point monotonic) {
    std::lock_guard lock(mutex_);
    monotonic_ = monotonic;
}

}  // namespace quorvale::logfile
