// entry.hpp: the agent's process entry: the one-shot commands, the choice between server mode and
// the menu-bar agent, and the headless event loop main runs when no tray host is built in.
// main.cpp only hands over argv; every outside step is a hook, so tests can drive the order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "logging/setup.hpp"
#include "nmh/open_request.hpp"
#include "platform/opener.hpp"
#include "platform/platform_error.hpp"
#include "program/launch.hpp"

namespace quorvale::agent::runtime {

using program::RuntimeLaunch;
using program::TrayUnavailableReason;

inline constexpr std::string_view kOpenTaskCommand = "--open-task";
inline constexpr std::string_view kRevealTaskCommand = "--reveal-task";
inline constexpr std::string_view kOpenDirCommand = "--open-dir";
inline constexpr std::string_view kServerSwitch = "--server";
inline constexpr std::string_view kAutostartSwitch = "--autostart";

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

// How long the heap keeps a page that fell empty before it hands it back to the system. Handing
// each one back at once keeps the idle agent small, but under a steady load (progress fanned out to
// many clients) the same pages empty and fill again many times a second, and every hand-back is a
// system call that stops the agent's other threads to flush their address caches: a quarter of the
// agent's time went there. A short delay keeps reused pages while the start's leftovers still go
// (the idle agent measured some 150 KiB larger).
inline constexpr long kHeapDecommitDelayMs = 25;

// What the process entry does before anything else: the streams above, and SIGPIPE ignored so a
// peer that goes away during a write is an error of that write, not the end of the agent.
// The main thread is not renamed: on Linux its name is the process's name (ps, pgrep, /proc),
// and the log already calls an unnamed main thread "main".
void prepare_process();

// Why this build runs without a tray that a user could see: it has none, so "noDisplay" when the session has no display
// (neither DISPLAY nor WAYLAND_DISPLAY set to a value) and "noHost" otherwise.
TrayUnavailableReason headless_tray_reason(const Environment& env);

// The reason's name as clients see it ("noDisplay").
std::string_view tray_reason_name(TrayUnavailableReason reason);

// The program's event-loop step: the tray host over this build's stand-in tray and hotkeys, which
// runs the agent's runtime on its own thread with the host's ends; the runtime's result. The tray
// shows nothing here, so the runtime is told the reason of headless_tray_reason, which is logged.
[[nodiscard]] Result<void, Error> run_tray_host(bool autostart, const Environment& env,
                                                const std::vector<std::string>& opened = {});

// EntryHooks: every step of the entry that reaches beyond it. default_entry_hooks() gives the
// program's own; main adds the heap probe to its log set-up.
struct EntryHooks {
    // Server mode to its end; the hand-off to the runtime with server options until server mode exists.
    std::function<Result<void, Error>()> run_server_mode;
    // Carries out a restart requested during the run (the shell's Restart action); logs its own
    // failure, which leaves the run's outcome as it was.
    std::function<void()> restart_after_exit;
    // Resolves the data directory and opens the log file; never fails.
    std::function<void()> set_up_logging;
    // Installs the user-notification delegate on the main thread; logs its own failure.
    std::function<void()> install_notification_delegate;
    // The event loop with the runtime thread until the loop ends, and the runtime's result. The
    // tray host plugs in here; by default run_headless.
    // `opened`: the links and files of the command line, as URLs, delivered once the loop runs.
    std::function<Result<void, Error>(bool autostart, const std::vector<std::string>& opened)> run_event_loop;
    // Hands the command line's links to a running agent of the same data folder: taken (this start
    // has nothing more to do), refused (this start fails and says why), or no agent (this start
    // runs and opens them itself).
    std::function<nmh::open_request::HandOverOutcome(const std::vector<std::string>& opened)> hand_over_links;
    // The last words in the log file: the run's error, then the suppressed repeats.
    std::function<void(const std::optional<Error>&)> write_exit_report;
};

EntryHooks default_entry_hooks(logging::ProcessFacts facts);

// Everything main does after the one-shot commands: server mode, or the menu-bar agent with its
// event loop and runtime thread, then the restart handling and the exit report. The run's result.
[[nodiscard]] Result<void, Error> run_agent(std::span<const std::string> args, const EntryHooks& hooks);

}  // namespace quorvale::agent::runtime
