// runtime_thread.cpp: the runtime thread's body and its completion channel.
// The channel message comes before the loop event: a host waiting at session end blocks the main
// thread and sees no loop events, so only the message can release it.
#include "shell/host/runtime_thread.hpp"

#include "base/log.hpp"
#include "base/panic.hpp"
#include "platform/thread.hpp"
#include "shell/host/log_target.hpp"

namespace quorvale::agent::shell::host {

namespace {

// Runs the agent runtime behind a catch-all, signals its end through a state shared by sender and
// receiver, and keeps the result for the owner to join. Either end of the channel may go first,
// since each holds a reference to the state and marks its own departure there. The message says
// only that the runtime has ended; the result itself is read after joining the thread.
constexpr std::string_view kThreadName = "quorvale-agent-runtime";
constexpr std::string_view kPanicked = "quorvale-agent runtime thread panicked";

}  // namespace

// The flag stays set once sent, so a message that comes before the receiver starts waiting is not
// lost.
bool CompletionSender::send() {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return false;
    state_->sent = true;
    state_->changed.notify_all();
    return true;
}

void CompletionSender::release() {
    if (!state_) return;
    {
        // The lock's scope closes before `state_` is reset, because that reset may free the last
        // reference and the mutex with it.
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
        state_->changed.notify_all();
    }
    state_.reset();
}

CompletionReceiver::~CompletionReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
}

// Needs a receiver that has not been moved from. The predicate covers spurious wake-ups and a
// message sent before the call.
CompletionReceiver::Outcome CompletionReceiver::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [&] { return state_->sent || state_->sender_gone; });
    // Tested before `sender_gone`, since a normal end sets both flags and must still read as
    // `message`.
    if (state_->sent) return Outcome::message;
    return state_->sender_gone ? Outcome::closed : Outcome::timed_out;
}

std::pair<CompletionSender, CompletionReceiver> completion_channel() {
    auto state = std::make_shared<detail::CompletionState>();
    return {CompletionSender(state), CompletionReceiver(state)};
}

Result<void, Error> runtime_thread_body(CompletionSender completion, TrayLoopProxy proxy, ShellHostHandles handles,
                                        const RuntimeEntry& runtime) {
    // An exception leaving a std::thread body would end the process; turning it into an error here
    // also lets the completion steps below run.
    Result<void, Error> result = [&]() -> Result<void, Error> {
        try {
            return runtime(std::move(handles));
        } catch (...) {
            kLog.error("agent runtime panicked", {{"error", report_panic(std::current_exception())}});
            return Err(Error::message(std::string(kPanicked)));
        }
    }();
    if (!completion.send()) kLog.debug("tray host dropped its runtime completion receiver");
    if (!proxy.send_event(RuntimeCompletion{})) kLog.debug("tray event loop closed before runtime completion");
    completion.release();
    return result;
}

RuntimeThread& RuntimeThread::operator=(RuntimeThread&& other) noexcept {
    if (this != &other) {
        // Moving into a joinable std::thread would end the process, so a thread still held here is
        // detached first.
        release(false);
        thread_ = std::move(other.thread_);
        result_ = std::move(other.result_);
    }
    return *this;
}

RuntimeThread::~RuntimeThread() { release(false); }

void RuntimeThread::release(bool ended) noexcept {
    if (!thread_.joinable()) return;
    if (ended) {
        thread_.join();
    } else {
        kLog.warn("agent runtime thread left running at tray host teardown; detached");
        thread_.detach();
    }
}

// Waits without a limit. The result is read without a lock because it is touched only after the
// join. A missing or already taken result gives the panic error, so a second call does not return
// the first one's result.
Result<void, Error> RuntimeThread::join() {
    if (thread_.joinable()) thread_.join();
    if (!result_ || !*result_) return Err(Error::message(std::string(kPanicked)));
    Result<void, Error> out = std::move(**result_);
    result_->reset();
    return out;
}

Result<std::thread, std::error_code> start_named_thread(std::function<void()> body) {
    try {
        return std::thread([body = std::move(body)] {
            // Named from inside the new thread, as the call acts on the current one.
            platform::set_current_thread_name(kThreadName);
            body();
        });
    } catch (const std::system_error& e) {
        return Err(e.code());
    }
}

}  // namespace quorvale::agent::shell::host
