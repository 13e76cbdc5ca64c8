// host_link.cpp: the device-link operations of the management API over the link operations.
// Every one but the approval first needs a running link; the link's failures become host errors
// by the one table of device_link/service/host_errors.
#include "api_host/host.hpp"
#include "device_link/service/host_errors.hpp"
#include "link/transport/address.hpp"

namespace quorvale::agent::api_host {

namespace {

// The shared answer of the guards below when there is no link or its engine is not running. It is
// an internal error carrying the link's fixed text, whereas link_pair_approve answers unavailable
// when link_ops is null.
ApiHostError not_supported() { return ApiHostError::internal(std::string(device_link::service::kLinkNotSupported)); }

// Takes the outcome by value so that a successful value can be moved out instead of copied. It
// keeps T as it is; operations whose answer has another type unpack the outcome themselves.
template <typename T>
Result<T, ApiHostError> host_result(device_link::LinkResult<T> outcome) {
    if (!outcome.ok()) return Err(device_link::service::host_error_of(outcome.error()));
    return std::move(outcome).value();
}

// The form for outcomes without a value: there is nothing to move, so a reference is enough, and
// the empty braces mean success.
Result<void, ApiHostError> host_done(const device_link::LinkResult<void>& outcome) {
    if (!outcome.ok()) return Err(device_link::service::host_error_of(outcome.error()));
    return {};
}

// The address rules of the link engine before anything else, so a bad address is refused also on
// a host whose link does not run.
Result<link::transport::PeerAddress, ApiHostError> checked_address(const std::string& host, std::uint16_t port) {
    auto address = link::transport::address_from_host_port(host, port);
    // The address error is first wrapped as a LinkServiceError, so it goes through the same error
    // table as a failure reported by the link itself.
    if (!address.ok()) return Err(device_link::service::host_error_of(link::LinkServiceError(std::move(address).error())));
    return std::move(address).value();
}

}  // namespace

HostResult<void> AgentApiHost::link_pair_approve(std::string session_id, bool accept) {
    // No availability check of its own: without a link the engine's answer is "not available".
    if (!parts_.link_ops) co_return Err(ApiHostError::unavailable());
    // Only a null link_ops is caught above; one whose engine is not running still gets this call,
    // and its failure is mapped like any other.
    co_return host_done(parts_.link_ops->approve(session_id, accept));
}

HostResult<api::LinkPairingCode> AgentApiHost::create_link_code() {
    // The order matters: link_ops may be null, and the short circuit keeps engine() from being
    // called through it. The other guarded operations repeat this test before their first use of
    // the link.
    if (!parts_.link_ops || !parts_.link_ops->engine()) co_return Err(not_supported());
    auto made = co_await parts_.link_ops->create_pairing_code();
    if (!made.ok()) co_return Err(device_link::service::host_error_of(made.error()));
    // The 120 seconds are written here and not read from the result, so a change to how long a
    // code lives must be repeated here.
    co_return api::LinkPairingCode{.code = std::move(made.value().code), .ttl_secs = 120};
}

HostResult<void> AgentApiHost::clear_link_code() {
    if (!parts_.link_ops || !parts_.link_ops->engine()) co_return Err(not_supported());
    // As agent.link.stopPairing: the code stops counting at once, not only its advertising.
    co_return host_done(parts_.link_ops->stop_pairing(std::nullopt));
}

HostResult<void> AgentApiHost::set_link_discovery(bool enabled) {
    if (!parts_.link_ops || !parts_.link_ops->engine()) co_return Err(not_supported());
    co_return host_done(parts_.link_ops->set_discovery(enabled));
}

HostResult<std::vector<protocol::LinkDiscoveredPeer>> AgentApiHost::list_discovered_peers() {
    if (!parts_.link_ops || !parts_.link_ops->engine()) co_return Err(not_supported());
    // Nothing is awaited: the answer is what the link holds at this moment, and the call starts no
    // probe.
    co_return host_result(parts_.link_ops->discovered());
}

HostResult<protocol::LinkDiscoveredPeer> AgentApiHost::probe_link_peer(std::string host, std::uint16_t port) {
    auto address = checked_address(host, port);
    if (!address.ok()) co_return Err(std::move(address).error());
    if (!parts_.link_ops || !parts_.link_ops->engine()) co_return Err(not_supported());
    co_return host_result(co_await parts_.link_ops->probe(std::move(address).value()));
}

HostResult<api::LinkPairingBegin> AgentApiHost::begin_link_pairing(std::string host, std::uint16_t port, std::string code) {
    auto address = checked_address(host, port);
    if (!address.ok()) co_return Err(std::move(address).error());
    if (!parts_.link_ops || !parts_.link_ops->engine()) co_return Err(not_supported());
    // This route never asks for control of the other device.
    auto begun = co_await parts_.link_ops->pair_begin(link::transport::candidate_from_address(address.value()),
                                                      std::move(code), false);
    if (!begun.ok()) co_return Err(device_link::service::host_error_of(begun.error()));
    // A reference into begun, so the moves below empty that result. The name and fingerprint are
    // copied into the JSON object, while the token and sas are moved out last.
    auto& started = begun.value();
    json::object peer;
    peer.emplace("peerName", started.peer_name);
    peer.emplace("peerFingerprint", started.peer_fingerprint);
    co_return api::LinkPairingBegin{.token = std::move(started.token), .sas = std::move(started.sas), .peer = std::move(peer)};
}

HostResult<api::LinkPairingFinish> AgentApiHost::finish_link_pairing(std::string token, bool accept) {
    if (!parts_.link_ops || !parts_.link_ops->engine()) co_return Err(not_supported());
    // A refusal takes this path too: accept == false is passed on to the link, not answered here.
    auto finished = co_await parts_.link_ops->pair_finish(std::move(token), accept);
    if (!finished.ok()) co_return Err(device_link::service::host_error_of(finished.error()));
    api::LinkPairingFinish out;
    // Paired is reported only together with a device. If the link says paired but gives no device,
    // the answer is paired == false with device left unset, so a caller that sees true can read
    // the device.
    out.paired = finished.value().paired && finished.value().device.has_value();
    if (out.paired) out.device = std::move(finished.value().device);
    co_return out;
}

HostResult<std::vector<protocol::LinkDeviceInfo>> AgentApiHost::list_linked_devices() {
    if (!parts_.link_ops || !parts_.link_ops->engine()) co_return Err(not_supported());
    // The list comes from an awaited refresh; if that fails, the caller gets the error and no
    // list.
    co_return host_result(co_await parts_.link_ops->refresh_devices(true));
}

HostResult<void> AgentApiHost::remove_linked_device(std::string fingerprint) {
    if (!parts_.link_ops || !parts_.link_ops->engine()) co_return Err(not_supported());
    auto removed = co_await parts_.link_ops->remove(std::move(fingerprint));
    if (!removed.ok()) {
        // The error may carry no link part, so it is tested before kind() is read; without one,
        // the general table decides.
        const auto& link = removed.error().link();
        // This one kind is picked out before the table, so removing a fingerprint that the link
        // reports as not paired answers not found.
        if (link && link->kind() == link::LinkErrc::not_paired) co_return Err(ApiHostError::not_found());
        co_return Err(device_link::service::host_error_of(removed.error()));
    }
    co_return Result<void, ApiHostError>{};
}

HostResult<std::string> AgentApiHost::send_task_to_linked_device(std::string fingerprint, std::string url,
                                                                 std::optional<std::string> save_dir,
                                                                 std::optional<std::string> file_name) {
    if (!parts_.link_ops || !parts_.link_ops->engine()) co_return Err(not_supported());
    // An absent save_dir or file_name is passed on as absent, with no default filled in here. The
    // string that dispatch returns becomes the answer unchanged.
    co_return host_result(
        co_await parts_.link_ops->dispatch(std::move(fingerprint), std::move(url), std::move(save_dir), std::move(file_name)));
}

}  // namespace quorvale::agent::api_host
