// analytics.hpp: the two usage events, "app_installed" once per installation and "app_active"
// at most once per UTC day, sent by one background task unless the environment or a preference
// switches them off. What was already reported is kept in the agent state, so a restart sends
// only what is missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/clock.hpp"
#include "async/shutdown_token.hpp"
#include "base/environment.hpp"
#include "http_client/factories.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::analytics {

namespace net = boost::asio;

inline constexpr std::string_view kDefaultEndpoint =
    "https://ingest.quorvale.app/api/vorn.v1.AnalyticsIngestService/TrackEvents";
// A public ingest key: it only lets a client post events.
inline constexpr std::string_view kDefaultAppKey = "Qm7-tVbw2pLk-Hx9dRz";

struct AnalyticsConfig {
    std::string endpoint;
    std::string app_key;
    // QUORVALE_ANALYTICS said "0", "false" or "off": nothing is ever sent in this run.
    bool switched_off = false;
    state::AgentStateStore store;
    http_client::SharedHttpClient http;

    // The endpoint and key from QUORVALE_ANALYTICS_ENDPOINT and QUORVALE_ANALYTICS_APP_KEY when
    // they are valid UTF-8 and not blank (used as given, untrimmed), else the built-in ones.
    static AnalyticsConfig from_env(state::AgentStateStore store, const Environment& env = process_environment());
};

// When the task reports: the first pass after `first_delay`, then every `interval`.
struct AnalyticsSchedule {
    std::chrono::milliseconds first_delay{10'000};
    std::chrono::milliseconds interval{3'600'000};
    async::Clock* clock = &async::system_clock();
};

// The schedule of this build: builds with test hooks take shorter delays from the environment.
AnalyticsSchedule analytics_schedule(const Environment& env);

// Whether QUORVALE_ANALYTICS turns analytics off: exactly "0", "false" or "off".
bool switched_off_by(const Environment& env);

// Whether a reporting pass may send: "analytics_enabled" decides when present, else
// "general.analytics_enabled"; only the JSON boolean false turns it off.
bool enabled_by_preferences(const std::map<std::string, boost::json::value>& values);

// The UTC day number of a wall-clock time (0 before 1970).
std::uint64_t day_number(std::chrono::system_clock::time_point now);

// What an event says of the program and the machine: the build's version and the processor
// architecture ("x86_64", "aarch64").
struct SystemProps {
    std::string app_version;
    std::string os_version;

    // This build's version and this machine's architecture.
    static const SystemProps& of_this_program();
};

// The compact body of one event: {"events":[{sessionId, eventName, systemProps, props}]}.
std::string event_body(std::string_view event_name, std::string_view session_id,
                       const SystemProps& system = SystemProps::of_this_program());

// One POST; true when the ingest service answered 2xx. Never fails otherwise than false.
net::awaitable<bool> send_event(const AnalyticsConfig& config, std::string_view event_name, std::string_view session_id);

// One reporting pass over the agent state.
net::awaitable<void> report_once(const AnalyticsConfig& config, async::Clock& clock);

// Ends at once when switched off, else when the token is cancelled (noticed in the waits).
net::awaitable<void> run(AnalyticsConfig config, async::ShutdownToken shutdown, AnalyticsSchedule schedule = {});

}  // namespace quorvale::agent::analytics
