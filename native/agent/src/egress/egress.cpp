// egress.cpp: turning the engine's answer into the routes and network of a fetch, and the
// per-service client cell.
#include "egress/egress.hpp"

#include "daemon_client/engine_calls.hpp"
#include "egress/log_target.hpp"

namespace quorvale::agent::egress {

namespace net = boost::asio;

namespace {

// Asks the engine how a URL should be fetched and turns the reply into an ordered list of routes
// and a network choice, from which an HTTP client is built or reused. When no planner exists or
// the engine fails, the fetch falls back to the original URL on the system default network instead
// of failing. Clients are kept in a cell with one slot, guarded by the cell's lock.
class DaemonPlanner final : public EgressPlanner {
public:
    explicit DaemonPlanner(std::shared_ptr<daemon_client::EngineClient> daemon) : daemon_(std::move(daemon)) {}
    net::awaitable<Result<protocol::EgressPlanDto, std::string>> plan(EgressRequest request) override {
        co_return co_await daemon_client::egress_plan(*daemon_, std::move(request.url), request.verified_payload);
    }

private:
    std::shared_ptr<daemon_client::EngineClient> daemon_;
};

}  // namespace

std::shared_ptr<EgressPlanner> daemon_planner(std::shared_ptr<daemon_client::EngineClient> daemon) {
    return std::make_shared<DaemonPlanner>(std::move(daemon));
}

// Wraps a function rather than a planner, so the planner is looked up anew for each plan.
EgressPlanSource make_plan_source(std::function<std::shared_ptr<EgressPlanner>()> yield) {
    return std::make_shared<const std::function<std::shared_ptr<EgressPlanner>()>>(std::move(yield));
}

EgressPlan system_default_plan(std::string url) {
    EgressPlan plan;
    plan.routes.push_back(EgressRoute{.url = std::move(url)});
    return plan;
}

net::awaitable<EgressPlan> resolve_plan(EgressPlanSource source, std::string url, bool verified_payload) {
    // A null source, an empty function and a null planner all lead to the default plan.
    std::shared_ptr<EgressPlanner> planner = source && *source ? (*source)() : nullptr;
    if (!planner) co_return system_default_plan(std::move(url));
    // The URL is copied here because it is still needed for the comparison, the last route and the
    // fallback.
    EgressRequest request{.url = url, .verified_payload = verified_payload};
    auto answered = co_await planner->plan(std::move(request));
    if (!answered) {
        kLog.warn("egress plan unavailable; using the system default network", {{"error", answered.error()}});
        co_return system_default_plan(std::move(url));
    }
    const protocol::EgressPlanDto& dto = *answered;
    EgressPlan plan;
    plan.routes.reserve(2);
    // A rewrite counts only when a plugin is named and the URL really differs; otherwise the
    // reply's headers are left out too.
    if (dto.plugin && dto.url != url) {
        // The map keeps the names in ascending byte order.
        http_client::HeaderList headers(dto.headers.begin(), dto.headers.end());
        plan.routes.push_back(EgressRoute{.url = dto.url, .headers = std::move(headers), .plugin = dto.plugin});
    }
    // The original URL is always the last route, behind any rewritten one, and carries no plugin
    // or extra headers.
    plan.routes.push_back(EgressRoute{.url = std::move(url)});
    // An answer without a proxy means an explicit direct connection, which is not the same as the
    // system default.
    plan.network = dto.proxy ? EgressNetwork::proxy(dto.proxy->url, dto.proxy->no_proxy) : EgressNetwork::direct();
    if (plan.routes.front().plugin) kLog.info("host download rewritten by plugin", {{"plugin", *plan.routes.front().plugin}});
    co_return plan;
}

net::awaitable<Result<http_client::HttpClient, http_client::HttpClientError>> client_for_plan(EgressClientCell& cell,
                                                                                              EgressNetwork network) {
    // Held across the build, so a caller asking for the network being built waits and shares it.
    auto guard = co_await cell.lock_.lock();
    // Only the latest network is remembered: asking for A, then B, then A builds three clients.
    if (cell.slot_ && cell.slot_->first == network) co_return cell.slot_->second;
    // Captures its own copy, as the build runs elsewhere and network is moved into the slot later.
    auto adjust = [network](http_client::ClientBuilder& builder) {
        switch (network.kind) {
            case EgressNetwork::Kind::system_default:
                break;
            case EgressNetwork::Kind::direct:
                builder.without_proxy();
                break;
            case EgressNetwork::Kind::proxy:
                builder.with_proxy(network.url, network.no_proxy);
                break;
        }
    };
    auto built = co_await http_client::build_on_blocking_pool(cell.factory_, std::move(adjust));
    // A failed build leaves the slot as it was, so an earlier client stays usable and the next
    // call tries again.
    if (!built) co_return Err(std::move(built).error());
    cell.slot_.emplace(std::move(network), built.value());
    co_return std::move(built).value();
}

}  // namespace quorvale::agent::egress
