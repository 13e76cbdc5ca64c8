// analytics.cpp: the analytics configuration, the event body, one send and the reporting task.
#include "analytics/analytics.hpp"

#include <sys/utsname.h>

#include "analytics/log_target.hpp"
#include "async/wait_any.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "program/version.hpp"
#include "protocol/json_writer.hpp"

namespace quorvale::agent::analytics {

namespace {

std::string usable_or(const Environment& env, const char* name, std::string_view fallback) {
    auto value = env.get(name);
    if (value && text::is_valid_utf8(*value) && !text::is_blank(*value)) return std::move(*value);
    return std::string(fallback);
}

// Sleeps `delay`; false when the token was cancelled first.
net::awaitable<bool> wait_or_stop(async::Clock& clock, std::chrono::milliseconds delay, const async::ShutdownToken& shutdown) {
    // Checked first, so a token that is already cancelled ends the wait without starting a timer,
    // even for a zero delay.
    if (shutdown.is_cancelled()) co_return false;
    const auto ended = co_await async::wait_any_until(clock, clock.now() + delay, shutdown.cancelled_source());
    // The result 1 stands for the deadline; any other one means that the token ended the wait.
    co_return ended == 1;
}

}  // namespace

AnalyticsConfig AnalyticsConfig::from_env(state::AgentStateStore store, const Environment& env) {
    return AnalyticsConfig{.endpoint = usable_or(env, "QUORVALE_ANALYTICS_ENDPOINT", kDefaultEndpoint),
                           .app_key = usable_or(env, "QUORVALE_ANALYTICS_APP_KEY", kDefaultAppKey),
                           .switched_off = switched_off_by(env),
                           .store = std::move(store),
                           .http = http_client::SharedHttpClient(http_client::analytics_factory())};
}

// The comparison is exact, so "OFF", "0 " or an empty value leaves analytics on, as does an unset
// variable.
bool switched_off_by(const Environment& env) {
    auto value = env.get("QUORVALE_ANALYTICS");
    return value && (*value == "0" || *value == "false" || *value == "off");
}

// The short key hides the long one even when its value is no boolean: "analytics_enabled" holding
// the string "false" leaves analytics on, though "general.analytics_enabled" may be the boolean
// false.
bool enabled_by_preferences(const std::map<std::string, boost::json::value>& values) {
    auto found = values.find("analytics_enabled");
    if (found == values.end()) found = values.find("general.analytics_enabled");
    if (found == values.end()) return true;
    return !(found->second.is_bool() && !found->second.get_bool());
}

std::uint64_t day_number(std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A day has 86,400 seconds and the division rounds down: 1,760,000,000 s is day 20,370, with
    // 32,000 s of that day gone. Times before 1970 are caught before the cast, where a negative
    // count would become a huge one.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) / 86'400 : 0;
}

const SystemProps& SystemProps::of_this_program() {
    // Built at the first call and shared from then on, so uname runs once per process.
    static const SystemProps props = [] {
        SystemProps made{.app_version = std::string(program::kAgentVersion)};
        utsname name{};
        // The machine name goes into JSON text, hence the conversion to valid UTF-8.
        made.os_version = ::uname(&name) == 0 ? text::to_valid_utf8(name.machine) : std::string("unknown");
        return made;
    }();
    return props;
}

std::string event_body(std::string_view event_name, std::string_view session_id, const SystemProps& system) {
    namespace w = protocol::json_writer;
    // The fixed pieces carry no quotes around the variable texts, because w::string writes each of
    // those as a complete JSON string.
    std::string out = R"({"events":[{"sessionId":)";
    w::string(out, session_id);
    out += R"(,"eventName":)";
    w::string(out, event_name);
    out += R"(,"systemProps":{"osName":"macOS","osVersion":)";
    w::string(out, system.os_version);
    out += R"(,"appVersion":)";
    w::string(out, system.app_version);
    out += R"(,"locale":"","isDebug":false})";
    out += R"(,"props":{"edition":"desktop-agent"}}]})";
    return out;
}

// Both views must stay valid until the coroutine ends. report_once passes literals and its own
// local id, and awaits the send before that id goes away.
net::awaitable<bool> send_event(const AnalyticsConfig& config, std::string_view event_name, std::string_view session_id) {
    const std::string name(event_name);
    auto getting = http_client::shared_client(config.http);
    auto client = co_await std::move(getting);
    // Each failure here is logged at debug level and becomes false. The retry comes from
    // report_once, whose next pass sees the marker still unset.
    if (!client.ok()) {
        kLog.debug("analytics client unavailable", {{"error", client.error().display()}, {"event_name", name}});
        co_return false;
    }
    http_client::Request request;
    request.method = "POST";
    request.url = config.endpoint;
    request.headers = {{"app-key", config.app_key}, {"content-type", "application/json"}};
    request.body = event_body(event_name, session_id);
    auto opening = client.value().open(std::move(request));
    auto answer = co_await std::move(opening);
    if (!answer.ok()) {
        kLog.debug("analytics event failed", {{"error", answer.error().display()}, {"event_name", name}});
        co_return false;
    }
    const long status = answer.value().status();
    if (status >= 200 && status <= 299) co_return true;
    kLog.debug("analytics event rejected", {{"status", static_cast<std::int64_t>(status)}, {"event_name", name}});
    co_return false;
}

// Works in three steps: read the state under its lock, send without the lock, then lock again to
// store what was accepted. A slow server therefore never holds up other users of the state.
net::awaitable<void> report_once(const AnalyticsConfig& config, async::Clock& clock) {
    bool enabled = false;
    std::string id;
    bool install_reported = false;
    std::uint64_t last_active_day = 0;
    {
        auto locked = co_await config.store.lock();
        enabled = enabled_by_preferences(locked->preferences.values);
        // The id is made only when reporting is allowed, so an installation that opted out before
        // its first pass gets none.
        if (enabled && locked->analytics_id.empty()) {
            locked->analytics_id = Uuid::new_v4().hyphenated();
            auto persisting = config.store.persist_snapshot(*locked);
            auto persisted = co_await std::move(persisting);
            // A failed write does not stop the pass: the id stays in the state in memory, and a
            // later successful snapshot stores it.
            if (!persisted.ok()) {
                kLog.warn("persisting analytics id failed", {{"error", Error(std::move(persisted).error()).display()}});
            }
        }
        id = locked->analytics_id;
        install_reported = locked->analytics_install_reported;
        last_active_day = locked->analytics_last_active_day;
    }
    if (!enabled || id.empty()) co_return;

    bool installed_now = false;
    if (!install_reported) {
        auto sending = send_event(config, "app_installed", id);
        installed_now = co_await std::move(sending);
    }
    // Read once, so an event sent across midnight is marked with the day on which its pass looked
    // at the clock.
    const std::uint64_t today = day_number(clock.system_now());
    bool active_now = false;
    if (today != last_active_day) {
        auto sending = send_event(config, "app_active", id);
        active_now = co_await std::move(sending);
    }
    // Nothing was accepted, so the markers stay as they are and the next pass tries the same
    // events again.
    if (!installed_now && !active_now) co_return;

    // The state may have changed during the sends, so it is locked afresh and only the two markers
    // are touched.
    auto locked = co_await config.store.lock();
    // The `or` keeps an earlier report: when only app_active was due, installed_now is false
    // although the installation was reported long ago.
    locked->analytics_install_reported = install_reported || installed_now;
    if (active_now) locked->analytics_last_active_day = today;
    auto persisting = config.store.persist_snapshot(*locked);
    auto persisted = co_await std::move(persisting);
    if (!persisted.ok()) {
        kLog.warn("persisting analytics markers failed", {{"error", Error(std::move(persisted).error()).display()}});
    }
}

net::awaitable<void> run(AnalyticsConfig config, async::ShutdownToken shutdown, AnalyticsSchedule schedule) {
    if (config.switched_off) co_return;
    // The schedule lives in this coroutine, but the clock it points to belongs to the caller and
    // must outlive the task.
    async::Clock& clock = *schedule.clock;
    auto first = wait_or_stop(clock, schedule.first_delay, shutdown);
    const bool waited = co_await std::move(first);
    if (!waited) co_return;
    while (true) {
        auto pass = report_once(config, clock);
        co_await std::move(pass);
        // The interval counts from the end of a pass, so passes lie `interval` plus the length of
        // a pass apart.
        auto next = wait_or_stop(clock, schedule.interval, shutdown);
        const bool waited_again = co_await std::move(next);
        if (!waited_again) co_return;
    }
}

}  // namespace quorvale::agent::analytics
