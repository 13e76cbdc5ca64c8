// recent_links.cpp: the window of recently queued links and the links being handed on.
// The window's entries are the oldest first, so the expired ones are always at its front.
#include "clipboard_watch/recent_links.hpp"

#include <algorithm>

namespace quorvale::agent::clipboard_watch {

void RecentLinks::forget_expired(async::Clock::time_point now) {
    while (!window_.empty() && now - window_.front().queued >= kRecentWindow) window_.pop_front();
}

bool RecentLinks::claim(const std::string& link) {
    std::lock_guard lock(mutex_);
    forget_expired(clock_.now());
    const bool recent =
        std::any_of(window_.begin(), window_.end(), [&](const Recent& entry) { return entry.link == link; });
    if (recent) return false;
    return in_flight_.insert(link).second;
}

void RecentLinks::queued(const std::string& link) {
    std::lock_guard lock(mutex_);
    in_flight_.erase(link);
    const auto now = clock_.now();
    forget_expired(now);
    while (window_.size() >= kRecentCapacity) window_.pop_front();
    window_.push_back(Recent{link, now});
}

void RecentLinks::released(const std::string& link) {
    std::lock_guard lock(mutex_);
    in_flight_.erase(link);
}

}  // namespace quorvale::agent::clipboard_watch
