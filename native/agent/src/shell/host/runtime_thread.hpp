// runtime_thread.hpp: the thread "quorvale-agent-runtime" that runs the agent runtime under the
// tray host, and the completion it hands back to the main thread.
// The completion message is sent and the loop woken however the runtime ends, a panic included,
// so the event loop never keeps running with nothing behind it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/error.hpp"
#include "base/result.hpp"
#include "shell/host/handles.hpp"

namespace quorvale::agent::shell::host {

// The agent runtime as the thread runs it (runtime::block_on_agent with the handles).
using RuntimeEntry = std::function<Result<void, Error>(ShellHostHandles)>;

namespace detail {
struct CompletionState {
    std::mutex mutex;
    std::condition_variable changed;
    bool sent = false;
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

// The runtime thread's single completion message.
class CompletionSender {
public:
    explicit CompletionSender(std::shared_ptr<detail::CompletionState> state) : state_(std::move(state)) {}
    CompletionSender(CompletionSender&&) noexcept = default;
    CompletionSender& operator=(CompletionSender&&) noexcept = default;
    ~CompletionSender() { release(); }

    // False when the receiver is gone.
    bool send();
    void release();

private:
    std::shared_ptr<detail::CompletionState> state_;
};

class CompletionReceiver {
public:
    enum class Outcome { message, timed_out, closed };

    explicit CompletionReceiver(std::shared_ptr<detail::CompletionState> state) : state_(std::move(state)) {}
    CompletionReceiver(CompletionReceiver&&) noexcept = default;
    CompletionReceiver& operator=(CompletionReceiver&&) noexcept = default;
    ~CompletionReceiver();

    // Blocks until the message arrives, the sender is gone without one, or `limit` has passed.
    Outcome wait_for(std::chrono::milliseconds limit);

private:
    std::shared_ptr<detail::CompletionState> state_;
};

std::pair<CompletionSender, CompletionReceiver> completion_channel();

// The thread body: runs the runtime, then always sends the completion and posts RuntimeCompletion.
// A runtime that throws is reported as the error "quorvale-agent runtime thread panicked".
Result<void, Error> runtime_thread_body(CompletionSender completion, TrayLoopProxy proxy, ShellHostHandles handles,
                                        const RuntimeEntry& runtime);

// RuntimeThread: a started runtime thread and the result it leaves for main.
class RuntimeThread {
public:
    RuntimeThread() = default;
    RuntimeThread(std::thread thread, std::shared_ptr<std::optional<Result<void, Error>>> result)
        : thread_(std::move(thread)), result_(std::move(result)) {}
    RuntimeThread(RuntimeThread&&) noexcept = default;
    RuntimeThread& operator=(RuntimeThread&& other) noexcept;
    // A thread never joined is detached here: destroying a joinable std::thread ends the process.
    ~RuntimeThread();

    bool joinable() const { return thread_.joinable(); }
    // Waits for the thread and takes its result.
    Result<void, Error> join();
    // Lets go of the thread without its result: joined when it has ended (`ended`), else detached
    // to end with the process; the thread holds nothing of its owner.
    void release(bool ended) noexcept;

private:
    std::thread thread_;
    std::shared_ptr<std::optional<Result<void, Error>>> result_;
};

// Starts a named thread running `body`; the system's error when it cannot.
using ThreadStarter = std::function<Result<std::thread, std::error_code>(std::function<void()> body)>;
Result<std::thread, std::error_code> start_named_thread(std::function<void()> body);

}  // namespace quorvale::agent::shell::host
