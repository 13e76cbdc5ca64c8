// task.hpp: spawning tasks with a handle that can be awaited or aborted.
// Each task runs on its own strand; an exception escaping it is reported as a panic at the join,
// and an abort ends it at its next suspension point.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "async/wait_list.hpp"
#include "base/panic.hpp"
#include "base/result.hpp"

namespace quorvale::async {

using Executor = net::any_io_executor;

// JoinError: why a task produced no value.
class JoinError {
public:
    enum class Kind { cancelled, panicked };

    static JoinError cancelled() { return JoinError(Kind::cancelled, {}); }
    static JoinError panicked(std::string message) { return JoinError(Kind::panicked, std::move(message)); }

    Kind kind() const noexcept { return kind_; }
    bool is_cancelled() const noexcept { return kind_ == Kind::cancelled; }
    bool is_panic() const noexcept { return kind_ == Kind::panicked; }
    // What the escaping exception said.
    const std::string& panic_message() const noexcept { return message_; }
    std::string display() const {
        return is_cancelled() ? std::string("task was cancelled") : "task panicked: " + message_;
    }

private:
    JoinError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

template <typename T>
using JoinResult = Result<T, JoinError>;

// How a task ended, with a task's own Result counted as ok or error.
enum class TaskOutcome { ok, error, cancelled, panicked };

template <typename T>
struct is_result : std::false_type {};
template <typename T, typename E>
struct is_result<Result<T, E>> : std::true_type {};

template <typename T>
TaskOutcome outcome_of(const JoinResult<T>& joined) {
    if (!joined.ok()) return joined.error().is_cancelled() ? TaskOutcome::cancelled : TaskOutcome::panicked;
    if constexpr (is_result<T>::value) {
        return joined.value().ok() ? TaskOutcome::ok : TaskOutcome::error;
    } else {
        return TaskOutcome::ok;
    }
}

// Whether an exception that ended a task is a cancellation: Asio's operation_aborted, also when
// the awaitable operators (`a || b`, `a && b`, nested at any depth) wrapped it in their
// multiple_exceptions because both sides ended by it. Any other exception is a panic.
bool is_cancellation(const std::exception_ptr& error);

namespace detail {

// The abort side of a task, shared with the registry of its execution context.
class TaskControl {
public:
    explicit TaskControl(net::strand<Executor> strand) : strand_(std::move(strand)) {}
    virtual ~TaskControl() = default;

    void abort() {
        abort_requested_.store(true);
        net::post(strand_, [self = weak_from_this_()]() {
            if (auto control = self.lock()) control->signal_.emit(net::cancellation_type::terminal);
        });
    }
    bool abort_requested() const noexcept { return abort_requested_.load(); }
    net::cancellation_slot slot() { return signal_.slot(); }
    const net::strand<Executor>& strand() const noexcept { return strand_; }

    // The task's coroutine has ended: returned (no error) or by the exception that escaped it.
    virtual void ended(const std::exception_ptr& error) = 0;

protected:
    virtual std::weak_ptr<TaskControl> weak_from_this_() = 0;

private:
    net::strand<Executor> strand_;
    net::cancellation_signal signal_;
    std::atomic<bool> abort_requested_{false};
};

// TaskRegistry: every live task of one execution context, so a runtime shutting down can
// abort the tasks that are still pending.
class TaskRegistry final : public net::execution_context::service {
public:
    using key_type = TaskRegistry;
    static inline net::execution_context::id id;

    explicit TaskRegistry(net::execution_context& context) : net::execution_context::service(context) {}

    void add(std::weak_ptr<TaskControl> task) {
        std::lock_guard lock(mutex_);
        if (++adds_since_prune_ >= 256) {
            std::erase_if(tasks_, [](const auto& w) { return w.expired(); });
            adds_since_prune_ = 0;
        }
        tasks_.push_back(std::move(task));
    }

    // Aborts every task still alive; returns how many were asked.
    std::size_t abort_all() {
        std::vector<std::weak_ptr<TaskControl>> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        std::size_t n = 0;
        for (auto& weak : tasks) {
            if (auto task = weak.lock()) {
                task->abort();
                ++n;
            }
        }
        return n;
    }

private:
    void shutdown() override {}

    std::mutex mutex_;
    std::vector<std::weak_ptr<TaskControl>> tasks_;
    std::size_t adds_since_prune_ = 0;
};

// The executor that tasks get their strands from: the one below any strand.
Executor base_executor(const Executor& executor);

// Runs `task` on the strand of `control`, which hears how it ended and whose abort cancels it.
// Every task is started through here as an awaitable<void>, so Asio's spawning and cancellation
// code is compiled once rather than for each value type in each file that spawns a task.
void start(net::awaitable<void> task, std::shared_ptr<TaskControl> control);

template <typename T>
class TaskState final : public TaskControl, public std::enable_shared_from_this<TaskState<T>> {
public:
    using TaskControl::TaskControl;

    void finish(JoinResult<T> outcome) {
        std::lock_guard lock(mutex_);
        outcome_.emplace(std::move(outcome));
        waiters_.wake_all();
        finished_cv_.notify_all();
    }

    // The task returned. A wait that ends quietly when cancelled (ShutdownToken, Notify) lets an
    // aborted task run on to its end when no other wait follows; it still ended by its abort. Told
    // here rather than in a wrapping coroutine, which would unwind every abort once more.
    void finish_returned(JoinResult<T> outcome) {
        if (abort_requested()) {
            finish(Err(JoinError::cancelled()));
        } else {
            finish(std::move(outcome));
        }
    }

    void finish_exception(const std::exception_ptr& error) {
        if (abort_requested() && is_cancellation(error)) {
            finish(Err(JoinError::cancelled()));
        } else {
            finish(Err(JoinError::panicked(report_panic(error))));
        }
    }

    // A task with a value tells it before its coroutine ends (see deliver).
    void ended(const std::exception_ptr& error) override {
        if (error) {
            finish_exception(error);
        } else if constexpr (std::is_void_v<T>) {
            finish_returned({});
        }
    }

    net::awaitable<JoinResult<T>> join() {
        auto self = this->shared_from_this();
        std::unique_lock lock(mutex_);
        if (!outcome_) {
            co_await waiters_.wait(std::move(lock), self);
            lock = std::unique_lock(mutex_);
        }
        co_return take_outcome();
    }

    JoinResult<T> join_blocking() {
        std::unique_lock lock(mutex_);
        finished_cv_.wait(lock, [&] { return outcome_.has_value(); });
        return take_outcome();
    }

    bool is_finished() {
        std::lock_guard lock(mutex_);
        return outcome_.has_value() || taken_;
    }

private:
    std::weak_ptr<TaskControl> weak_from_this_() override { return this->shared_from_this(); }

    JoinResult<T> take_outcome() {
        if (taken_) return Err(JoinError::panicked("task result already taken"));
        taken_ = true;
        JoinResult<T> out = std::move(*outcome_);
        outcome_.reset();
        return out;
    }

    std::mutex mutex_;
    WaitList waiters_{mutex_};
    std::condition_variable finished_cv_;
    std::optional<JoinResult<T>> outcome_;
    bool taken_ = false;
};

// The value of a task, told as it returns; an exception passes on to the task's end.
template <typename T>
net::awaitable<void> deliver(std::shared_ptr<TaskState<T>> state, net::awaitable<T> task) {
    state->finish_returned(co_await std::move(task));
}

}  // namespace detail

// JoinHandle: awaits or aborts one spawned task. Dropping it detaches the task.
template <typename T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    // The task's value, or why there is none. May be awaited once.
    net::awaitable<JoinResult<T>> join() { return state_->join(); }
    // Blocks the calling thread (never a worker of the task's runtime) until the task ends.
    JoinResult<T> join_blocking() { return state_->join_blocking(); }
    // Ends the task at its next suspension point; its join then reports it cancelled.
    void abort() const { state_->abort(); }
    bool is_finished() const { return state_->is_finished(); }
    bool valid() const noexcept { return state_ != nullptr; }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on a new strand of `executor`'s context.
template <typename T>
JoinHandle<T> spawn(const Executor& executor, net::awaitable<T> task) {
    auto strand = net::make_strand(detail::base_executor(executor));
    auto state = std::make_shared<detail::TaskState<T>>(strand);
    net::use_service<detail::TaskRegistry>(net::query(executor, net::execution::context)).add(state);
    if constexpr (std::is_void_v<T>) {
        detail::start(std::move(task), state);
    } else {
        detail::start(detail::deliver(state, std::move(task)), state);
    }
    return JoinHandle<T>(std::move(state));
}

// Starts the coroutine that `make_task` returns; captures of `make_task` live as long as the task.
template <typename F>
    requires std::is_invocable_v<F&>
auto spawn(const Executor& executor, F make_task) {
    using Awaitable = std::invoke_result_t<F&>;
    using T = typename Awaitable::value_type;
    auto body = [](F f) -> net::awaitable<T> { co_return co_await f(); };
    return spawn<T>(executor, body(std::move(make_task)));
}

// Starts a task that no one joins or aborts: one that ends by itself, or lives until its runtime
// shuts down and aborts it with every other live task. Spelled out so that a dropped handle reads as
// meant; the task still runs on a strand of its own and a panic in it is still reported.
template <typename Task>
void spawn_detached(const Executor& executor, Task task) {
    (void)spawn(executor, std::move(task));
}

}  // namespace quorvale::async
