// service.hpp: the rule service: the three signed documents held for the browser extension, their
// sources, the cache folder and the refresh that keeps them current.
// Nothing refreshes on a timer: a request from the extension starts a refresh when a document is
// due or the extension forces one, and at most one refresh runs at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "async/clock.hpp"
#include "async/mutex.hpp"
#include "async/watch.hpp"
#include "base/environment.hpp"
#include "protocol/record.hpp"
#include "nmh/browser_bridge.hpp"
#include "egress/egress.hpp"
#include "sniff_rules/document.hpp"

namespace quorvale::agent::sniff_rules {

using nmh::browser_bridge::SniffHave;

// Refresh times kept across starts, in seconds since the Unix epoch.
struct PersistedMeta {
    std::optional<std::uint64_t> last_attempt_unix;
    std::optional<std::uint64_t> last_fetch_unix;

    bool operator==(const PersistedMeta&) const = default;
    QUORVALE_JSON_CODEC(PersistedMeta);
    static constexpr auto json_record() {
        using R = PersistedMeta;
        return protocol::record("PersistedMeta",
                                protocol::field("lastAttemptUnix", &R::last_attempt_unix, protocol::null_if_absent),
                                protocol::field("lastFetchUnix", &R::last_fetch_unix, protocol::null_if_absent));
    }
};

struct RuleSlot {
    std::optional<RuleDocument> document;
    std::uint32_t failures = 0;
    std::optional<std::string> error;
    std::optional<async::Clock::time_point> due;  // absent: at the next opportunity
};

struct SniffRuleConfig {
    std::filesystem::path dir;
    std::vector<std::string> sources;  // base URLs ending in "/", tried in order
    RuleKeyring keyring;
    // Asked for the route of every document address; none: the system default network.
    egress::EgressPlanSource planner;
    // The rule-download client of the network last planned.
    std::shared_ptr<egress::EgressClientCell> clients;
    async::Clock* clock = &async::system_clock();
};

class SniffRuleService final : public nmh::browser_bridge::SniffRuleSource,
                               public std::enable_shared_from_this<SniffRuleService> {
public:
    static std::shared_ptr<SniffRuleService> create(SniffRuleConfig config);

    // The documents the extension lacks and the refresh status; never fails.
    boost::asio::awaitable<boost::json::object> serve_request(SniffHave have, bool force) override;

    const SniffRuleConfig& config() const noexcept { return config_; }

    // What the service holds now, for tests and the answer.
    struct Snapshot {
        std::array<RuleSlot, 3> slots;
        PersistedMeta meta;
        bool loaded = false;
        bool refreshing = false;
        bool rerun = false;
    };
    boost::asio::awaitable<Snapshot> snapshot();

    explicit SniffRuleService(SniffRuleConfig config);

private:
    friend boost::asio::awaitable<void> refresh_task(std::shared_ptr<SniffRuleService> service, bool force);
    struct Fetched;

    struct State {
        std::array<RuleSlot, 3> slots;
        PersistedMeta meta;
        std::map<std::string, std::string> etags;  // by document URL; this run of the process only
        bool loaded = false;
        bool refreshing = false;
        bool rerun = false;
    };

    boost::asio::awaitable<void> load_cache();
    boost::asio::awaitable<Fetched> fetch(RuleDocumentKind kind, std::optional<std::uint64_t> held,
                                          std::map<std::string, std::string> etags);
    boost::asio::awaitable<bool> refresh_pass(bool force);
    boost::json::object answer(const SniffHave& have) const;

    SniffRuleConfig config_;
    async::AsyncMutex lock_;
    State state_;
    async::WatchSender<std::uint64_t> done_;
};

// The service with the built-in sources and keyring and the rule-download client settings; no
// folder is created and nothing is fetched until the extension asks.
std::shared_ptr<SniffRuleService> default_sources(std::filesystem::path dir, const Environment& env,
                                                  egress::EgressPlanSource planner);

// One run over the due documents (all of them when forced), then again while forced requests
// arrived meanwhile; every outcome lands in the service's state and on disk.
boost::asio::awaitable<void> refresh_task(std::shared_ptr<SniffRuleService> service, bool force);

// Writes `name` in `dir` through a temporary file renamed over it; `Io` on failure.
boost::asio::awaitable<Result<void, SniffRuleError>> write_atomic(std::filesystem::path dir, std::string name,
                                                                 std::string bytes);

// The base URLs and keyring this program fetches and checks documents with.
struct RuleDeployment {
    std::vector<std::string> sources;
    RuleKeyring keyring;
};
RuleDeployment rule_deployment(const Environment& env);

}  // namespace quorvale::agent::sniff_rules
