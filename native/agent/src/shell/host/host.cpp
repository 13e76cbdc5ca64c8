// host.cpp: the tray host's handling of each loop event, and the start-up routine around it.
// The tray is built before the runtime thread starts, so the runtime knows at once whether it
// has a tray model sink.
#include "shell/host/host.hpp"

#include <variant>

#include "base/log.hpp"
#include "shell/host/log_target.hpp"

namespace quorvale::agent::shell::host {

namespace {

// Inherits the call operator of each lambda it is built from, so std::visit picks the handler by
// the type of the variant's alternative. An alternative that no handler accepts is a compile
// error.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

TrayHost::TrayHost(TrayHostServices services, TrayActionSender action_sender, TrayActionReceiver action_receiver,
                   TrayLoopProxy loop_proxy, bool started_at_login)
    : services_(std::move(services)),
      pending_action_receiver_(std::move(action_receiver)),
      action_sender_(std::move(action_sender)),
      loop_proxy_(std::move(loop_proxy)),
      started_at_login_(started_at_login) {}

TrayHost::~TrayHost() {
    // Both resets come before the joinable check, so they happen on every path, also when no
    // runtime thread was started.
    hotkey_backend_.reset();
    tray_.reset();
    // Destroyed before its finish step (the loop ended by an exception, say): the runtime thread
    // is asked to end as at session end and joined once it has; one that overruns the budget is
    // detached and left to end with the process. A joinable thread is never destroyed.
    if (!runtime_thread_.joinable()) return;
    bool ended = runtime_finished_;
    if (!ended && completion_receiver_) {
        if (!action_sender_.try_send(TrayAction::of(TrayAction::Kind::SessionEnd))) {
            kLog.debug("agent runtime closed before teardown session-end tray action");
        }
        // A closed channel counts as ended just like a message; only a timeout leaves `ended`
        // false, and the thread is then not joined.
        ended = completion_receiver_->wait_for(services_.session_end_budget) != CompletionReceiver::Outcome::timed_out;
    }
    runtime_thread_.release(ended);
}

void TrayHost::handle_loop_event(HostLoopEvent event, platform::ControlFlow& control) {
    // Every event starts from a plain wait, which also clears a deadline set on an earlier turn.
    // An exit already requested is left standing.
    if (!control.is_exit()) control.set_wait();
    std::visit(Overloaded{
                   [&](platform::LoopStart&) { first_pass(control); },
                   [&](platform::ResumeTimeReached&) { poll_accessibility(hotkey_backend_); },
                   [&](platform::UserEvent<TrayLoopEvent>& user) { on_user_event(user.event, control); },
                   [&](platform::OpenUrlsEvent& open) { on_open_urls(open.urls); },
                   [&](platform::ReopenEvent&) { on_reopen(); },
                   [&](platform::LoopDestroyed&) { on_destroyed(); },
               },
               event);
    // Checked after the dispatch because the handler may just have created the backend or changed
    // its deadline. Without this the loop would sleep past the time at which ResumeTimeReached
    // should poll again.
    if (!control.is_exit() && hotkey_backend_ && hotkey_backend_->trust_deadline) {
        control.set_wait_until(*hotkey_backend_->trust_deadline);
    }
}

void TrayHost::first_pass(platform::ControlFlow& control) {
    // The pending receiver doubles as the "not started yet" mark: it is moved out once, so a
    // repeated LoopStart builds no second tray and starts no second runtime.
    if (!pending_action_receiver_) return;
    TrayActionReceiver receiver = std::move(*pending_action_receiver_);
    pending_action_receiver_.reset();

    ShellHostHandles handles;
    auto built = TrayMenu::build(services_.toolkit, action_sender_, loop_proxy_);
    if (built) {
        tray_ = std::move(built).value();
        handles.tray_model_sink = std::make_shared<LoopTrayModelSink>(loop_proxy_);
        handles.tray_unavailable_reason = services_.shown_unavailable;
    } else {
        // Without a tray the sink stays null and the build error becomes the reason. The runtime
        // is started all the same, with its hotkey launcher and action receiver.
        handles.tray_unavailable_reason = built.error();
    }
    handles.hotkey_launcher = std::make_shared<LoopHotkeyBackendLauncher>(loop_proxy_);
    handles.tray_actions = std::move(receiver);
    handles.started_at_login = started_at_login_;
    handles.open_urls = [proxy = loop_proxy_](std::vector<std::string> urls) { return proxy.open_urls(std::move(urls)); };

    auto [completion_sender, completion_receiver] = completion_channel();
    // The slot for the runtime's result is shared between the thread and its handle, so a detached
    // thread still has somewhere to write after the host is gone. It is empty until the body
    // returns.
    auto result = std::make_shared<std::optional<Result<void, Error>>>();
    // The sender and the handles sit behind shared pointers, which keeps the closure copyable even
    // if what they hold can only be moved. The body moves both out, so it must run only once.
    auto body = [result, completion = std::make_shared<CompletionSender>(std::move(completion_sender)),
                 proxy = loop_proxy_, handles = std::make_shared<ShellHostHandles>(std::move(handles)),
                 runtime = services_.runtime]() mutable {
        result->emplace(runtime_thread_body(std::move(*completion), std::move(proxy), std::move(*handles), runtime));
    };
    auto started = services_.start_thread(std::move(body));
    if (!started) {
        // With no thread to wait for, the runtime is marked finished so that the loop's end does
        // not wait for a completion. The error is kept for finish() to return.
        spawn_error_ = started.error();
        runtime_finished_ = true;
        tray_.reset();
        control.set_exit();
        return;  // the completion receiver goes with this scope
    }
    runtime_thread_ = RuntimeThread(std::move(started).value(), std::move(result));
    // Stored only once the thread exists, so a receiver held here always belongs to a started
    // runtime.
    completion_receiver_.emplace(std::move(completion_receiver));
}

void TrayHost::on_user_event(TrayLoopEvent& event, platform::ControlFlow& control) {
    std::visit(Overloaded{
                   [&](ModelUpdate& update) {
                       // A model may arrive when no tray was built or after completion has removed
                       // it; it is then ignored.
                       if (tray_) TrayMenu::apply_model(*tray_, update.model);
                   },
                   [&](RuntimeCompletion&) {
                       runtime_finished_ = true;
                       tray_.reset();
                       control.set_exit();
                   },
                   [&](HotkeySpawn& spawn) {
                       // The launcher posts this request before it returns the table sender, so
                       // the request is posted ahead of any table from that sender.
                       spawn_hotkey_backend(hotkey_backend_, std::move(spawn.reporter), services_.hotkey_api, services_.clock);
                   },
                   [&](HotkeyTable& table) { apply_hotkey_table(hotkey_backend_, table.bindings); },
                   [&](MenuRequest&) {
                       if (tray_) TrayMenu::pop_up_menu(*tray_);
                   },
               },
               event);
}

void TrayHost::on_open_urls(const std::vector<std::string>& urls) {
    if (!action_sender_.try_send(TrayAction::open_urls(urls))) kLog.debug("agent runtime closed before URL-open tray action");
}

void TrayHost::on_reopen() {
    if (!action_sender_.try_send(TrayAction::of(TrayAction::Kind::ShowWindow))) {
        kLog.debug("agent runtime closed before window-reopen tray action");
    }
}

void TrayHost::on_destroyed() {
    if (runtime_finished_) {
        tray_.reset();
        return;
    }
    // The runtime is still running and this thread is about to block, so its completion cannot be
    // taken as a loop event; it is awaited on the channel instead, for at most the session-end
    // budget.
    if (!action_sender_.try_send(TrayAction::of(TrayAction::Kind::SessionEnd))) {
        kLog.debug("agent runtime closed before session-end tray action");
    }
    if (completion_receiver_) {
        switch (completion_receiver_->wait_for(services_.session_end_budget)) {
            case CompletionReceiver::Outcome::message: kLog.debug("agent runtime finished during session end"); break;
            case CompletionReceiver::Outcome::timed_out:
                kLog.warn("agent runtime exceeded session-end shutdown budget; daemon cleanup may be interrupted",
                          {{"budget_ms", services_.session_end_budget.count()}});
                break;
            case CompletionReceiver::Outcome::closed:
                kLog.warn("agent runtime completion channel closed without a session-end completion signal");
                break;
        }
    }
    tray_.reset();
}

Result<void, Error> TrayHost::finish() {
    hotkey_backend_.reset();
    completion_receiver_.reset();
    // Tested before the join because a failed start left no thread and no result. Otherwise the
    // join yields what the runtime returned.
    if (spawn_error_) return Err(Error::system(*spawn_error_).context("could not start the quorvale-agent-runtime thread"));
    return runtime_thread_.join();
}

Result<void, Error> run_event_loop(const std::vector<std::string>& args, TrayHostServices services,
                                   const TrayLoopFactory& make_loop) {
    bool started_at_login = false;
    for (const auto& arg : args) started_at_login = started_at_login || arg == "--autostart";
    auto [sender, receiver] = tray_action_channel();

    std::unique_ptr<TrayEventLoop> loop;
    try {
        loop = make_loop();
    } catch (...) {
    }
    // A factory that throws and one that returns null end up here alike. The runtime then runs on
    // the calling thread, without sink, hotkey launcher, action receiver or open_urls.
    if (!loop) {
        kLog.warn("tray event loop unavailable; running without tray");
        ShellHostHandles handles;
        handles.tray_unavailable_reason = protocol::TrayUnavailableReason::init_failed;
        handles.started_at_login = started_at_login;
        return services.runtime(std::move(handles));
    }
    // Declared after the loop, so the host and the tray it owns are destroyed before the loop is.
    TrayHost host(std::move(services), std::move(sender), std::move(receiver), loop->create_proxy(), started_at_login);
    // Links this start was asked to open arrive once the loop runs, as the system delivers them
    // to an application it has just launched; the first argument is the program.
    std::vector<std::string> opened;
    // For example, {"agent", "--autostart", "/tmp/a.torrent"} sets started_at_login and opens only
    // "/tmp/a.torrent". Anything starting with "--" is skipped, known or not.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!args[i].starts_with("--")) opened.push_back(args[i]);
    }
    if (!opened.empty()) loop->open_urls(std::move(opened));
    loop->run_return([&](HostLoopEvent event, platform::ControlFlow& control) { host.handle_loop_event(std::move(event), control); });
    return host.finish();
}

}  // namespace quorvale::agent::shell::host
