// cloud_client.cpp: creating the cloud client and spawning its tasks.
// Without a signed-in account there is nothing to synchronise: the tasks wait for the shutdown.
#include "cloud/cloud_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/text.hpp"
#include "cloud/endpoint.hpp"
#include "cloud/gateway_services.hpp"
#include "cloud/log_target.hpp"

namespace quorvale::agent::cloud {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

bool blank(std::string_view text) {
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    }
    return true;
}

net::awaitable<void> wait_for_shutdown(async::ShutdownToken shutdown) { co_await shutdown.cancelled(); }

// A stored endpoint override is never applied: the endpoint is fixed for the life of the
// process. One that would not even pass the check is worth a warning, since someone set it.
net::awaitable<void> report_endpoint_override(const state::AgentStateStore& store) {
    std::optional<std::string> stored;
    {
        auto locked = co_await store.lock();
        stored = locked->cloud_base_url_override;
    }
    if (!stored) co_return;
    if (auto checked = endpoint::validate(*stored); !checked) {
        kLog.warn("ignoring invalid VodaVuroz endpoint override", {{"base_url", *stored}, {"error", checked.error().message}});
    }
}

}  // namespace

std::string base_url(const Environment& env) {
    if (auto value = env.get("VODAVUROZ_BASE_URL"); value && text::is_valid_utf8(*value) && !blank(*value)) return *value;
    return std::string(kBuiltInBaseUrl);
}

net::awaitable<Result<CloudServices, CloudError>> create(CloudInputs inputs) {
    auto checked = endpoint::validate(inputs.base_url);
    if (!checked.ok()) co_return Err(std::move(checked).error());
    auto executor = co_await net::this_coro::executor;
    CloudServices out;
    out.client = std::make_shared<CloudApiClient>(CloudSettings{.base_url = endpoint::parse(inputs.base_url),
                                                                .store = inputs.store,
                                                                .hub = inputs.hub,
                                                                .request_factory = http_client::cloud_request_factory(),
                                                                .stream_factory = http_client::cloud_stream_factory(),
                                                                .now_ms = {}});
    co_await report_endpoint_override(inputs.store);
    out.gateway_auth = make_gateway_auth(*out.client);
    out.gateway_api = make_gateway_api(*out.client, DeviceWakeups{.remote_reconnect = inputs.remote_reconnect,
                                                                  .sync_change = inputs.sync_change});
    out.cloud_sync = inputs.spawn_sync ? inputs.spawn_sync(*out.client) : async::spawn(executor, wait_for_shutdown(inputs.shutdown));
    co_return out;
}

}  // namespace quorvale::agent::cloud
