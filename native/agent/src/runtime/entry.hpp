// entry.hpp: the agent's process entry: the one-shot commands, the choice between server mode and
// the menu-bar agent, and the headless event loop main runs when no tray host is built in.
// main.cpp only hands over argv; every outside step is a hook, so tests can drive the order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "logging/setup.hpp"
#include "platform/opener.hpp"
#include "platform/platform_error.hpp"
#include "runtime/launch.hpp"

namespace quorvale::agent::runtime {

inline constexpr std::string_view kOpenTaskCommand = "--open-task";
inline constexpr std::string_view kRevealTaskCommand = "--reveal-task";
inline constexpr std::string_view kOpenDirCommand = "--open-dir";
inline constexpr std::string_view kServerSwitch = "--server";
inline constexpr std::string_view kAutostartSwitch = "--autostart";
inline constexpr std::string_view kRuntimeThreadName = "quorvale-agent-runtime";

// The process's exit status after a one-shot command.
enum class OneShotStatus : int {
    done = 0,            // the opener was started (it is not waited for)
    failed = 1,          // the opener could not be started, or the platform layer failed
    wrong_count = 2,     // the command has the wrong number of values
    target_missing = 3,  // the target does not exist (for --open-dir also: is no directory)
    unsupported = 4,     // this machine has no way to open files
};

// The arguments after the program path, byte for byte as the OS handed them over. Paths need not
// be UTF-8 on POSIX, so nothing is decoded: commands compare bytes and paths travel unchanged.
std::vector<std::string> command_line_args(int argc, const char* const* argv);

OneShotStatus exit_status_of(const platform::PlatformError& error);

// Runs the one-shot command that `args` starts with and gives its exit status; nothing when the
// first argument names no one-shot command. Prints nothing and logs nothing.
std::optional<OneShotStatus> run_one_shot(std::span<const std::string> args, const platform::Opener& opener);

// Reopens each closed standard stream on /dev/null, so that a file the agent opens later can
// never become its standard output or error by taking the lowest free descriptor.
void reopen_closed_standard_streams();

// What the process entry does before anything else: the streams above, and SIGPIPE ignored so a
// peer that goes away during a write is an error of that write, not the end of the agent.
// The main thread is not renamed: on Linux its name is the process's name (ps, pgrep, /proc),
// and the log already calls an unnamed main thread "main".
void prepare_process();

// The runtime's body as the runtime thread (or, without an event loop, the main thread) runs it:
// block_on_agent in the program.
using RuntimeBody = std::function<Result<void, Error>(RuntimeLaunch)>;

// RuntimeThread: the thread "quorvale-agent-runtime" running the runtime body. An exception that
// escapes the body is the thread's panic: it is reported and join() turns it into an error.
class RuntimeThread {
public:
    // Starts the thread. `finished` runs on it after the body has ended, however it ended, to tell
    // the main thread; it must not throw.
    [[nodiscard]] static Result<RuntimeThread, Error> start(RuntimeBody body, RuntimeLaunch launch,
                                                            std::function<void()> finished);

    RuntimeThread(RuntimeThread&&) noexcept = default;
    RuntimeThread& operator=(RuntimeThread&& other) noexcept;
    RuntimeThread(const RuntimeThread&) = delete;
    RuntimeThread& operator=(const RuntimeThread&) = delete;
    // A thread neither joined nor detached is detached: the process is ending anyway.
    ~RuntimeThread();

    // Waits for the thread: the body's result, or "quorvale-agent runtime thread panicked".
    [[nodiscard]] Result<void, Error> join();
    // Lets the thread run on alone; its result is dropped.
    void detach();

private:
    struct Outcome {
        std::optional<Result<void, Error>> result;  // empty after a panic
    };
    RuntimeThread(std::thread thread, std::shared_ptr<Outcome> outcome)
        : thread_(std::move(thread)), outcome_(std::move(outcome)) {}

    std::thread thread_;
    std::shared_ptr<Outcome> outcome_;
};

// MainThreadLink: how other threads reach the main thread's event loop: queue work for it and
// wake it. Copies share one loop; posting to a loop that has ended does nothing.
class MainThreadLink {
public:
    // Queues `work` to run on the main thread and wakes the loop; false once the loop has ended.
    bool post(std::function<void()> work) const;
    // Ends the loop after the work queued before this call.
    void quit() const;

private:
    friend class HeadlessEventLoop;
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> work;
        bool quitting = false;
        bool ended = false;
    };
    explicit MainThreadLink(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// HeadlessEventLoop: the loop of the main thread when no tray is built in. It sleeps until woken,
// runs the work other threads posted, and ends when told to.
class HeadlessEventLoop {
public:
    HeadlessEventLoop();
    HeadlessEventLoop(const HeadlessEventLoop&) = delete;
    HeadlessEventLoop& operator=(const HeadlessEventLoop&) = delete;
    ~HeadlessEventLoop();

    MainThreadLink link() const { return MainThreadLink(state_); }
    // Runs posted work on the calling thread until quit() has been reached.
    void run();

private:
    std::shared_ptr<MainThreadLink::State> state_;
};

// HostSlots: what the event loop's handler borrows from main for the life of the loop.
struct HostSlots {
    bool autostart = false;
    // Filled by the handler's first pass when the runtime thread started.
    std::optional<RuntimeThread> runtime_thread;
    // Filled instead when it could not be started; the loop then ends at once.
    std::optional<Error> start_error;
};

// EventLoopHost: the application event loop with its handler, run on the main thread. The tray
// host of the desktop shell is one; HeadlessHost stands in when no tray is built in.
class EventLoopHost {
public:
    virtual ~EventLoopHost() = default;
    // Runs the loop until it ends: once the runtime thread started on the first pass has reported
    // its completion, or at once when that thread could not be started.
    virtual void run(HostSlots& slots) = 0;
};

// Why this build runs without a tray: it has none, so "noDisplay" when the session has no display
// (neither DISPLAY nor WAYLAND_DISPLAY set to a value) and "noHost" otherwise.
TrayUnavailableReason headless_tray_reason(const Environment& env);

// The reason's name as clients see it ("noDisplay").
std::string_view tray_reason_name(TrayUnavailableReason reason);

// HeadlessHost: starts the runtime thread on its first pass and ends when the thread reports back.
// It logs once that the tray is unavailable and why, and hands the reason to the runtime.
class HeadlessHost final : public EventLoopHost {
public:
    HeadlessHost(RuntimeBody body, TrayUnavailableReason reason) : body_(std::move(body)), reason_(reason) {}

    // The main thread's link, for whatever has to reach it while the loop runs.
    MainThreadLink link() const { return loop_.link(); }

    // EventLoopHost
    void run(HostSlots& slots) override;

private:
    RuntimeBody body_;
    TrayUnavailableReason reason_;
    HeadlessEventLoop loop_;
};

// The application event loop's factory: an error when the loop cannot be created here.
using EventLoopFactory = std::function<Result<std::unique_ptr<EventLoopHost>, Error>(RuntimeBody)>;

// The event-loop step of a start without a tray: the headless loop with the runtime thread, or,
// when the loop cannot be created, the runtime on the calling thread. The runtime's result.
[[nodiscard]] Result<void, Error> run_headless(bool autostart, const EventLoopFactory& create_event_loop,
                                               const RuntimeBody& run_runtime);

// EntryHooks: every step of the entry that reaches beyond it. default_entry_hooks() gives the
// program's own; main adds the heap probe to its log set-up.
struct EntryHooks {
    // Server mode to its end; the hand-off to the runtime with server options until server mode exists.
    std::function<Result<void, Error>()> run_server_mode;
    // Carries out a restart requested during the run (the shell's Restart action).
    std::function<void()> restart_after_exit;
    // Resolves the data directory and opens the log file; never fails.
    std::function<void()> set_up_logging;
    // Installs the user-notification delegate on the main thread; logs its own failure.
    std::function<void()> install_notification_delegate;
    // The event loop with the runtime thread until the loop ends, and the runtime's result. The
    // tray host plugs in here; by default run_headless.
    std::function<Result<void, Error>(bool autostart)> run_event_loop;
    // The last words in the log file: the run's error, then the suppressed repeats.
    std::function<void(const std::optional<Error>&)> write_exit_report;
};

EntryHooks default_entry_hooks(logging::ProcessFacts facts);

// Everything main does after the one-shot commands: server mode, or the menu-bar agent with its
// event loop and runtime thread, then the restart handling and the exit report. The run's result.
[[nodiscard]] Result<void, Error> run_agent(std::span<const std::string> args, const EntryHooks& hooks);

}  // namespace quorvale::agent::runtime
