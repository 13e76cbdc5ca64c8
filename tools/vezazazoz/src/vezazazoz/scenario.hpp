// scenario.hpp: the switches that make the stand-in daemon misbehave on purpose, for tests.
// Read once from the JSON file that QUORVALE_DAEMON_SCENARIO names; an unknown member is an error.
//
// A switch is true (every time), false (never) or a count n (the first n times). Members:
//   "refuseUpgrade"      switch   answer the WebSocket upgrade with HTTP 401
//   "challengeNotFound"  switch   answer "system.auth.challenge" with JSON-RPC -32601
//   "wrongServerProof"   switch   send a server proof made with another key
//   "protocolVersion"    integer  the protocol version the hello reports (17 by default)
//   "dropLink"           switch   drop a link without a close frame "dropLinkAfterMs" after its hello
//   "dropLinkAfterMs"    integer  500 by default
//   "skipSequence"       switch   an event skips one sequence number
//   "changeEpoch"        switch   an event starts a new epoch
//   "stallCursors"       switch   a table page hands back the cursor it was asked for
//   "quotedCursors"      switch   a table page's next cursor carries a quote after its first letter,
//                                 which the page's text writes escaped
//   "answerDelayMs"      integer  answers wait this long ("delayMethods" lists which; all when absent);
//                                 later answers do not wait for a delayed one, so answers arrive out of order
//   "neverAnswer"        list     methods that are never answered
//   "failMethods"        list     methods answered with an internal error "scripted failure of <method>"
//   "exitAtOnce"         true or an exit status: the process exits before it takes its lease
//   "transferMs"         integer  how long a simulated transfer takes (3000 by default)
//   "retryableHelloRefusal"          switch  refuse the hello as a daemon still starting (unavailable, retryable)
//   "binaryFrameAfterCall"          switch  send a binary frame right after answering a "daemon." call
//   "foreignNotificationAfterCall"  switch  send a notification of another method than "service.event" after it
//   "stopReadingAfterCall"          switch  after answering a "daemon." call read nothing more and send no
//                                           events, so calls and pings go unanswered while the socket stays open
//   "seedTasks"          integer  paused tasks the engine holds from its start (for table-load measurements)
//   "stallsPerTick"      integer  each tick reports every running transfer as paused and running again this many
//                                 times (a transfer that keeps stalling), to drive what follows the active count
//   "progressRounds"     integer  each tick reports every running transfer's progress this many times (1 to
//                                 1000; 1 by default), to load what carries progress to clients beyond one
//                                 report per tick; a tick's reports are sent at once, so keep rounds times
//                                 running transfers within "eventCapacity" or the link lags and drops.
//                                 A task's rounds leave microseconds apart, so a client that keeps only a
//                                 task's latest report sees one of them: a rate is offered by "tickMs"
//   "tickMs"             integer  how often transfers move on and report (1 to 60000; 250 by default). Ticks
//                                 keep a fixed cadence from the daemon's start (a slow tick does not push back
//                                 the later ones; one that overran a whole interval starts it again from its
//                                 end), so N reports a second of each transfer are "tickMs" 1000 / N, each
//                                 report a full interval after the one before
//   "transferLimit"      integer  the most transfers that run at once, whatever "max_concurrent_tasks" asks
//                                 (1 to 100000; 1024 by default), so a benchmark can run more than a user may
//   "eventCapacity"      integer  event frames held for a link that has not read them before it lags and
//                                 is dropped (1 to 4194304; 8192 by default): a tick's reports of many
//                                 transfers at once need room for all of them
//   "noPlugins"          boolean  every "daemon.plugin." method answers that plugins are unsupported
//   "gatewayExport", "linkExport"  objects offered by the legacy migration exports
//   "httpCredential"     string   a bearer credential the file service accepts from the start, so a
//                                 benchmark can fetch a file straight from the engine
//   "webhookTestError", "proxyTestError"  texts: the webhook or proxy test reports this failure
//                                 instead of success
//   "refuseSaveDir", "unavailableSaveDir"  texts: "daemon.task.create" for exactly that save
//                                 directory is refused as an invalid argument, or answered unavailable
//                                 (without making the task), so a caller's handling of each shows
//   "configConflicts"    switch   "daemon.config.patch" finds the configuration moved on by another
//                                 writer (its revision one further, no event) and refuses with conflict
//                                 carrying that revision
//   "egressPlan"         object   what "daemon.egress.plan" answers, each member optional:
//                                 "proxy" {"url", "noProxy"} sends every planned request through that proxy;
//                                 "plugin" {"id", "base", "headers"} rewrites an address to "base" followed
//                                 by its last path segment, with those headers, as that plugin would;
//                                 "error" (text) answers every plan with an unavailable error of that text
//   "cdnLease"           object   {"batchId", "samples": an array or a count of made-up samples}: the batch
//                                 "daemon.cdnReports.peek" lends until "daemon.cdnReports.ack" takes it back
//   "noticeBurst"        object   {"repeat", "queueStarted"}: a completed task sends "queueStarted"
//                                 "queue.started" notices, then its completion notice "repeat" times
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::vezazazoz {

// Switch: on every time, never, or for its first n uses. Safe to fire from any thread.
class Switch {
public:
    Switch() = default;
    static Switch always() { return Switch(kAlways); }
    static Switch times(std::uint64_t count) { return Switch(static_cast<std::int64_t>(count)); }

    Switch(const Switch& other) : remaining_(other.remaining_.load()) {}
    Switch& operator=(const Switch& other) {
        remaining_.store(other.remaining_.load());
        return *this;
    }

    // True when the behaviour applies this time; uses up one of a counted switch's turns.
    bool fire();
    // True while a later fire() could still be true.
    bool armed() const { return remaining_.load() != 0; }

private:
    static constexpr std::int64_t kAlways = -1;
    explicit Switch(std::int64_t remaining) : remaining_(remaining) {}
    std::atomic<std::int64_t> remaining_{0};
};

struct Scenario {
    Switch refuse_upgrade;
    Switch challenge_not_found;
    Switch wrong_server_proof;
    std::uint32_t protocol_version = 17;
    Switch drop_link;
    std::chrono::milliseconds drop_link_after{500};
    Switch skip_sequence;
    Switch change_epoch;
    Switch stall_cursors;
    Switch quoted_cursors;
    std::chrono::milliseconds answer_delay{0};
    std::vector<std::string> delay_methods;  // empty: every method
    std::vector<std::string> never_answer;
    std::vector<std::string> fail_methods;
    std::optional<int> exit_at_once;
    std::chrono::milliseconds transfer_time{3000};
    Switch retryable_hello_refusal;
    Switch binary_frame_after_call;
    Switch foreign_notification_after_call;
    Switch stop_reading_after_call;
    std::uint64_t seed_tasks = 0;
    std::uint32_t stalls_per_tick = 0;
    std::uint32_t progress_rounds = 1;
    std::chrono::milliseconds tick_interval{250};
    std::uint32_t transfer_limit = 1024;
    std::size_t event_capacity = 8192;
    bool no_plugins = false;
    // Send "runtimeStatsChanged" whenever a task change moves the active or pending count.
    bool report_load = false;
    std::string http_credential;
    std::optional<boost::json::value> gateway_export;
    std::optional<boost::json::value> link_export;
    std::optional<std::string> webhook_test_error;
    std::optional<std::string> proxy_test_error;
    std::optional<std::string> refuse_save_dir;
    std::optional<std::string> unavailable_save_dir;
    Switch config_conflicts;
    struct EgressPlugin {
        std::string id;
        std::string base;
        boost::json::object headers;
    };
    struct EgressScript {
        std::optional<boost::json::object> proxy;
        std::optional<EgressPlugin> plugin;
        std::optional<std::string> error;
    };
    EgressScript egress;
    std::optional<boost::json::value> cdn_lease;
    struct NoticeBurst {
        std::uint64_t repeat = 1;
        std::uint64_t queue_started = 0;
    };
    std::optional<NoticeBurst> notice_burst;

    bool delays(std::string_view method) const;
    bool never_answers(std::string_view method) const;
    bool fails(std::string_view method) const;
};

// The scenario a JSON text describes; the error names the member that cannot be read.
[[nodiscard]] Result<Scenario, Error> parse_scenario(std::string_view text);
[[nodiscard]] Result<Scenario, Error> load_scenario(const std::filesystem::path& path);

}  // namespace quorvale::vezazazoz
