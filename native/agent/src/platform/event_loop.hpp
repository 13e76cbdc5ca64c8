// event_loop.hpp: the application event loop of the main thread and its proxy for user events.
// This build has no AppKit: the stand-in loop sleeps on a condition variable and delivers the
// application's own events (open URLs, re-open, termination) when something calls the matching
// method, as the system would. A proxy post after the loop has ended hands the event back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "async/clock.hpp"
#include "base/result.hpp"

namespace quorvale::agent::platform {

// The events a loop handler sees.
struct LoopStart {};                  // the loop's first iteration
struct ResumeTimeReached {};          // a wait-until deadline set by the handler passed
struct OpenUrlsEvent {                // the application was asked to open these URLs
    std::vector<std::string> urls;
};
struct ReopenEvent {                  // the system asked the running application to re-open
    bool has_visible_windows = false;
};
struct LoopDestroyed {};              // the loop ends: the handler set exit, or the application terminates
template <typename U>
struct UserEvent {                    // posted through a proxy
    U event;
};

template <typename U>
using LoopEvent = std::variant<LoopStart, ResumeTimeReached, UserEvent<U>, OpenUrlsEvent, ReopenEvent, LoopDestroyed>;

// ControlFlow: what the loop does after a handler call.
struct ControlFlow {
    enum class Kind { wait, wait_until, exit };
    Kind kind = Kind::wait;
    async::Clock::time_point deadline{};

    bool is_exit() const noexcept { return kind == Kind::exit; }
    void set_wait() { kind = Kind::wait; }
    void set_wait_until(async::Clock::time_point at) {
        kind = Kind::wait_until;
        deadline = at;
    }
    void set_exit() { kind = Kind::exit; }
};

namespace detail {

template <typename U>
struct LoopState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::variant<U, OpenUrlsEvent, ReopenEvent>> queue;
    bool ended = false;
    bool terminate_requested = false;
    std::uint64_t wakeups = 0;
};

}  // namespace detail

// EventLoopProxy: a clone-able handle that posts a user event to the loop from any thread.
template <typename U>
class EventLoopProxy {
public:
    explicit EventLoopProxy(std::shared_ptr<detail::LoopState<U>> state) : state_(std::move(state)) {}

    // Queues the event and wakes the main thread; once the loop has ended, hands the event back.
    Result<void, U> send_event(U event) const {
        std::lock_guard lock(state_->mutex);
        if (state_->ended) return Err(std::move(event));
        state_->queue.emplace_back(std::in_place_index<0>, std::move(event));
        ++state_->wakeups;
        state_->changed.notify_all();
        return {};
    }

    // Delivers an open-URLs event as the system does when the running application is asked to open
    // links (another start handed them over); false once the loop has ended.
    bool open_urls(std::vector<std::string> urls) const {
        std::lock_guard lock(state_->mutex);
        if (state_->ended) return false;
        state_->queue.emplace_back(std::in_place_index<1>, OpenUrlsEvent{std::move(urls)});
        state_->changed.notify_all();
        return true;
    }

private:
    std::shared_ptr<detail::LoopState<U>> state_;
};

// EventLoop: runs a handler on the calling thread until the handler exits or the application terminates.
template <typename U>
class EventLoop {
public:
    using Handler = std::function<void(LoopEvent<U>, ControlFlow&)>;

    explicit EventLoop(async::Clock& clock = async::system_clock())
        : clock_(clock), state_(std::make_shared<detail::LoopState<U>>()) {}

    EventLoopProxy<U> create_proxy() const { return EventLoopProxy<U>(state_); }

    // Runs until the handler sets exit (then LoopDestroyed is delivered) or terminate() is called.
    void run_return(const Handler& handler) {
        ControlFlow control;
        handler(LoopStart{}, control);
        for (;;) {
            if (control.is_exit()) break;
            std::unique_lock lock(state_->mutex);
            bool resume = false;
            for (;;) {
                if (state_->terminate_requested || !state_->queue.empty()) break;
                if (control.kind == ControlFlow::Kind::wait_until) {
                    const auto now = clock_.now();
                    if (now >= control.deadline) {
                        resume = true;
                        break;
                    }
                    // A manual clock only moves when a test says so; poke() makes the loop look again.
                    state_->changed.wait_for(lock, std::min<async::Clock::duration>(control.deadline - now,
                                                                                     std::chrono::milliseconds(50)));
                } else {
                    state_->changed.wait(lock);
                }
            }
            if (state_->terminate_requested) break;
            if (resume) {
                lock.unlock();
                control.set_wait();
                handler(ResumeTimeReached{}, control);
                continue;
            }
            auto next = std::move(state_->queue.front());
            state_->queue.pop_front();
            lock.unlock();
            switch (next.index()) {
                case 0: handler(UserEvent<U>{std::move(std::get<0>(next))}, control); break;
                case 1: handler(std::move(std::get<1>(next)), control); break;
                default: handler(std::get<2>(next), control); break;
            }
        }
        {
            std::lock_guard lock(state_->mutex);
            state_->ended = true;
            state_->queue.clear();
        }
        handler(LoopDestroyed{}, control);
    }

    // The application's own events, as the system would deliver them; any thread.
    void open_urls(std::vector<std::string> urls) { push(OpenUrlsEvent{std::move(urls)}); }
    void reopen(bool has_visible_windows) { push(ReopenEvent{has_visible_windows}); }
    // The application is terminated from outside (log-out, shut-down, quit by another program).
    void terminate() {
        std::lock_guard lock(state_->mutex);
        state_->terminate_requested = true;
        state_->changed.notify_all();
    }
    // Makes a waiting loop look at its deadline again (after a manual clock moved).
    void poke() {
        std::lock_guard lock(state_->mutex);
        state_->changed.notify_all();
    }

    bool has_ended() const {
        std::lock_guard lock(state_->mutex);
        return state_->ended;
    }
    // How often a proxy woke the loop.
    std::uint64_t wakeups() const {
        std::lock_guard lock(state_->mutex);
        return state_->wakeups;
    }

private:
    template <typename E>
    void push(E event) {
        std::lock_guard lock(state_->mutex);
        if (state_->ended) return;
        state_->queue.emplace_back(std::move(event));
        state_->changed.notify_all();
    }

    async::Clock& clock_;
    std::shared_ptr<detail::LoopState<U>> state_;
};

}  // namespace quorvale::agent::platform
