// entry.cpp: the agent's process entry.
// The one-shot commands run before logging exists and must stay silent: their only output is the
// exit status, which the desktop UI reads.
#include "runtime/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <system_error>

#include "base/log.hpp"
#include "logging/setup.hpp"
#include "notification/notification.hpp"
#include "platform/tray.hpp"
#include "runtime/start_shell.hpp"
#include "shell/host/host.hpp"
#include "nmh/open_request.hpp"
#include "runtime/runtime.hpp"
#include "runtime/start_server.hpp"
#include "server_mode/run.hpp"
#include "update/restart.hpp"

namespace quorvale::agent::runtime {

namespace {

namespace fs = std::filesystem;

constexpr log::Logger kHostLog("quorvale_agent::shell::host");

bool has_switch(std::span<const std::string> args, std::string_view name) {
    return std::any_of(args.begin(), args.end(), [name](const std::string& arg) { return arg == name; });
}

// The number of values a one-shot command takes; nothing for anything that is no such command.
std::optional<std::size_t> value_count(std::string_view command) {
    if (command == kOpenTaskCommand || command == kRevealTaskCommand) return 2;
    if (command == kOpenDirCommand) return 1;
    return std::nullopt;
}

Result<void, platform::PlatformError> open_dir(const fs::path& path, const platform::Opener& opener) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A path that cannot be examined counts as missing, like one that is no directory.
    if (ec || !fs::is_directory(status)) {
        return Err(platform::path_not_found(path));
    }
    return opener.open_path(path, false);
}

}  // namespace

std::vector<std::string> command_line_args(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    return args;
}

OneShotStatus exit_status_of(const platform::PlatformError& error) {
    return static_cast<OneShotStatus>(platform::exit_status(error.kind()));
}

std::optional<OneShotStatus> run_one_shot(std::span<const std::string> args, const platform::Opener& opener) {
    if (args.empty()) return std::nullopt;
    const std::string& command = args.front();
    const auto wanted = value_count(command);
    if (!wanted) return std::nullopt;
    const auto values = args.subspan(1);
    if (values.size() != *wanted) return OneShotStatus::wrong_count;

    // Paths go to the opener as they are; it refuses one that is not absolute, so no path is read
    // against the working directory or taken by the tool for an option.
    Result<void, platform::PlatformError> outcome;
    if (command == kOpenTaskCommand) {
        outcome = opener.open_task(fs::path(values[0]), values[1]);
    } else if (command == kRevealTaskCommand) {
        outcome = opener.reveal_task(fs::path(values[0]), values[1]);
    } else {
        outcome = open_dir(fs::path(values[0]), opener);
    }
    return outcome ? OneShotStatus::done : exit_status_of(outcome.error());
}

void reopen_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) continue;
        // The lower streams are open by now, so the new descriptor is normally `fd` itself.
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void prepare_process() {
    reopen_closed_standard_streams();
    std::signal(SIGPIPE, SIG_IGN);
}

// Tray reasons

TrayUnavailableReason headless_tray_reason(const Environment& env) {
    const auto present = [&env](std::string_view name) {
        const auto value = env.get(name);
        return value.has_value() && !value->empty();
    };
    return present("DISPLAY") || present("WAYLAND_DISPLAY") ? TrayUnavailableReason::noHost
                                                            : TrayUnavailableReason::noDisplay;
}

std::string_view tray_reason_name(TrayUnavailableReason reason) {
    switch (reason) {
        case TrayUnavailableReason::notBuilt: return "notBuilt";
        case TrayUnavailableReason::noDisplay: return "noDisplay";
        case TrayUnavailableReason::noHost: return "noHost";
        case TrayUnavailableReason::initFailed: return "initFailed";
    }
    return "initFailed";
}

// Tray host

Result<void, Error> run_tray_host(bool autostart, const Environment& env, const std::vector<std::string>& opened) {
    const TrayUnavailableReason reason = headless_tray_reason(env);
    kHostLog.info("tray unavailable; running without tray", {{"reason", tray_reason_name(reason)}});
    // Both outlive the loop and the runtime thread, which the host joins before it returns.
    platform::StandinTrayToolkit toolkit;
    auto hotkeys = hotkey::macos::StandinMacHotkeyApi::without_system();
    shell::host::TrayHostServices services{
        .toolkit = toolkit,
        .hotkey_api = hotkeys,
        .clock = async::system_clock(),
        .runtime =
            [reason](shell::host::ShellHostHandles handles) {
                const bool at_login = handles.started_at_login;
                const RuntimeLaunch launch{.tray_unavailable = reason,
                                           .autostart = at_login,
                                           .host = std::make_shared<shell::host::ShellHostHandles>(std::move(handles))};
                return block_on_agent(launch);
            },
        .shown_unavailable = shell_tray_reason(reason),
    };
    std::vector<std::string> args{"quorvale-agent"};
    if (autostart) args.emplace_back(kAutostartSwitch);
    args.insert(args.end(), opened.begin(), opened.end());
    return shell::host::run_event_loop(args, std::move(services),
                                       [] { return std::make_unique<shell::host::TrayEventLoop>(); });
}

// Entry

EntryHooks default_entry_hooks(logging::ProcessFacts facts) {
    return EntryHooks{
        .run_server_mode = [] { return run_server(); },
        // A failed restart is logged where it fails; the run that ended keeps its status.
        .restart_after_exit = [] { (void)update::restart::run_after_exit(); },
        .set_up_logging = [facts = std::move(facts)] { logging::setup(facts); },
        .install_notification_delegate = [] { notification::install(); },
        .run_event_loop = [](bool autostart, const std::vector<std::string>& opened) {
            return run_tray_host(autostart, process_environment(), opened);
        },
        .hand_over_links = [](const std::vector<std::string>& opened) {
            return nmh::open_request::hand_over_to_running(process_environment(), opened);
        },
        .write_exit_report = [](const std::optional<Error>& error) { logging::write_exit_report(error); },
    };
}

Result<void, Error> run_agent(std::span<const std::string> args, const EntryHooks& hooks) {
    if (has_switch(args, kServerSwitch)) {
        auto result = hooks.run_server_mode();
        hooks.restart_after_exit();
        return result;
    }
    const bool autostart = has_switch(args, kAutostartSwitch);
    std::error_code no_cwd;
    const auto opened = nmh::open_request::opened_urls(args, std::filesystem::current_path(no_cwd));
    if (!opened.empty() && hooks.hand_over_links) {
        using Kind = nmh::open_request::HandOverOutcome::Kind;
        const auto outcome = hooks.hand_over_links(opened);
        // Silent like a one-shot: the running agent logs what it does with the links.
        if (outcome.kind == Kind::taken) return {};
        // A link must never be lost without a word: the user is told, and the status is a failure.
        if (outcome.kind == Kind::refused) {
            return Err(Error::message("the running quorvale-agent did not take the links: " + outcome.why));
        }
    }

    hooks.set_up_logging();
    hooks.install_notification_delegate();

    const Result<void, Error> result = hooks.run_event_loop(autostart, opened);
    hooks.restart_after_exit();
    hooks.write_exit_report(result.ok() ? std::nullopt : std::optional<Error>(result.error()));
    return result;
}

}  // namespace quorvale::agent::runtime
