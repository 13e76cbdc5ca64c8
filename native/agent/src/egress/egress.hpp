// egress.hpp: how the agent reaches the network for its own downloads. The engine plans each
// address (a proxy or none, and a plugin's rewritten address tried first); when it cannot, the
// address is fetched over the system default network. Each service keeps one client cell that
// holds the client of the last network it asked for.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/mutex.hpp"
#include "base/result.hpp"
#include "daemon_client/engine_client.hpp"
#include "http_client/factories.hpp"
#include "protocol/egress.hpp"

namespace quorvale::agent::egress {

struct EgressRequest {
    std::string url;
    // True when the payload is checked after it arrives (digest or signature).
    bool verified_payload = false;
};

// Answers how one address is reached. Shared; called from any task.
class EgressPlanner {
public:
    virtual ~EgressPlanner() = default;
    // The plan, or the planner's error text.
    virtual boost::asio::awaitable<Result<protocol::EgressPlanDto, std::string>> plan(EgressRequest request) = 0;
};

// The planner of the engine link ("daemon.egress.plan").
std::shared_ptr<EgressPlanner> daemon_planner(std::shared_ptr<daemon_client::EngineClient> daemon);

// Yields the planner to ask, or null when none is available. Thread-safe.
using EgressPlanSource = std::shared_ptr<const std::function<std::shared_ptr<EgressPlanner>()>>;
EgressPlanSource make_plan_source(std::function<std::shared_ptr<EgressPlanner>()> yield);

struct EgressRoute {
    std::string url;
    http_client::HeaderList headers;  // for this route only, in ascending byte order of the names
    std::optional<std::string> plugin;  // the plugin that rewrote the address

    bool operator==(const EgressRoute&) const = default;
};

struct EgressNetwork {
    enum class Kind { system_default, direct, proxy };
    Kind kind = Kind::system_default;
    std::string url;       // proxy only
    std::string no_proxy;  // proxy only; empty: every host goes through the proxy

    static EgressNetwork system_default() { return {}; }
    static EgressNetwork direct() { return {.kind = Kind::direct}; }
    static EgressNetwork proxy(std::string url, std::string no_proxy) {
        return {.kind = Kind::proxy, .url = std::move(url), .no_proxy = std::move(no_proxy)};
    }
    bool operator==(const EgressNetwork&) const = default;
};

struct EgressPlan {
    std::vector<EgressRoute> routes;  // one or two, tried in this order
    EgressNetwork network;            // for every route
};

// The plan of `url`; never fails: without a planner, or when it fails, the system default plan.
boost::asio::awaitable<EgressPlan> resolve_plan(EgressPlanSource source, std::string url, bool verified_payload);

// The address itself over the system default network.
EgressPlan system_default_plan(std::string url);

// One service's client: the client of the last network asked for, built from the service's factory.
class EgressClientCell {
public:
    explicit EgressClientCell(http_client::HttpClientFactory factory) : factory_(std::move(factory)) {}
    const http_client::HttpClientFactory& factory() const noexcept { return factory_; }

private:
    friend boost::asio::awaitable<Result<http_client::HttpClient, http_client::HttpClientError>> client_for_plan(
        EgressClientCell& cell, EgressNetwork network);
    http_client::HttpClientFactory factory_;
    async::AsyncMutex lock_;
    std::optional<std::pair<EgressNetwork, http_client::HttpClient>> slot_;  // under lock_
};

// The cell's client for `network`, built (on the blocking pool) when the cell holds another
// network or none. Callers of one cell are served one at a time; a failed build keeps the old client.
boost::asio::awaitable<Result<http_client::HttpClient, http_client::HttpClientError>> client_for_plan(
    EgressClientCell& cell, EgressNetwork network);

}  // namespace quorvale::agent::egress
