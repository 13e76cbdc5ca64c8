// wait_any.hpp: one wait on several wake sources at once.
// Each source gets one registration on its own wait list, all sharing a single completion: the
// first source to fire resumes the task once, with its index, and the other registrations are
// taken out under their own owner's mutex before the task goes on. Nothing is spawned and nothing
// is thrown, except operation_aborted when the wait itself is cancelled, so it still ends with
// an outer race or a task abort like any other wait.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async/clock.hpp"
#include "async/wait_list.hpp"

namespace quorvale::async {

namespace detail {

inline constexpr std::size_t kWaitAnyMaxSources = 8;

// The shared completion of one wait_any: registrations, the deadline and the first claim.
class WaitAnyState : public WakeGroup, public std::enable_shared_from_this<WaitAnyState> {
public:
    bool claim(std::size_t index, error_code ec) override;

    // Registers on every source and arms the deadline (the place after the last source), in turn
    // from place `first` on and around. A source found ready ends the wait at once, so with
    // several ready the one checked first wins.
    void start(std::span<const WakeSource> sources, Clock* clock, Clock::time_point deadline,
               const net::any_io_executor& executor, std::size_t first = 0);

protected:
    // Hands the outcome to the waiter; called once, with mutex_ held.
    virtual void resume() = 0;
    // Takes every registration still linked out of its list, each under its owner's mutex, and
    // stops the timer. Runs on the waiter's executor with no list mutex held.
    void unlink_members();

    std::size_t index_ = 0;
    error_code error_;

private:
    struct Member {
        std::weak_ptr<const void> owner;
        WaitList* list = nullptr;
        std::weak_ptr<WaitList::Node> node;
    };

    void enrol(const WakeSource& source, std::size_t index);
    void arm_deadline(Clock& clock, Clock::time_point deadline, const net::any_io_executor& executor, std::size_t index);
    bool claimed();

    std::mutex mutex_;
    bool registering_ = true;
    bool claimed_ = false;
    std::array<Member, kWaitAnyMaxSources + 1> members_{};
    std::size_t member_count_ = 0;
    std::optional<net::steady_timer> timer_;
};

template <typename Handler>
class WaitAnyOp final : public WaitAnyState {
public:
    explicit WaitAnyOp(Handler handler) : handler_(std::move(handler)) {}

private:
    void resume() override {
        auto executor = net::get_associated_executor(*handler_);
        auto self = std::static_pointer_cast<WaitAnyOp>(shared_from_this());
        net::post(executor, [self = std::move(self), handler = std::move(*handler_), ec = error_, index = index_]() mutable {
            self->unlink_members();
            self.reset();
            std::move(handler)(ec, index);
        });
        handler_.reset();
    }

    std::optional<Handler> handler_;
};

struct WaitAnyCancel {
    std::weak_ptr<WaitAnyState> state;
    void operator()(net::cancellation_type_t) const {
        if (auto keep = state.lock()) keep->claim(0, net::error::operation_aborted);
    }
};

struct WaitAnyInitiate {
    template <typename Handler, std::size_t N>
    void operator()(Handler handler, std::array<WakeSource, N> sources, Clock* clock, Clock::time_point deadline,
                    std::size_t first) const {
        auto executor = net::get_associated_executor(handler);
        auto slot = net::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<WaitAnyOp<Handler>>(std::move(handler));
        if (slot.is_connected()) slot.template emplace<WaitAnyCancel>(WaitAnyCancel{op});
        op->start(sources, clock, deadline, executor, first);
    }
};

template <typename... Sources>
concept WakeSources = sizeof...(Sources) >= 1 && sizeof...(Sources) <= kWaitAnyMaxSources &&
                      (std::same_as<std::remove_cvref_t<Sources>, WakeSource> && ...);

}  // namespace detail

// Waits until one of `sources` fires; the index of the first one that did. With several ready
// at the start, the first one given wins.
template <typename... Sources>
    requires detail::WakeSources<Sources...>
net::awaitable<std::size_t> wait_any(Sources&&... sources) {
    return net::async_initiate<const net::use_awaitable_t<>&, void(error_code, std::size_t)>(
        detail::WaitAnyInitiate{}, net::use_awaitable,
        std::array<WakeSource, sizeof...(Sources)>{std::forward<Sources>(sources)...}, static_cast<Clock*>(nullptr),
        Clock::time_point{}, std::size_t{0});
}

// As wait_any, also ending at `deadline` of `clock`: then the index is the number of sources.
template <typename... Sources>
    requires detail::WakeSources<Sources...>
net::awaitable<std::size_t> wait_any_until(Clock& clock, Clock::time_point deadline, Sources&&... sources) {
    return net::async_initiate<const net::use_awaitable_t<>&, void(error_code, std::size_t)>(
        detail::WaitAnyInitiate{}, net::use_awaitable,
        std::array<WakeSource, sizeof...(Sources)>{std::forward<Sources>(sources)...}, &clock, deadline,
        std::size_t{0});
}

// A place from 0 to `places` - 1, drawn afresh at each call.
std::size_t random_first(std::size_t places);

// As wait_any and wait_any_until, but with several ready at the start the one checked first wins,
// and the checks begin at place `first` (the deadline's place follows the last source's) and go
// round; random_first gives each place the same chance, so that no source starves the others.
template <typename... Sources>
    requires detail::WakeSources<Sources...>
net::awaitable<std::size_t> wait_any_from(std::size_t first, Sources&&... sources) {
    return net::async_initiate<const net::use_awaitable_t<>&, void(error_code, std::size_t)>(
        detail::WaitAnyInitiate{}, net::use_awaitable,
        std::array<WakeSource, sizeof...(Sources)>{std::forward<Sources>(sources)...}, static_cast<Clock*>(nullptr),
        Clock::time_point{}, first);
}
template <typename... Sources>
    requires detail::WakeSources<Sources...>
net::awaitable<std::size_t> wait_any_until_from(std::size_t first, Clock& clock, Clock::time_point deadline,
                                                Sources&&... sources) {
    return net::async_initiate<const net::use_awaitable_t<>&, void(error_code, std::size_t)>(
        detail::WaitAnyInitiate{}, net::use_awaitable,
        std::array<WakeSource, sizeof...(Sources)>{std::forward<Sources>(sources)...}, &clock, deadline, first);
}

}  // namespace quorvale::async
