// link_refresh_bench.cpp: agent.link.refresh between two server agents on this machine that paired
// as two users would, beside system.ping on the same /rpc session: each iteration times one of
// each, so both see the same machine. The refresh asks the linked device over HTTP; the ping
// never leaves the agent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "agent_dirs.hpp"

namespace {

namespace json = boost::json;
using namespace quorvale::e2e;
using quorvale::agent::gateway::testing::WsTestClient;
using SteadyClock = std::chrono::steady_clock;

// Starts two agents, pairs them over their /rpc sessions, then times a refresh and a ping back to
// back on the desk's session. Each RefreshAgent owns its process and its WebSocket client, and a
// null client is how a failed start is reported. Pairing has to succeed before anything is
// measured, since the refresh needs a linked device to ask. The samples end up as medians, a ratio
// and a label that says whether the aim was met.
constexpr const char* kRefreshKey = "link-refresh-bench-1234";

// Depth-first search for the first member with this key, at any level. A member's contents are
// searched before its later siblings: in {"a":{"code":1},"code":2}, looking for "code" finds 1.
// The pointer leads into `value` and is good only while that lives; null means not found.
const json::value* refresh_find(const json::value& value, std::string_view key) {
    if (value.is_object()) {
        for (const auto& member : value.as_object()) {
            if (member.key() == key) return &member.value();
            if (const auto* found = refresh_find(member.value(), key)) return found;
        }
    } else if (value.is_array()) {
        for (const auto& element : value.as_array()) {
            if (const auto* found = refresh_find(element, key)) return found;
        }
    }
    return nullptr;
}

// A missing key, a value that is not a string and an empty string all give an empty text, which
// pair() treats as failure.
std::string refresh_text(const json::value& value, std::string_view key) {
    const auto* found = refresh_find(value, key);
    return found != nullptr && found->is_string() ? std::string(found->as_string()) : std::string();
}

// One server agent whose link advertises its loopback address, multicast off.
struct RefreshAgent {
    // Members are destroyed in reverse, so the client goes first, then the process, then its
    // directories.
    AgentDirs dirs;
    std::unique_ptr<ServerProcess> process;
    std::unique_ptr<WsTestClient> client;
    // call() raises this before use, so its first request carries id 11.
    std::int64_t next_id = 10;

    // Each early return leaves `client` null, which the benchmark checks before pairing.
    RefreshAgent() {
        process = std::make_unique<ServerProcess>(dirs, std::map<std::string, std::string>{
                                                            {"QUORVALE_TOKEN", kRefreshKey},
                                                            {"QUORVALE_LINK_ADVERTISE_ADDR", "127.0.0.1"},
                                                            {"QUORVALE_MDNS", "0"},
                                                            {"QUORVALE_LOG_LEVEL", "info"}});
        if (process->port == 0 || !process->process->wait_for_stderr("device link ready", std::chrono::seconds(20))) return;
        const auto served_by = SteadyClock::now() + std::chrono::seconds(20);
        // Any status other than 404 ends the wait, as does the deadline.
        while (process->call("GET", "/api/v1/link/discovered", {{"x-quorvale-token", kRefreshKey}}).status == 404 &&
               SteadyClock::now() < served_by) {
        }
        client = std::make_unique<WsTestClient>(process->port, bearer(kRefreshKey));
        if (!client->upgraded()) {
            // Turns a refused upgrade into the same null client as a failed start.
            client.reset();
            return;
        }
        client->read_step = std::chrono::seconds(60);
        client->hello();
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(process->port); }
    json::value call(std::string_view method, json::value params = nullptr) { return client->call(++next_id, method, std::move(params)); }
};

// Pairs `desk` with `laptop` as the users would: the laptop shows a code, the desk types it, the
// laptop approves the request, the desk finishes. An empty text when paired, else what failed.
std::string pair(RefreshAgent& desk, RefreshAgent& laptop) {
    const json::value shown = laptop.call("agent.link.pairingCode");
    const std::string code = refresh_text(shown, "code");
    if (code.empty()) return "no pairing code: " + json::serialize(shown);
    const json::value begun = desk.call("agent.link.pairBegin", json::object{{"address", laptop.address()}, {"code", code}});
    // Ties pairFinish below to this attempt.
    const std::string token = refresh_text(begun, "token");
    if (token.empty()) return "the pairing did not begin: " + json::serialize(begun);
    // Null means no request has been seen yet; the id is kept as a JSON value so it goes back to
    // the laptop with its type unchanged.
    json::value session;
    const auto asked_by = SteadyClock::now() + std::chrono::seconds(20);
    while (session.is_null() && SteadyClock::now() < asked_by) {
        // The reply is not used. The call gives the laptop's client a chance to read its socket,
        // and the notifications it has gathered are searched next.
        laptop.call("system.ping");
        for (const auto& message : laptop.client->notifications) {
            // Matched against the whole serialized message, so it does not matter which member
            // holds the name. If several messages match, the last session id wins.
            if (json::serialize(message).find("linkPairingRequestsChanged") == std::string::npos) continue;
            if (const auto* found = refresh_find(message, "sessionId")) session = *found;
        }
    }
    if (session.is_null()) return "the laptop was never asked";
    (void)laptop.call("agent.link.approve", json::object{{"sessionId", session}, {"accept", true}});
    const json::value finished = desk.call("agent.link.pairFinish", json::object{{"token", token}, {"accept", true}});
    const auto* paired = refresh_find(finished, "paired");
    // Only the JSON boolean true counts as paired; a missing member, a string or a number is
    // reported as a failure.
    if (paired == nullptr || *paired != json::value(true)) return "the pairing did not finish: " + json::serialize(finished);
    return {};
}

// Takes a copy, so sorting leaves the caller's samples in order. An even count gives the upper of
// the two middle values: {1, 2, 3, 10} gives 3. No samples give 0.
double median_of(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_LinkRefreshBesidePing(benchmark::State& state) {
    RefreshAgent desk;
    RefreshAgent laptop;
    if (!desk.client || !laptop.client) {
        state.SkipWithError("an agent did not start its device link");
        return;
    }
    if (const std::string failed = pair(desk, laptop); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    // The first refresh brings the device's figures in; it is not timed.
    (void)desk.call("agent.link.refresh");
    std::vector<double> refreshes;
    std::vector<double> pings;
    for (auto _ : state) {
        const auto began = SteadyClock::now();
        const json::value refreshed = desk.call("agent.link.refresh");
        // Ends the refresh and starts the ping, so the two intervals meet with nothing between
        // them.
        const auto refreshed_at = SteadyClock::now();
        const json::value pinged = desk.call("system.ping");
        const auto pinged_at = SteadyClock::now();
        // A JSON-RPC reply carries "result" only on success; an error reply has "error" instead.
        if (!refreshed.is_object() || !refreshed.as_object().contains("result") || !pinged.as_object().contains("result")) {
            state.SkipWithError(("a call failed: " + json::serialize(refreshed)).c_str());
            break;
        }
        refreshes.push_back(std::chrono::duration<double, std::milli>(refreshed_at - began).count());
        pings.push_back(std::chrono::duration<double, std::milli>(pinged_at - refreshed_at).count());
        // Only the refresh counts as iteration time; the ping is reported through the counters and
        // the label. The library averages these times, while the counters hold medians, so one
        // slow refresh moves the first far more than the second.
        state.SetIterationTime(std::chrono::duration<double>(refreshed_at - began).count());
    }
    const double refresh = median_of(refreshes);
    const double ping = median_of(pings);
    state.counters["refresh_ms"] = refresh;
    state.counters["ping_ms"] = ping;
    // The ping median is 0 when the loop stopped before its first sample, so the division is
    // guarded here and in the label.
    state.counters["refresh_to_ping"] = ping > 0 ? refresh / ping : 0;
    char label[120];
    // The aim is tested by multiplying: a refresh of 6 ms against a ping of 2.5 ms prints 2.4x and
    // is met, as 6 <= 7.5. With no samples it reads "missed".
    std::snprintf(label, sizeof label, "refresh %.3f ms, ping %.3f ms: %.1fx (aim <= 3: %s)", refresh, ping,
                  ping > 0 ? refresh / ping : 0.0, ping > 0 && refresh <= 3 * ping ? "met" : "missed");
    state.SetLabel(label);
}

// The fixed count gives the medians 200 samples and spares the library trial runs to choose a
// count, each of which would start and pair two agents again.
BENCHMARK(BM_LinkRefreshBesidePing)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
