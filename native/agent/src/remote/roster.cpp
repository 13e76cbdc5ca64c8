// roster.cpp: the account's devices as clients show them (to choose a dispatch target, with
// their online state), fetched from the cloud and published on the hub. The refresh the stream's
// session drives also tells clients whether the cloud connection works.
#include <utility>

#include <boost/json/object.hpp>

#include "cloud/client.hpp"
#include "protocol/agent_event.hpp"
#include "remote/event_rules.hpp"
#include "remote/log_target.hpp"
#include "remote/operations.hpp"

namespace quorvale::agent::remote {

// Fetches the account's device list, decodes it and publishes it on the hub, then turns the result
// into a connection state. decode_device_roster drops entries that do not parse and keeps the
// rest; fetch_device_roster publishes what is left, even an empty list. refresh_device_roster
// wraps the fetch and reports connected or reconnecting, but only while the session it was started
// for is still current.
std::vector<protocol::CloudDevice> decode_device_roster(const json::value& answer) {
    std::vector<protocol::CloudDevice> devices;
    if (!answer.is_object()) return devices;
    const auto& object = answer.as_object();
    const json::value* list = object.if_contains("devices");
    // "value" is tried only when "devices" is absent; a "devices" member that is not an array
    // gives an empty roster.
    if (list == nullptr) list = object.if_contains("value");
    if (list == nullptr || !list->is_array()) return devices;
    for (const json::value& item : list->as_array()) {
        auto device = protocol::CloudDevice::from_value(item);
        if (!device.ok()) {
            kLog.warn("skipping malformed cloud device", {{"error", device.error().display()}, {"item", "cloud device"}});
            continue;
        }
        cloud::clean_device_texts(device.value());
        devices.push_back(std::move(device).value());
    }
    return devices;
}

net::awaitable<Result<void, CloudError>> fetch_device_roster(ContextPtr context, std::uint64_t generation) {
    auto own = own_device_id(context);
    const std::string device_id = co_await std::move(own);
    const cloud::CloudApiClient bound = context->client.clone(generation);
    auto request = bound.request("GET", "/api/v1/devices?deviceId=" + cloud::url_encode_component(device_id));
    auto answer = co_await std::move(request);
    if (!answer.ok()) co_return Err(std::move(answer).error());
    std::vector<protocol::CloudDevice> devices = decode_device_roster(answer.value());
    // Checked after the request, since the session may have changed meanwhile, and kept in scope
    // while the roster is published.
    auto guard = co_await context->client.session_guard(generation);
    if (!guard.ok()) co_return Err(std::move(guard).error());
    context->hub.publish(protocol::AgentEvent::cloud_devices_changed(std::move(devices)));
    co_return Result<void, CloudError>{};
}

// mark_connected is a reference read only after the fetch, so a caller can clear it while the
// request runs; it must outlive this coroutine.
net::awaitable<bool> refresh_device_roster(ContextPtr context, std::uint64_t generation, const bool& mark_connected) {
    auto fetch = fetch_device_roster(context, generation);
    auto fetched = co_await std::move(fetch);
    {
        // Comes before either outcome is looked at, so a failure caused by an ended session is not
        // shown to clients as reconnecting.
        auto guard = co_await context->client.session_guard(generation);
        if (!guard.ok()) {
            kLog.debug("discarding stale roster connection status", {{"error", guard.error().display()}});
            co_return false;
        }
    }
    if (fetched.ok()) {
        if (mark_connected) publish_cloud_connection(context->hub, protocol::CloudConnectionState::connected);
        co_return true;
    }
    kLog.warn("cloud device roster refresh failed; retry scheduled", {{"error", fetched.error().display()}});
    const RemoteError error = cloud_failure(std::move(fetched).error());
    publish_cloud_connection(context->hub, protocol::CloudConnectionState::reconnecting, &error);
    co_return false;
}

}  // namespace quorvale::agent::remote
