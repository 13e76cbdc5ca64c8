// device_meta.cpp: the device metadata task: one attempt per trigger, sent only on a change.
#include "device_meta/device_meta.hpp"

#include <fstream>
#include <utility>

#include <boost/json/object.hpp>

#include "async/wait_any.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace quorvale::agent::device_meta {

namespace {

// Runs one long-lived coroutine that reports a few device facts to the cloud and then sleeps until
// something may have changed them. The loop alternates between a wait, which sorts hub envelopes
// into triggers and noise, and an attempt, which gathers the facts, compares them with the last
// settled report and sends them if they differ. The two share the remembered report and a retry
// flag, both touched by that one coroutine, so they need no lock. The download folder comes from
// the engine's configuration first and from a caller-supplied lookup second.
constexpr log::Logger kLog("quorvale_agent::device_meta");

// The value of one `XDG_..._DIR="..."` line of user-dirs.dirs, with a leading $HOME expanded;
// nothing for a malformed line or one that names the home folder itself (the folder is unset).
std::optional<std::string> xdg_user_dir_value(std::string_view line, std::string_view home) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view value = text::trim_white_space(line.substr(eq + 1));
    // The size check comes first because a lone quote is both front and back, and the `size() - 2`
    // below would wrap around.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::string out;
    if (value.rfind("$HOME", 0) == 0) {
        // Without a home, "$HOME/Downloads" would turn into "/Downloads", a different folder.
        if (home.empty()) return std::nullopt;
        out = std::string(home) + std::string(value.substr(5));
    } else if (!value.empty() && value.front() == '/') {
        out = std::string(value);
    } else {
        return std::nullopt;
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    // Both sides lose their trailing slashes before the comparison: with home "/home/u/", the
    // value "$HOME/" becomes "/home/u" and is rejected, while "$HOME/Files/" yields
    // "/home/u/Files". A lone "/" is kept.
    std::string home_text(home);
    while (home_text.size() > 1 && home_text.back() == '/') home_text.pop_back();
    if (out == home_text) return std::nullopt;
    return out;
}

std::optional<std::string> engine_default_save_dir(const event_hub::EventHub& hub) {
    // The guard lives until the returned text has been built, so the configuration cannot change
    // under the lookup.
    auto guard = hub.lock();
    const auto& values = guard.tables().daemon().config.values;
    const auto found = values.find("default_save_dir");
    if (found == values.end()) return std::nullopt;
    return found->second;
}

// Whether an envelope may change the facts: the engine's configuration, a new snapshot, the
// link coming up, a sign-in or sign-out.
bool may_change_device_facts(const protocol::EventFrame& frame) {
    const auto* agent_event = std::get_if<protocol::AgentEvent>(&frame.event.event);
    // An engine event can arrive bare or wrapped in an agent event; both forms end up in this
    // pointer and share the check at the end.
    const protocol::DaemonEvent* daemon_event = std::get_if<protocol::DaemonEvent>(&frame.event.event);
    if (agent_event != nullptr) {
        using K = protocol::AgentEventKind;
        switch (agent_event->kind()) {
            case K::daemon: daemon_event = agent_event->get_if<K::daemon>(); break;
            case K::daemon_snapshot_replaced: return true;
            // The payload is the new link state, so losing the link is no trigger.
            case K::daemon_connection_changed: return *agent_event->get_if<K::daemon_connection_changed>();
            case K::session_changed: return true;
            default: return false;
        }
    }
    return daemon_event != nullptr && std::holds_alternative<protocol::DaemonConfigSnapshot>(daemon_event->payload);
}

// Adapts the real client to the task's interface. A success carries no data: the answer's content
// is dropped and errors pass through unchanged.
class DeviceMetaClientPort final : public DeviceMetaCloud {
public:
    explicit DeviceMetaClientPort(cloud::CloudApiClient client) : client_(std::move(client)) {}
    net::awaitable<std::optional<std::string>> current_account_id() override { return client_.current_account_id(); }
    net::awaitable<Result<void, cloud::CloudError>> patch_current(json::value body) override {
        auto answer = co_await client_.request("PATCH", "/api/v1/devices/current", std::move(body));
        if (!answer.ok()) co_return Err(std::move(answer).error());
        co_return Result<void, cloud::CloudError>{};
    }

private:
    cloud::CloudApiClient client_;
};

struct DeviceMetaTask {
    DeviceMetaContext context;
    async::Clock& clock;
    // The last report accepted, or answered with 404. While empty, the next attempt with an
    // account sends whatever the facts are.
    std::optional<DeviceMetaReport> last;
    bool retry = false;

    net::awaitable<void> attempt() {
        // Cleared first so that a retry stays due only if this very attempt fails.
        retry = false;
        auto account = co_await context.cloud->current_account_id();
        if (!account) {
            // Forgetting the report on sign-out makes the next sign-in send again, even for the
            // same account with the same facts.
            last.reset();
            co_return;
        }
        // The engine's value is copied out and the hub's lock released before `user_dir` runs, so
        // a slow folder lookup does not hold up the hub.
        DeviceMetaReport report{.account_id = std::move(*account),
                                .default_save_dir = default_save_dir(engine_default_save_dir(context.hub), context.user_dir),
                                .app_version = std::string(program::kAgentVersion),
                                .path_style = "posix"};
        // The account id takes part in the comparison, so switching accounts sends even when
        // folder and version are unchanged.
        if (last && *last == report) co_return;
        auto sent = co_await context.cloud->patch_current(report_body(report));
        if (sent.ok()) {
            last = std::move(report);
        } else if (sent.error().status == 404) {
            // A missing endpoint counts as settled: the report is remembered and no retry is set,
            // so the next request waits for a changed fact or account.
            kLog.debug("VodaVuroz has no PATCH /devices/current; skipping device metadata");
            last = std::move(report);
        } else {
            kLog.warn("device metadata report failed; will retry", {{"error", sent.error().display()}});
            retry = true;
        }
    }

    enum class Cause { shutdown, trigger, retry };

    // Envelopes that are no trigger are read and dropped while the wait goes on; the retry time
    // counts from the start of the wait.
    net::awaitable<Cause> wait_for_cause(event_hub::EventReceiver& receiver, bool& hub_open) {
        // Fixed once per wait, so noise cannot postpone a retry: after a failure at 0 s, unrelated
        // envelopes at 10 s and 20 s still leave it due at 30 s.
        const auto retry_at = clock.now() + kRetryDelay;
        for (;;) {
            if (context.shutdown.is_cancelled()) co_return Cause::shutdown;
            // Drains the queue before sleeping. A trigger found here wins over a retry that is
            // also due.
            while (hub_open) {
                auto next = receiver.try_recv();
                if (next.ok()) {
                    if (may_change_device_facts(*next.value())) co_return Cause::trigger;
                    continue;
                }
                // Lost envelopes may have held a trigger.
                if (next.error().kind == async::ChannelErrc::lagged) co_return Cause::trigger;
                // The flag belongs to the caller, so later waits also leave the closed receiver
                // alone; shutdown and a pending retry can still end them.
                if (next.error().kind == async::ChannelErrc::closed) hub_open = false;
                break;
            }
            if (retry && clock.now() >= retry_at) co_return Cause::retry;
            // The result of each wait is discarded because the loop checks shutdown, queue and
            // retry time again after waking.
            if (hub_open && retry) {
                (void)co_await async::wait_any_until(clock, retry_at, context.shutdown.cancelled_source(),
                                                     receiver.readable_source());
            } else if (hub_open) {
                (void)co_await async::wait_any(context.shutdown.cancelled_source(), receiver.readable_source());
            } else if (retry) {
                (void)co_await async::wait_any_until(clock, retry_at, context.shutdown.cancelled_source());
            } else {
                co_await context.shutdown.cancelled();
            }
        }
    }
};

}  // namespace

json::value report_body(const DeviceMetaReport& report) {
    json::object body;
    // An unknown folder is sent as an explicit null, so the member is present in every body.
    body["defaultSaveDir"] = report.default_save_dir ? json::value(*report.default_save_dir) : json::value(nullptr);
    body["pathStyle"] = report.path_style;
    body["appVersion"] = report.app_version;
    return body;
}

std::optional<std::string> user_download_dir(const Environment& env) {
    std::string home = env.get("HOME").value_or("");
    if (home.empty()) home = env.passwd_home().value_or("");
    std::string config_home = env.get("XDG_CONFIG_HOME").value_or("");
    // An empty or relative XDG_CONFIG_HOME is ignored in favour of the home's ".config".
    if (config_home.empty() || config_home.front() != '/') config_home = home.empty() ? std::string() : home + "/.config";
    if (!config_home.empty()) {
        // A file that cannot be opened skips the loop and leads to the "Downloads" fallback.
        std::ifstream in(config_home + "/user-dirs.dirs");
        std::string line;
        while (in && std::getline(in, line)) {
            std::string_view view = text::trim_white_space(line);
            if (view.rfind("XDG_DOWNLOAD_DIR", 0) != 0) continue;
            // A rejected line does not end the search; the first usable one wins.
            if (auto value = xdg_user_dir_value(view, home)) return text::to_valid_utf8(*value);
        }
    }
    if (home.empty()) return std::nullopt;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return text::to_valid_utf8(home + "/Downloads");
}

std::optional<std::string> default_save_dir(std::optional<std::string> engine_value,
                                            const std::function<std::optional<std::string>()>& user_dir) {
    if (engine_value) {
        const std::string_view trimmed = text::trim_white_space(*engine_value);
        // A value of white space alone counts as unset and falls through to the user's folder.
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // Calling an empty `std::function` would throw.
    if (!user_dir) return std::nullopt;
    return user_dir();
}

std::shared_ptr<DeviceMetaCloud> cloud_port(cloud::CloudApiClient client) {
    return std::make_shared<DeviceMetaClientPort>(std::move(client));
}

net::awaitable<void> run(DeviceMetaContext context) {
    async::Clock& clock = context.clock != nullptr ? *context.clock : async::system_clock();
    DeviceMetaTask task{.context = std::move(context), .clock = clock, .last = std::nullopt, .retry = false};
    // Subscribed before the first attempt, so that a change made while it runs is queued for the
    // first wait.
    auto receiver = task.context.hub.subscribe();
    bool hub_open = true;
    co_await task.attempt();
    for (;;) {
        const auto cause = co_await task.wait_for_cause(receiver, hub_open);
        if (cause == DeviceMetaTask::Cause::shutdown) co_return;
        if (cause == DeviceMetaTask::Cause::trigger) {
            // A trigger: let a burst of related events settle before looking at the facts.
            const auto deadline = task.clock.now() + kTriggerDelay;
            // Only shutdown, at index 0, cuts the delay short. Envelopes arriving meanwhile stay
            // queued and may cause another attempt, which sends nothing if the facts match.
            const auto first = co_await async::wait_any_until(task.clock, deadline, task.context.shutdown.cancelled_source());
            if (first == 0) {
                co_return;
            }
        }
        // Retries skip the delay above, so shutdown is checked here for both paths before the
        // cloud is contacted.
        if (task.context.shutdown.is_cancelled()) co_return;
        co_await task.attempt();
    }
}

}  // namespace quorvale::agent::device_meta
