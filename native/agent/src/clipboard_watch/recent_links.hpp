// recent_links.hpp: the links the clipboard watch handed on lately, shared by the watch thread,
// which claims a link before handing it on, and the tasks that learn whether capture queued it.
// A link enters the 30-minute window only once it was queued: one that did not fit, or that
// capture refused, is taken again the next time it is copied.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

#include "async/clock.hpp"

namespace quorvale::agent::clipboard_watch {

inline constexpr std::chrono::seconds kRecentWindow{1800};
inline constexpr std::size_t kRecentCapacity = 50;

class RecentLinks {
public:
    explicit RecentLinks(async::Clock& clock) : clock_(clock) {}

    // False when the link was queued within the window or is being handed on right now;
    // otherwise the link counts as being handed on until queued() or released() is called.
    bool claim(const std::string& link);
    // The link was queued: it stays out of the watch for the window, among the last 50 queued.
    void queued(const std::string& link);
    // The link was not queued: the next copy of it is taken again.
    void released(const std::string& link);

private:
    struct Recent {
        std::string link;
        async::Clock::time_point queued;
    };
    void forget_expired(async::Clock::time_point now);

    async::Clock& clock_;
    std::mutex mutex_;
    std::deque<Recent> window_;
    std::unordered_set<std::string> in_flight_;
};

}  // namespace quorvale::agent::clipboard_watch
