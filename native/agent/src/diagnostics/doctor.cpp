// doctor.cpp: the doctor's run and its six concurrent probes.
#include "diagnostics/doctor.hpp"

#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "async/blocking.hpp"
#include "async/clock.hpp"
#include "async/notify.hpp"
#include "daemon_client/engine_calls.hpp"
#include "diagnostics/findings.hpp"
#include "diagnostics/log_target.hpp"
#include "event_hub/preferences.hpp"
#include "http_client/http_client.hpp"
#include "nmh/probes.hpp"
#include "program/version.hpp"

// Every awaited operation is made in a statement of its own and then awaited by name: g++ 12
// destroys some temporaries of a co_await's operand twice (a shared context among them).
namespace quorvale::agent::diagnostics {

namespace fs = std::filesystem;
namespace json = boost::json;
using ports::DiagnosticError;
using ports::DoctorReport;

namespace {

// The gateway settings the listener probes use, copied under the state lock.
struct ListenerFacts {
    // Stays 0 when neither the settings nor the port override supplies one; without settings the
    // flags stay false as well.
    std::uint16_t port = 0;
    bool takeover = false;
    bool jsonrpc = false;
    bool api = false;
    bool mcp = false;
    // Only shown in the local server finding; on its own it does not make that probe run.
    bool lan = false;
};

// What the blocking step hands back.
struct BlockingFindings {
    std::vector<DoctorCheck> bridge;
    // Kept after the bridge checks are made from it, because the relay probe needs it in the
    // concurrent stage.
    nmh::NmhInspection inspection;
    std::vector<DoctorCheck> associations;
    DoctorCheck log_dir;
};

std::uint64_t now_unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0; the unsigned cast below would otherwise turn a negative
    // count into a huge number.
    if (since.count() < 0) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return static_cast<std::uint64_t>(std::min<std::int64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

// The engine's probes: the ping (then the description) beside the storage probe. The storage
// probe has its own bounded wait (the probe call's 30 s) and does not wait for the ping, so an
// engine too busy to answer the ping in time still gives its disk and permission findings; when
// the ping finds no engine at all (its link is down), the probe is not waited for.
struct EngineFindings {
    DoctorCheck daemon;
    bool reachable = false;
    // Starts as an error with no text, so a value exists before engine_probes puts the probe's
    // result in.
    Result<protocol::DiagnosticsProbeResult, std::string> storage = Err(std::string());
};

struct DaemonFinding {
    DoctorCheck daemon;
    // True only when the ping was answered with a result; a timeout and an error reply both leave
    // it false.
    bool reachable = false;
};

// What the ping tells the storage probe: that there is no engine to wait for, and why.
struct NoEngine {
    async::Notify found;
    std::string why;
};

// Takes the shared pointer by value so that the coroutine keeps the context alive while the call
// uses its engine client and clock.
net::awaitable<Result<protocol::DiagnosticsProbeResult, std::string>> storage_probe(
    std::shared_ptr<const DoctorContext> context, std::vector<protocol::ExtraDirDto> dirs) {
    auto probe = daemon_client::diagnostics_probe(*context->daemon, *context->clock, std::move(dirs));
    co_return co_await std::move(probe);
}

net::awaitable<Result<protocol::DiagnosticsProbeResult, std::string>> storage_probe_unless(
    std::shared_ptr<const DoctorContext> context, std::vector<protocol::ExtraDirDto> dirs, std::shared_ptr<NoEngine> none) {
    using namespace net::experimental::awaitable_operators;
    // The first side to finish wins and the other is cancelled. The notice comes only from a
    // failed ping, so after a pong or a ping timeout the storage probe runs to its own end.
    auto race = storage_probe(std::move(context), std::move(dirs)) || none->found.notified();
    auto won = co_await std::move(race);
    // Index 0 is the probe's own answer, which may itself be an error; index 1 means that the ping
    // found no engine, and its message becomes the storage error.
    if (won.index() == 0) co_return std::move(std::get<0>(won));
    co_return Err(none->why);
}

net::awaitable<DaemonFinding> daemon_probe(const std::shared_ptr<const DoctorContext>& context, std::shared_ptr<NoEngine> none) {
    const std::string label = context->daemon->current_url();
    auto ping_call = async::with_timeout(async::system_clock(), kDaemonPingLimit,
                                         context->daemon->call_value("system.ping", std::nullopt));
    auto ping = co_await std::move(ping_call);
    // A timeout does not notify `none`: the engine may just be busy, and its storage answer is
    // still worth waiting for.
    if (!ping) {
        co_return DaemonFinding{make_check("daemon", {}, DoctorLevel::error, label + " — ping timed out", "restart_app"),
                                false};
    }
    if (!ping->ok()) {
        // The reason must be stored before the notice, since the woken storage probe reads it
        // straight away.
        none->why = ping->error().message;
        none->found.notify_one();
        co_return DaemonFinding{make_check("daemon", {}, DoctorLevel::error,
                                           fmt::format("{} — {}", label, ping->error().message), "restart_app"),
                                false};
    }
    // Asked only after a pong, so a dead engine does not cost this second wait. A missing
    // description only drops the suffix; the finding stays ok.
    auto describing = describe_daemon(*context);
    auto description = co_await std::move(describing);
    std::string detail = label + " → pong";
    if (description) detail += describe_suffix(*description);
    co_return DaemonFinding{make_check("daemon", {}, DoctorLevel::ok, std::move(detail)), true};
}

net::awaitable<EngineFindings> engine_probes(const std::shared_ptr<const DoctorContext>& context,
                                             std::vector<protocol::ExtraDirDto> dirs) {
    using namespace net::experimental::awaitable_operators;
    // Shared by both coroutines below, as one writes the reason and the other waits for it.
    auto none = std::make_shared<NoEngine>();
    // Both sides run at the same time and both results are needed, so the step lasts as long as
    // the slower one.
    auto both = daemon_probe(context, none) && storage_probe_unless(context, std::move(dirs), none);
    auto [daemon, storage] = co_await std::move(both);
    co_return EngineFindings{std::move(daemon.daemon), daemon.reachable, std::move(storage)};
}

// The separator carries the outcome: " → " for an answer, " — " for a failure. app_listener_probe
// searches for the arrow, so a change of wording here must keep it.
net::awaitable<std::string> ipc_line(const std::shared_ptr<const DoctorContext>& context) {
    const std::string shown = context->ipc_socket ? context->ipc_socket->string() : std::string("unavailable");
    auto ping = nmh::ipc_ping(context->ipc_socket, std::chrono::milliseconds(kListenerLimit));
    auto pong = co_await std::move(ping);
    if (!pong.ok()) co_return fmt::format("ipc {} — {}", shown, pong.error().display());
    co_return fmt::format("ipc {} → {}", shown, pong.value());
}

// Returns nothing when the connection was made, otherwise the reason it was not. The socket is
// only a test and closes when the coroutine ends.
net::awaitable<std::optional<std::string>> tcp_connect_error(std::uint16_t port) {
    using namespace net::experimental::awaitable_operators;
    auto executor = co_await net::this_coro::executor;
    net::ip::tcp::socket socket(executor);
    net::steady_timer timer(executor, kListenerLimit);
    const net::ip::tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
    // as_tuple hands errors back as values. A refused connection thereby counts as a finished side
    // and ends the race at once; if it threw, the operator would go on waiting for the timer.
    auto race = socket.async_connect(endpoint, net::as_tuple(net::use_awaitable)) ||
                timer.async_wait(net::as_tuple(net::use_awaitable));
    auto raced = co_await std::move(race);
    // Index 1 is the timer, so the connect attempt was still pending when the limit passed.
    if (raced.index() == 1) co_return std::string("connect timed out");
    const auto [error] = std::get<0>(raced);
    if (error) co_return error.message();
    co_return std::nullopt;
}

// Uses the same two separators as ipc_line, for the same search in app_listener_probe.
net::awaitable<std::string> gateway_line(std::uint16_t port) {
    const std::string address = fmt::format("127.0.0.1:{}", port);
    auto connect = tcp_connect_error(port);
    auto error = co_await std::move(connect);
    if (error) co_return fmt::format("gateway {} — {}", address, *error);
    co_return fmt::format("gateway {} → connected", address);
}

net::awaitable<DoctorCheck> app_listener_probe(const std::shared_ptr<const DoctorContext>& context, std::uint16_t port) {
    using namespace net::experimental::awaitable_operators;
    auto both = ipc_line(context) && gateway_line(port);
    auto [ipc, gateway] = co_await std::move(both);
    // Both lines must contain the arrow. If the socket answers but the port refuses, the finding
    // is an error and still shows both lines, so the working half can be seen.
    const bool ok = ipc.find(" → ") != std::string::npos && gateway.find(" → ") != std::string::npos;
    co_return make_check("app_listener", {}, ok ? DoctorLevel::ok : DoctorLevel::error, ipc + "\n" + gateway,
                         ok ? "" : "restart_app");
}

net::awaitable<DoctorCheck> local_server_probe(ListenerFacts facts) {
    // With these four features off no server is expected, so this is information with an offer to
    // enable it, not an error, and no request is sent.
    if (!facts.api && !facts.takeover && !facts.jsonrpc && !facts.mcp) {
        co_return make_check("local_server", {}, DoctorLevel::info, "disabled in settings", "enable_local_server",
                             protocol::DoctorRepair{"enable_service", ""});
    }
    const std::string address = fmt::format("http://127.0.0.1:{}{}", facts.port, "/ping");
    http_client::ClientBuilder builder;
    // The address is this machine's loopback, so a configured proxy must not answer in its place.
    builder.without_proxy();
    builder.request_timeout = std::chrono::milliseconds(kListenerLimit);
    builder.connect_timeout = std::chrono::milliseconds(kListenerLimit);
    // Following a redirect would test some other address than the one the finding names.
    builder.max_redirects = 0;
    auto executor = co_await net::this_coro::executor;
    auto client = builder.build(executor);
    // This failure is on the client's side, before any request, so unlike the failures below it
    // carries no firewall advice.
    if (!client.ok()) {
        co_return make_check("local_server", {}, DoctorLevel::error,
                             fmt::format("{} — client build failed: {}", address, client.error().display()));
    }
    const std::string summary = fmt::format("api={}, takeover={}, jsonrpc={}, mcp={}, lan={}", facts.api, facts.takeover,
                                            facts.jsonrpc, facts.mcp, facts.lan);
    http_client::Request request;
    request.url = address;
    // The finding uses only the status, so a small cap of 64 KiB on the body is enough.
    auto fetch = client.value().fetch(std::move(request), 64 * 1024);
    auto response = co_await std::move(fetch);
    if (!response.ok()) {
        co_return make_check("local_server", {}, DoctorLevel::error,
                             fmt::format("{} — {} ({})", address, response.error().display(), summary), "check_firewall");
    }
    const long status = response.value().status();
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    // Shared by both outcomes below: a 503 also gets the arrow here, and the level alone tells
    // success from failure.
    const std::string detail = fmt::format("{} → {} {} ({})", address, status, std::string_view(reason.data(), reason.size()), summary);
    if (status >= 200 && status <= 299) co_return make_check("local_server", {}, DoctorLevel::ok, detail);
    co_return make_check("local_server", {}, DoctorLevel::error, detail, "check_firewall");
}

net::awaitable<std::pair<DoctorCheck, DoctorCheck>> listener_probes(const std::shared_ptr<const DoctorContext>& context,
                                                                    ListenerFacts facts) {
    using namespace net::experimental::awaitable_operators;
    // The facts go in by value, so both probes work from the same settings even if these change
    // meanwhile.
    auto both = app_listener_probe(context, facts.port) && local_server_probe(facts);
    auto [app, local] = co_await std::move(both);
    co_return std::pair{std::move(app), std::move(local)};
}

net::awaitable<DoctorCheck> startup_probe(const std::shared_ptr<const DoctorContext>& context) {
    // Without a counter in the context, the number of quick exits is taken as 0.
    const std::uint32_t exits = context->quick_exits ? context->quick_exits() : 0;
    // Below the crash loop threshold the log is not read at all, and the check gets only the
    // count.
    if (exits < kCrashLoopExits) co_return daemon_startup_check(exits, std::nullopt);
    const fs::path log = context->agent_data_dir / "logs" / "vezazazoz.stderr.log";
    std::optional<std::string> tail;
    try {
        // The path is copied into the job, which does file work away from the coroutine. Only the
        // end of the log is read, up to kStartupLogLimit.
        auto job = [log] { return read_log_tail(log, kStartupLogLimit); };
        auto reading = async::run_blocking(std::move(job));
        auto read = co_await std::move(reading);
        // A read that fails without throwing also leaves the tail empty, and the check is still
        // made from the count.
        if (read.ok()) tail = std::move(read).value();
    } catch (const std::exception&) {
        // An unreadable log only shortens the finding.
    }
    co_return daemon_startup_check(exits, tail);
}

// elevated_run, autostart and notifications; none without a desktop session.
std::vector<DoctorCheck> desktop_state_step(const DoctorContext& context, bool notify) {
    std::vector<DoctorCheck> checks;
    if (context.new_file_owner) {
        // The check may return nothing, in which case no elevated_run finding is added.
        if (auto elevated = elevated_run_check(context.new_file_owner())) checks.push_back(std::move(*elevated));
    }
    // Needs a non-null desktop; desktop_probe tests that before it starts this step.
    checks.push_back(autostart_check(context.desktop->autostart_status()));
    if (!notify) {
        // With notifications switched off in the preferences the desktop is not asked; the empty
        // error only fills the argument.
        checks.push_back(notifications_check(false, Err(std::string())));
    } else {
        checks.push_back(notifications_check(true, context.desktop->notification_settings()));
    }
    return checks;
}

net::awaitable<std::vector<DoctorCheck>> desktop_probe(const std::shared_ptr<const DoctorContext>& context) {
    if (!context->desktop) co_return std::vector<DoctorCheck>{};
    // Read before the job is made, so the blocking step gets a plain bool and does not use the
    // hub.
    const bool notify = event_hub::preferences::notify_on_complete(context->hub);
    std::string failure;
    try {
        // The job holds its own shared pointer, which keeps the context alive while it runs.
        auto job = [context, notify] { return desktop_state_step(*context, notify); };
        auto step = async::run_blocking(std::move(job));
        co_return co_await std::move(step);
    } catch (const std::exception& error) {
        // One throwing call loses all desktop findings, including those already gathered, but the
        // doctor run goes on with an empty list.
        failure = error.what();
    }
    kLog.warn("desktop doctor probes failed", {{"error", failure}});
    co_return std::vector<DoctorCheck>{};
}

net::awaitable<std::optional<DoctorCheck>> relay_probe(const std::shared_ptr<const DoctorContext>& context,
                                                       nmh::NmhInspection inspection) {
    if (!context->desktop) co_return std::nullopt;
    // Copied first, because the inspection is moved into the probe below.
    const std::string label = inspection.launcher_script;
    // Nothing to probe (no usable launcher, or the agent's own socket is silent) gives no finding:
    // the registration findings already say what is missing.
    auto probe = nmh::probe_relay(std::move(inspection), context->ipc_socket);
    auto probed = co_await std::move(probe);
    if (!probed) co_return std::nullopt;
    const nmh::RelayProbeResult& outcome = *probed;
    if (outcome.ok()) co_return make_check("nmh_launch", {}, DoctorLevel::ok, label + " → pong");
    co_return make_check("nmh_launch", {}, DoctorLevel::error, fmt::format("{} — {}", label, outcome.display()),
                         "nmh_launch_failed", protocol::DoctorRepair{"reregister", ""});
}

// Runs inside run_blocking, since it looks at registrations, the platform and the file system. An
// exception from here ends the whole doctor run.
BlockingFindings blocking_step(const std::shared_ptr<const DoctorContext>& context, std::vector<AssociationKind> turned_off) {
    BlockingFindings out;
    out.inspection = nmh::inspect_registrations(context->registry);
    out.bridge = bridge_checks(out.inspection, [](const std::string& path) {
        // The error_code form does not throw, so a path that cannot be examined, such as one in an
        // unreadable folder, counts as missing instead of stopping the step.
        std::error_code ec;
        return fs::exists(path, ec) && !ec;
    });
    // Without a platform service the associations are judged from this default status.
    ports::PlatformIntegrationStatus status;
    if (context->platform) status = context->platform->integration_status();
    out.associations = association_checks(status, turned_off);
    out.log_dir = log_dir_check(context->agent_data_dir);
    return out;
}

}  // namespace

// The architecture is fixed when the program is compiled: an x86_64 build reports "macos x86_64"
// even when it runs translated on an arm64 machine.
std::string platform_text() {
#if defined(__x86_64__)
    constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
    constexpr std::string_view arch = "aarch64";
#else
    constexpr std::string_view arch = "unknown";
#endif
    return fmt::format("macos {}", arch);
}

// Timeout and error reply both come back as nothing, so callers treat the description as optional
// and cannot tell why it is absent.
net::awaitable<std::optional<json::value>> describe_daemon(const DoctorContext& context) {
    auto describe = async::with_timeout(async::system_clock(), kDescribeLimit,
                                        context.daemon->call_value("daemon.diagnostics.describe", std::nullopt));
    auto answer = co_await std::move(describe);
    if (!answer || !answer->ok()) co_return std::nullopt;
    co_return std::move(*answer).value();
}

// An empty string stands for every way of not knowing: no answer, a reply that is not an object,
// or a logDir that is missing or not a string.
net::awaitable<std::string> daemon_log_dir(const DoctorContext& context) {
    auto describe = describe_daemon(context);
    auto description = co_await std::move(describe);
    if (!description || !description->is_object()) co_return std::string();
    const auto* dir = description->get_object().if_contains("logDir");
    if (dir == nullptr || !dir->is_string()) co_return std::string();
    co_return std::string(dir->get_string());
}

std::vector<protocol::ExtraDirDto> collect_category_dirs(const event_hub::EventHub& hub) {
    // Held until the function returns, because the pointer passed below refers to a value inside
    // the locked tables. A missing preference is passed as null.
    auto guard = hub.lock();
    const auto& values = guard.tables().view().preferences.values;
    const auto found = values.find("custom_categories");
    return diagnostics::collect_category_dirs(found != values.end() ? &found->second : nullptr);
}

// Works in three stages: copy settings and preferences under their locks, run the blocking step,
// then start the remaining probes together. The blocking step cannot join the last stage, as
// relay_probe needs its inspection.
net::awaitable<Result<DoctorReport, DiagnosticError>> run_doctor(std::shared_ptr<const DoctorContext> context) {
    using namespace net::experimental::awaitable_operators;
    ListenerFacts facts;
    if (context->settings) {
        // The lease ends with this block, so the settings are not locked during the slow probes.
        auto lease = co_await context->settings->lock();
        const auto& status = lease->settings().status;
        // Filled by position, in the order of the struct's fields. The last five are all bool, so
        // a swapped pair would compile and report the wrong features.
        facts = ListenerFacts{status.port, status.takeover_enabled, status.jsonrpc_enabled, status.api_enabled,
                              status.mcp_enabled, status.lan_enabled};
    }
    // The override replaces the port from the settings, and both the gateway connect and the local
    // server request use it.
    if (context->listen_port_override) facts.port = *context->listen_port_override;
    const std::string data_dir = context->agent_data_dir.string();

    std::vector<AssociationKind> turned_off;
    std::optional<DiskSleepInputs> sleep_inputs;
    {
        // Both values come from one hold of the lock, so they describe the same state. The scope
        // ends it before the next call, which locks the hub itself, and before anything is
        // awaited.
        auto guard = context->hub.lock();
        turned_off = turned_off_associations(guard.tables().view().preferences.values);
        sleep_inputs = disk_sleep_inputs(guard.tables().view());
    }
    auto category_dirs = collect_category_dirs(context->hub);

    BlockingFindings found;
    std::string failure;
    bool blocking_failed = false;
    try {
        // The list is copied into the job, so the job does not depend on this coroutine's local
        // variables.
        auto job = [context, turned_off] { return blocking_step(context, turned_off); };
        auto step = async::run_blocking(std::move(job));
        found = co_await std::move(step);
    } catch (const std::exception& error) {
        blocking_failed = true;
        failure = error.what();
    }
    // Unlike a failed desktop or startup log step, this one gives no report at all: bridge,
    // association and log folder findings all come from it.
    if (blocking_failed) {
        co_return Err(DiagnosticError{.kind = DiagnosticError::Kind::io, .text = "blocking task failed: " + failure});
    }

    // The five run concurrently, so the stage lasts about as long as the slowest. An exception
    // leaving one of them cancels the others and leaves run_doctor too. The inspection is passed
    // as a copy.
    auto probes = engine_probes(context, std::move(category_dirs)) && listener_probes(context, facts) &&
                  startup_probe(context) && desktop_probe(context) && relay_probe(context, found.inspection);
    // The results come in the order of the operands above, so a probe added or moved there must be
    // added or moved here as well.
    auto [engine, listeners, startup, desktop, launch] = co_await std::move(probes);

    DoctorParts parts{.bridge = std::move(found.bridge),
                      .nmh_launch = std::move(launch),
                      .app_listener = std::move(listeners.first),
                      .local_server = std::move(listeners.second),
                      .daemon = std::move(engine.daemon),
                      .daemon_reachable = engine.reachable,
                      .daemon_startup = std::move(startup),
                      .disk_sleep = sleep_inputs ? std::optional(disk_sleep_check(*sleep_inputs)) : std::nullopt,
                      .storage = std::move(engine.storage),
                      .associations = std::move(found.associations),
                      .desktop = std::move(desktop),
                      .log_dir = std::move(found.log_dir)};
    DoctorReport report;
    // Read before the next statement moves the parts away.
    report.daemon_connected = parts.daemon_reachable;
    report.checks = assemble_checks(std::move(parts), context->desktop != nullptr);
    // Counts warnings and errors for the log line only; ok and info findings need no attention.
    std::size_t attention = 0;
    for (const auto& check : report.checks) {
        if (check.level == DoctorLevel::warn || check.level == DoctorLevel::error) ++attention;
    }
    kLog.info("doctor run completed", {{"checks", report.checks.size()}, {"attention", attention}});
    // Taken after the probes, so the time is when the report was finished, not when the run began.
    report.generated_at_unix_ms = now_unix_ms();
    report.app_version = std::string(program::kAgentVersion);
    report.platform = platform_text();
    report.agent_data_dir = data_dir;
    co_return report;
}

}  // namespace quorvale::agent::diagnostics
