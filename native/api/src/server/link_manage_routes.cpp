// link_manage_routes.cpp: the device-link management routes over the host's link operations.
#include "server/link_manage_routes.hpp"

#include "server/request_reader.hpp"
#include "server/request_records.hpp"
#include "server/views.hpp"

namespace quorvale::api::api_server {

namespace {

// Each prefix belongs to one request record and is handed to read_body with it, so a client can
// tell which payload was rejected.
constexpr std::string_view kDiscoveryPrefix = "invalid discovery payload: ";
constexpr std::string_view kProbePrefix = "invalid probe payload: ";
constexpr std::string_view kPairBeginPrefix = "invalid pair begin payload: ";
constexpr std::string_view kPairFinishPrefix = "invalid pair finish payload: ";
constexpr std::string_view kPairApprovePrefix = "invalid pair approve payload: ";
constexpr std::string_view kLinkTaskPrefix = "invalid link task payload: ";

// Serves the operations that return no data: success is always the same {"ok":true}, failure is
// the host's error as a reply. The pending operation is taken by value so that it lives in this
// coroutine's frame until it is awaited.
ResourceReply link_ok_reply(HostResult<void> pending) {
    auto result = co_await std::move(pending);
    if (!result.ok()) co_return api_json::host_error_response(std::move(result).error());
    co_return api_json::json_reply(R"({"ok":true})");
}

void write_link_code(const LinkPairingCode& code, std::string& out) {
    out += '{';
    api_json::field_string(out, "code", code.code);
    // The record's ttl_secs goes out under the name ttlSeconds; the value is not converted.
    api_json::field_u64(out, "ttlSeconds", code.ttl_secs);
    out += '}';
}

// Writes the bare object for a single probed peer, whereas the list writer below wraps its objects
// in a "peers" array.
void write_peer(const protocol::LinkDiscoveredPeer& peer, std::string& out) { ApiLinkPeerView::write_json(peer, out); }

void write_peers(const std::vector<protocol::LinkDiscoveredPeer>& peers, std::string& out) {
    out += "{\"peers\":[";
    for (std::size_t i = 0; i < peers.size(); ++i) {
        // The comma goes before each element but the first, so an empty list gives {"peers":[]}
        // and no comma trails.
        if (i > 0) out += ',';
        ApiLinkPeerView::write_json(peers[i], out);
    }
    out += "]}";
}

void write_devices(const std::vector<protocol::LinkDeviceInfo>& devices, std::string& out) {
    out += "{\"devices\":[";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (i > 0) out += ',';
        ApiLinkDeviceView::write_json(devices[i], out);
    }
    out += "]}";
}

// The peer's members are written flat beside token and sas, not as a nested object.
void write_begun(const LinkPairingBegin& begun, std::string& out) {
    out += '{';
    api_json::field_string(out, "token", begun.token);
    api_json::field_string(out, "sas", begun.sas);
    // The peer's members follow in the order the host gave them: peerName, peerFingerprint.
    if (begun.peer.is_object()) {
        for (const auto& member : begun.peer.as_object()) {
            // Members that are not strings are left out silently, so a new member of another kind
            // needs its own handling here.
            if (member.value().is_string()) api_json::field_string(out, member.key(), member.value().as_string());
        }
    }
    out += '}';
}

void write_finished(const LinkPairingFinish& finished, std::string& out) {
    // A result marked as paired but without a device is also reported as not paired. This check is
    // what allows the optional to be dereferenced below.
    if (!finished.paired || !finished.device) {
        out += R"({"paired":false})";
        return;
    }
    out += R"({"paired":true,"device":)";
    ApiLinkDeviceView::write_json(*finished.device, out);
    out += '}';
}

void write_task_sent(const std::string& task_id, std::string& out) {
    out += '{';
    api_json::field_string(out, "taskId", task_id);
    out += '}';
}

// The run functions from here on are plain functions, not coroutines. They return a reply that is
// awaited later, when their local variables are gone, so whatever the host operation needs is
// passed to it by value or moved in before they return.
ResourceReply run_create_link_code(const LocalApiState& state, TakenInputs) {
    return data_reply<LinkPairingCode>(state.host->create_link_code(), &write_link_code);
}

ResourceReply run_clear_link_code(const LocalApiState& state, TakenInputs) { return link_ok_reply(state.host->clear_link_code()); }

ResourceReply run_set_link_discovery(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_body<LinkDiscoveryRequest>(inputs.body, kDiscoveryPrefix);
    // ready turns a reply that is already complete into the awaitable kind that this function must
    // return.
    if (!read.ok()) return ready(std::move(read).error());
    const std::string& action = read.value().action;
    // The comparison is exact, so "Start" is answered with 400 and the text "unknown discovery
    // action: Start". Past this point the action is one of two words, and comparing with "start"
    // alone yields the right flag for both.
    if (action != "start" && action != "stop") {
        return ready(api_json::message_response(400, false, "unknown discovery action: " + action));
    }
    return link_ok_reply(state.host->set_link_discovery(action == "start"));
}

ResourceReply run_list_discovered_peers(const LocalApiState& state, TakenInputs) {
    return data_reply<std::vector<protocol::LinkDiscoveredPeer>>(state.host->list_discovered_peers(), &write_peers);
}

ResourceReply run_probe_link_peer(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_body<LinkProbeRequest>(inputs.body, kProbePrefix);
    if (!read.ok()) return ready(std::move(read).error());
    // Only the host string is moved from; the port is a separate member, so the order in which the
    // two arguments are evaluated does not matter.
    return data_reply<protocol::LinkDiscoveredPeer>(state.host->probe_link_peer(std::move(read.value().host), read.value().port),
                                                    &write_peer);
}

ResourceReply run_begin_link_pairing(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_body<LinkPairBeginRequest>(inputs.body, kPairBeginPrefix);
    if (!read.ok()) return ready(std::move(read).error());
    // A reference into the read result, so the strings can be moved out of it without a copy. It
    // is valid only until this function returns.
    auto& request = read.value();
    return data_reply<LinkPairingBegin>(
        state.host->begin_link_pairing(std::move(request.host), request.port, std::move(request.code)), &write_begun);
}

ResourceReply run_finish_link_pairing(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_body<LinkPairFinishRequest>(inputs.body, kPairFinishPrefix);
    if (!read.ok()) return ready(std::move(read).error());
    // A refusal takes the same path: accept is passed on as false and the host decides the result,
    // which write_finished then puts into words.
    return data_reply<LinkPairingFinish>(state.host->finish_link_pairing(std::move(read.value().token), read.value().accept),
                                         &write_finished);
}

ResourceReply run_approve_link_pairing(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_body<LinkPairApproveRequest>(inputs.body, kPairApprovePrefix);
    if (!read.ok()) return ready(std::move(read).error());
    // The answer {"ok":true} means that the decision was taken in, for accept as well as for
    // decline; it does not say that a pairing exists.
    return link_ok_reply(state.host->link_pair_approve(std::move(read.value().session_id), read.value().accept));
}

ResourceReply run_list_linked_devices(const LocalApiState& state, TakenInputs) {
    return data_reply<std::vector<protocol::LinkDeviceInfo>>(state.host->list_linked_devices(), &write_devices);
}

ResourceReply run_remove_linked_device(const LocalApiState& state, TakenInputs inputs) {
    // The fingerprint comes from the route's parameter and there is no body to read.
    return link_ok_reply(state.host->remove_linked_device(std::move(inputs.param)));
}

// The target device comes from the route's parameter and the task from the body. Since the body is
// read first, a malformed one is answered before the host is called at all.
ResourceReply run_send_task_to_linked_device(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_body<LinkDeviceTaskRequest>(inputs.body, kLinkTaskPrefix);
    if (!read.ok()) return ready(std::move(read).error());
    auto& task = read.value();
    return data_reply<std::string>(state.host->send_task_to_linked_device(std::move(inputs.param), std::move(task.url),
                                                                          std::move(task.save_dir), std::move(task.file_name)),
                                   &write_task_sent);
}

}  // namespace

// Each entry ties a handler to the inputs it uses: handlers that read inputs.body set takes_body,
// and those that read inputs.param name the parameter. Keep both in step when a handler changes.
const ResourceRoute create_link_code{.run = &run_create_link_code};
const ResourceRoute clear_link_code{.run = &run_clear_link_code};
const ResourceRoute set_link_discovery{.takes_body = true, .run = &run_set_link_discovery};
const ResourceRoute list_discovered_peers{.run = &run_list_discovered_peers};
const ResourceRoute probe_link_peer{.takes_body = true, .run = &run_probe_link_peer};
const ResourceRoute begin_link_pairing{.takes_body = true, .run = &run_begin_link_pairing};
const ResourceRoute finish_link_pairing{.takes_body = true, .run = &run_finish_link_pairing};
const ResourceRoute approve_link_pairing{.takes_body = true, .run = &run_approve_link_pairing};
const ResourceRoute list_linked_devices{.run = &run_list_linked_devices};
// Takes a parameter but no body, while the task route below needs both.
const ResourceRoute remove_linked_device{.param = "fingerprint", .run = &run_remove_linked_device};
const ResourceRoute send_task_to_linked_device{.param = "fingerprint", .takes_body = true, .run = &run_send_task_to_linked_device};

}  // namespace quorvale::api::api_server
