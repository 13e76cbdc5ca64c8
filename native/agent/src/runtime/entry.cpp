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
#include "base/panic.hpp"
#include "logging/setup.hpp"
#include "notification/notification.hpp"
#include "platform/thread.hpp"
#include "runtime/runtime.hpp"
#include "server_mode/run.hpp"
#include "services/restart.hpp"

namespace quorvale::agent::runtime {

namespace {

namespace fs = std::filesystem;

constexpr log::Logger kHostLog("quorvale_agent::shell::host");

constexpr std::string_view kPanicked = "quorvale-agent runtime thread panicked";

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
        return Err(platform::PlatformError(platform::PlatformErrc::path_not_found, {path.string()}));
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
    switch (error.kind()) {
        case platform::PlatformErrc::action_failed: return OneShotStatus::failed;
        case platform::PlatformErrc::unsupported: return OneShotStatus::unsupported;
        case platform::PlatformErrc::failed: return OneShotStatus::failed;
        case platform::PlatformErrc::path_not_found: return OneShotStatus::target_missing;
        case platform::PlatformErrc::unknown_url_scheme: return OneShotStatus::failed;
    }
    return OneShotStatus::failed;
}

std::optional<OneShotStatus> run_one_shot(std::span<const std::string> args, const platform::Opener& opener) {
    if (args.empty()) return std::nullopt;
    const std::string& command = args.front();
    const auto wanted = value_count(command);
    if (!wanted) return std::nullopt;
    const auto values = args.subspan(1);
    if (values.size() != *wanted) return OneShotStatus::wrong_count;

    // Paths go to the opener as they are; it keeps a path that starts with "-" from being read as
    // an option by the tool.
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

// RuntimeThread

Result<RuntimeThread, Error> RuntimeThread::start(RuntimeBody body, RuntimeLaunch launch,
                                                  std::function<void()> finished) {
    auto outcome = std::make_shared<Outcome>();
    try {
        std::thread thread([body = std::move(body), launch, finished = std::move(finished), outcome]() {
            platform::set_current_thread_name(kRuntimeThreadName);
            try {
                outcome->result.emplace(body(launch));
            } catch (...) {
                report_panic(std::current_exception());
            }
            finished();
        });
        return RuntimeThread(std::move(thread), std::move(outcome));
    } catch (const std::system_error& error) {
        return Err(Error::system(error.code()).context("could not start thread " + std::string(kRuntimeThreadName)));
    }
}

RuntimeThread& RuntimeThread::operator=(RuntimeThread&& other) noexcept {
    if (this != &other) {
        if (thread_.joinable()) thread_.detach();
        thread_ = std::move(other.thread_);
        outcome_ = std::move(other.outcome_);
    }
    return *this;
}

RuntimeThread::~RuntimeThread() {
    if (thread_.joinable()) thread_.detach();
}

Result<void, Error> RuntimeThread::join() {
    if (thread_.joinable()) thread_.join();
    if (outcome_ && outcome_->result) return std::move(*outcome_->result);
    return Err(Error::message(std::string(kPanicked)));
}

void RuntimeThread::detach() {
    if (thread_.joinable()) thread_.detach();
}

// MainThreadLink

bool MainThreadLink::post(std::function<void()> work) const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->quitting || state_->ended) return false;
        state_->work.push_back(std::move(work));
    }
    state_->wake.notify_one();
    return true;
}

void MainThreadLink::quit() const {
    {
        std::lock_guard lock(state_->mutex);
        state_->quitting = true;
    }
    state_->wake.notify_one();
}

// HeadlessEventLoop

HeadlessEventLoop::HeadlessEventLoop() : state_(std::make_shared<MainThreadLink::State>()) {}

HeadlessEventLoop::~HeadlessEventLoop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->ended = true;
        dropped.swap(state_->work);
    }
}

void HeadlessEventLoop::run() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(state_->mutex);
            state_->wake.wait(lock, [this] { return !state_->work.empty() || state_->quitting; });
            if (state_->work.empty()) {
                state_->ended = true;
                return;
            }
            work = std::move(state_->work.front());
            state_->work.pop_front();
        }
        work();
    }
}

// HeadlessHost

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

void HeadlessHost::run(HostSlots& slots) {
    kHostLog.info("tray unavailable; running without tray", {{"reason", tray_reason_name(reason_)}});
    const MainThreadLink link = loop_.link();
    link.post([this, &slots, link] {
        const RuntimeLaunch launch{.tray_unavailable = reason_, .autostart = slots.autostart};
        auto started = RuntimeThread::start(body_, launch, [link] { link.quit(); });
        if (!started) {
            slots.start_error = std::move(started).error();
            link.quit();
            return;
        }
        slots.runtime_thread.emplace(std::move(started).value());
    });
    loop_.run();
}

// Entry

Result<void, Error> run_headless(bool autostart, const EventLoopFactory& create_event_loop,
                                 const RuntimeBody& run_runtime) {
    auto host = create_event_loop(run_runtime);
    if (!host) {
        kHostLog.warn("tray event loop unavailable; running without tray", {{"error", host.error()}});
        return run_runtime(RuntimeLaunch{.tray_unavailable = TrayUnavailableReason::initFailed, .autostart = autostart});
    }
    HostSlots slots{.autostart = autostart};
    (*host)->run(slots);

    Result<void, Error> result;
    if (slots.start_error) {
        // The thread, if one got going, may still be inside the runtime: it is left to end on its own.
        if (slots.runtime_thread) slots.runtime_thread->detach();
        result = Err(*slots.start_error);
    } else if (slots.runtime_thread) {
        result = slots.runtime_thread->join();
    }
    host->reset();
    return result;
}

EntryHooks default_entry_hooks(logging::ProcessFacts facts) {
    return EntryHooks{
        .run_server_mode = [] { return server_mode::run(); },
        .restart_after_exit = [] { services::update::restart::run_after_exit(); },
        .set_up_logging = [facts = std::move(facts)] { logging::setup(facts); },
        .install_notification_delegate = [] { notification::install(); },
        .run_event_loop =
            [](bool autostart) {
                return run_headless(
                    autostart,
                    [](RuntimeBody body) -> Result<std::unique_ptr<EventLoopHost>, Error> {
                        return std::unique_ptr<EventLoopHost>(
                            std::make_unique<HeadlessHost>(std::move(body), headless_tray_reason(process_environment())));
                    },
                    [](RuntimeLaunch launch) { return block_on_agent(launch); });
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

    hooks.set_up_logging();
    hooks.install_notification_delegate();

    Result<void, Error> result = hooks.run_event_loop(autostart);
    hooks.restart_after_exit();
    hooks.write_exit_report(result.ok() ? std::nullopt : std::optional<Error>(result.error()));
    return result;
}

}  // namespace quorvale::agent::runtime
