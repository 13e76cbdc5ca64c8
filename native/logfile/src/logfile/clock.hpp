// clock.hpp: the wall clock, the monotonic clock and sleeping, behind one small interface.
// The log file reads time only through a Clock so tests can move time instead of waiting.
#pragma once

#include <chrono>
#include <mutex>

namespace quorvale::logfile {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time, for record timestamps and banners.
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
    // Monotonic time, for repeat windows and the panic hook's deadline.
    virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
    // Sleeps for the whole duration, even when a signal interrupts it.
    virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;
};

// The clocks of the operating system.
class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point wall_now() const override;
    std::chrono::steady_clock::time_point monotonic_now() const override;
    void sleep_for(std::chrono::nanoseconds duration) const override;
};

const Clock& system_clock();

// ManualClock: time stands still until a test moves it; sleeping moves both clocks.
class ManualClock final : public Clock {
public:
    ManualClock();

    std::chrono::system_clock::time_point wall_now() const override;
    std::chrono::steady_clock::time_point monotonic_now() const override;
    void sleep_for(std::chrono::nanoseconds duration) const override;

    // Moves both clocks forward.
    void advance(std::chrono::nanoseconds duration);
    void set_wall(std::chrono::system_clock::time_point wall);
    // Moves only the monotonic clock, which may go backwards here.
    void set_monotonic(std::chrono::steady_clock::time_point monotonic);

private:
    mutable std::mutex mutex_;
    mutable std::chrono::system_clock::time_point wall_;
    mutable std::chrono::steady_clock::time_point monotonic_;
};

}  // namespace quorvale::logfile
