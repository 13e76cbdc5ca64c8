// devices.cpp: the account's devices: list, rename, delete and disconnect, keeping the device
// list every client sees in step with what the cloud answered.
#include <boost/json/object.hpp>

#include "base/text.hpp"
#include "cloud/account.hpp"
#include "cloud/errors.hpp"
#include "ports/rpc_params.hpp"
#include "ports/rpc_error.hpp"
#include "protocol/agent_event.hpp"

namespace quorvale::agent::cloud::devices {

namespace rpc_error = ports::rpc_error;
namespace rpc_params = ports::rpc_params;

namespace {

// This counts code points, not bytes: 64 times "é" is 128 bytes and still passes, while 65 ASCII
// letters are refused.
constexpr std::size_t kNameMaxCharacters = 64;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts and
// A9 does not, so the result is 1. The text is not checked for being valid UTF-8.
std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

// The list is copied while the guard holds the hub's lock, and the lock is released on return.
// Callers therefore edit a copy of their own and publish it afterwards.
std::vector<protocol::CloudDevice> published_devices(const event_hub::EventHub& hub) {
    auto guard = hub.lock();
    return guard.tables().view().cloud_devices;
}

}  // namespace

net::awaitable<RpcResult> list(const CloudApiClient& client) {
    // Read before the first await and used for the whole call, so a session that changes while the
    // identity or the answer is awaited is noticed by check_session below instead of being taken
    // for the one that asked.
    const std::uint64_t generation = client.current_generation();
    const DeviceIdentity identity = co_await client.device_identity();
    const CloudApiClient bound = client.clone(generation);
    auto answer = co_await bound.request("GET", "/api/v1/devices?deviceId=" + url_encode_component(identity.device_id));
    if (!answer.ok()) co_return Err(rpc_error::from_cloud(answer.error()));
    // Cleaned before it is parsed, so the returned answer and the published list carry the same
    // texts.
    clean_device_texts(answer.value());
    const json::value* chosen = &answer.value();
    // The list may come bare or wrapped in an object. "devices" wins over "value" when both are
    // there; an object with neither is handed to the reader as it is.
    if (answer.value().is_object()) {
        const auto& object = answer.value().as_object();
        if (const auto* v = object.if_contains("devices")) chosen = v;
        else if (const auto* v2 = object.if_contains("value")) chosen = v2;
    }
    auto read = protocol::CloudDevice::vec_from_value(*chosen);
    // An answer that is not the list is the client's unreadable answer, as for every call.
    if (!read.ok()) co_return Err(rpc_error::from_cloud(cloud::invalid_response(read.error().display())));
    {
        // The request may have outlasted its session. Without this check, the devices of an ended
        // session could replace the list clients see.
        auto checked = co_await bound.check_session(generation);
        if (!checked.ok()) co_return Err(rpc_error::from_cloud(checked.error()));
        if (bound.hub()) {
            auto hub = *bound.hub();
            hub.publish(protocol::AgentEvent::cloud_devices_changed(std::move(read).value()));
        }
    }
    co_return std::move(answer).value();
}

// Both parameters are checked before anything is sent, so a bad call changes neither the cloud nor
// the local state. The steps after the answer run in a fixed order: session check, stored name,
// published list, then persisting.
net::awaitable<RpcResult> rename(const CloudApiClient& client, const json::value& params) {
    const std::uint64_t generation = client.current_generation();
    auto id = rpc_params::require_string(params, "id");
    if (!id.ok()) co_return Err(std::move(id).error());
    auto name = rpc_params::require_string(params, "name");
    if (!name.ok()) co_return Err(std::move(name).error());
    if (character_count(name.value()) > kNameMaxCharacters) co_return Err(rpc_params::invalid_member("name"));
    const CloudApiClient bound = client.clone(generation);
    // Built before the await: g++ 12 cannot keep an initializer list in an awaited expression.
    json::object body;
    body["name"] = name.value();
    auto answer = co_await bound.request("PATCH", "/api/v1/devices/" + url_encode_component(id.value()), json::value(std::move(body)));
    if (!answer.ok()) co_return Err(rpc_error::from_cloud(answer.error()));
    clean_device_texts(answer.value());
    auto device = protocol::CloudDevice::from_value(answer.value());
    if (!device.ok()) co_return Err(rpc_error::from_cloud(cloud::invalid_response(device.error().display())));
    {
        auto checked = co_await bound.check_session(generation);
        if (!checked.ok()) co_return Err(rpc_error::from_cloud(checked.error()));
        // This is a reference into the checked session's state, so it is used only inside this
        // block. The block also ends `checked` before the persist below is awaited.
        auto& state = checked.value().get();
        // The stored name goes into a header of every later request: control characters there
        // would make each of them fail before it is sent.
        if (device.value().is_current) state.device_name = device.value().name;
        if (bound.hub()) {
            auto hub = *bound.hub();
            auto devices = published_devices(hub);
            // The cloud's record replaces the entry with the same id in place, which keeps the
            // list's order. A device the list does not hold yet, for example because no list was
            // published so far, is appended.
            bool replaced = false;
            for (auto& entry : devices) {
                if (entry.id == device.value().id) {
                    entry = device.value();
                    replaced = true;
                    break;
                }
            }
            if (!replaced) devices.push_back(device.value());
            hub.publish(protocol::AgentEvent::cloud_devices_changed(std::move(devices)));
        }
    }
    // Runs after the list was published. When the write fails the caller gets an internal error,
    // although the cloud has accepted the new name and clients already see it.
    auto saved = co_await bound.store().persist();
    if (!saved.ok()) co_return Err(rpc_error::internal_from("persist renamed device", Error(std::move(saved).error())));
    co_return std::move(answer).value();
}

net::awaitable<RpcResult> remove(const CloudApiClient& client, const json::value& params) {
    const std::uint64_t generation = client.current_generation();
    auto id = rpc_params::require_string(params, "id");
    if (!id.ok()) co_return Err(std::move(id).error());
    // Looked up before the request, from the list last published. It stays false when there is no
    // hub or the id is not in that list, and the removal then follows the path for another device.
    bool this_device = false;
    if (client.hub()) {
        for (const auto& entry : published_devices(*client.hub())) {
            if (entry.id == id.value()) {
                this_device = entry.is_current;
                break;
            }
        }
    }
    const CloudApiClient bound = client.clone(generation);
    auto answer = co_await bound.request("DELETE", "/api/v1/devices/" + url_encode_component(id.value()));
    if (!answer.ok()) co_return Err(rpc_error::from_cloud(answer.error()));
    // Deleting the device this agent runs as ends the local session instead of editing the list.
    // The generation passed is the one the request was made under.
    if (this_device) {
        auto ended = co_await bound.end_local_session_if_current(generation);
        if (!ended.ok()) co_return Err(rpc_error::from_cloud(ended.error()));
        co_return std::move(answer).value();
    }
    {
        auto checked = co_await bound.check_session(generation);
        if (!checked.ok()) co_return Err(rpc_error::from_cloud(checked.error()));
        if (bound.hub()) {
            auto hub = *bound.hub();
            auto devices = published_devices(hub);
            // An id that is not in the list removes nothing, and the unchanged list is still
            // published.
            std::erase_if(devices, [&](const protocol::CloudDevice& entry) { return entry.id == id.value(); });
            hub.publish(protocol::AgentEvent::cloud_devices_changed(std::move(devices)));
        }
    }
    co_return std::move(answer).value();
}

// Asks the cloud to disconnect a device, then wakes the local services that are not connected at
// that moment. The device list is neither changed nor published.
net::awaitable<RpcResult> disconnect(const CloudApiClient& client, const json::value& params, const DeviceWakeups& wake) {
    const std::uint64_t generation = client.current_generation();
    auto id = rpc_params::require_string(params, "id");
    if (!id.ok()) co_return Err(std::move(id).error());
    const CloudApiClient bound = client.clone(generation);
    auto answer = co_await bound.request("POST", "/api/v1/devices/" + url_encode_component(id.value()) + "/disconnect");
    if (!answer.ok()) co_return Err(rpc_error::from_cloud(answer.error()));
    // Both start as true so that without a hub, where the connection states are unknown, neither
    // wake-up is called.
    bool cloud_connected = true;
    bool sync_connected = true;
    if (bound.hub()) {
        // The two states are copied out under the lock, and the guard ends with this block. The
        // wake-ups run after it, so one that takes the hub's lock itself does not wait on this
        // call.
        auto guard = bound.hub()->lock();
        const auto& view = guard.tables().view();
        cloud_connected = view.cloud_connection.state == protocol::CloudConnectionState::connected;
        sync_connected = view.sync.connected;
    }
    // The two wake-ups are independent, so both may run in one call. Each is tested first because
    // it may not be set.
    if (!cloud_connected && wake.remote_reconnect) wake.remote_reconnect();
    if (!sync_connected && wake.sync_change) wake.sync_change();
    // The body of the cloud's answer is dropped; the caller gets this fixed value for any success.
    co_return json::value(json::object{{"ok", true}});
}

}  // namespace quorvale::agent::cloud::devices
