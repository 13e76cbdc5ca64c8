// link_rpc.cpp: the device-link methods of the gateway.
#include "device_link/link_rpc.hpp"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "device_link/link_reply.hpp"
#include "link/transport/address.hpp"
#include "ports/control_credential.hpp"
#include "ports/rpc_error.hpp"
#include "protocol/link_params.hpp"

namespace quorvale::agent::device_link {

namespace {

using RpcOutcome = Result<json::value, protocol::RpcErrorData>;
using link_reply::ReplyMode;

// A failure of the method's own steps: logged once, then its error data for the method's group.
RpcOutcome failed_reply(const link::LinkServiceError& error, ReplyMode mode) {
    // Err makes this a failed outcome, so the call takes the logging branch and can never answer
    // ok.
    return link_reply::request_failed_reply(Err(error), mode);
}

// Callers must name T themselves: a lambda does not let the compiler deduce it through
// std::function. The writer runs only on success and gets a reference into the outcome held here,
// so it must build a value that does not point back into it.
template <typename T>
RpcOutcome value_reply(LinkResult<T> outcome, ReplyMode mode, const std::function<json::value(T&)>& write) {
    if (!outcome.ok()) return failed_reply(outcome.error(), mode);
    return write(outcome.value());
}

RpcOutcome done_reply(const LinkResult<void>& outcome, ReplyMode mode) {
    return link_reply::request_failed_reply(outcome, mode);
}

// The parameters are left unnamed and ignored, so a call with unexpected ones still gets its code.
net::awaitable<RpcOutcome> link_pairing_code(LinkOps& ops, std::optional<json::value>) {
    using namespace protocol;
    auto made = co_await ops.create_pairing_code();
    co_return value_reply<PairingCodeReply>(std::move(made), ReplyMode::plain,
                                               [](PairingCodeReply& reply) { return pairing_code_json(reply); });
}

net::awaitable<RpcOutcome> link_stop_pairing(LinkOps& ops, std::optional<json::value> params) {
    using namespace protocol;
    // Parameters are read before the operation starts, so a malformed call changes nothing. The
    // read error already is reply data and goes back as it is, without the warning and mode
    // mapping that failed_reply adds. The other methods with parameters do the same.
    auto read = read_link_params<LinkStopPairingParams>(params);
    if (!read.ok()) co_return Err(std::move(read).error());
    // Passing the optional code through matters: a client that names its own code cannot end a
    // pairing window that has since moved on to another code.
    co_return done_reply(ops.stop_pairing(read.value().code), ReplyMode::plain);
}

net::awaitable<RpcOutcome> link_set_discovery(LinkOps& ops, std::optional<json::value> params) {
    using namespace protocol;
    auto read = read_link_params<LinkDiscoveryParams>(params);
    if (!read.ok()) co_return Err(std::move(read).error());
    co_return done_reply(ops.set_discovery(read.value().enabled), ReplyMode::plain);
}

net::awaitable<RpcOutcome> link_probe(LinkOps& ops, std::optional<json::value> params) {
    using namespace protocol;
    auto read = read_link_params<LinkAddressParams>(params);
    if (!read.ok()) co_return Err(std::move(read).error());
    auto address = link::transport::parse_address(read.value().address);
    // An address that does not parse is treated as a link failure, not as a parameter error: it is
    // logged, mapped in the pairing context, and no probe is sent.
    if (!address.ok()) co_return failed_reply(link::LinkServiceError::invalid_argument("address"), ReplyMode::pairing);
    auto found = co_await ops.probe(std::move(address).value());
    co_return value_reply<LinkDiscoveredPeer>(std::move(found), ReplyMode::pairing,
                                                 [](LinkDiscoveredPeer& peer) { return peer.to_value(); });
}

net::awaitable<RpcOutcome> link_pair_begin(LinkOps& ops, std::optional<json::value> params) {
    using namespace protocol;
    auto read = read_link_params<LinkPairBeginParams>(params);
    if (!read.ok()) co_return Err(std::move(read).error());
    // The reference points into this coroutine's frame, so it stays valid across the co_await; the
    // moved strings are taken by value and belong to the called operation.
    auto& p = read.value();
    auto begun = co_await ops.pair_begin(std::move(p.address), std::move(p.code), p.request_control);
    // The token identifies this attempt: the client hands it back through agent.link.pairFinish
    // together with the user's decision.
    co_return value_reply<link::PairBeginResult>(std::move(begun), ReplyMode::pairing, [](link::PairBeginResult& r) {
        json::object out;
        out.emplace("token", r.token);
        out.emplace("sas", r.sas);
        out.emplace("peerName", r.peer_name);
        out.emplace("peerFingerprint", r.peer_fingerprint);
        return json::value(std::move(out));
    });
}

net::awaitable<RpcOutcome> link_pair_finish(LinkOps& ops, std::optional<json::value> params) {
    using namespace protocol;
    auto read = read_link_params<LinkPairFinishParams>(params);
    if (!read.ok()) co_return Err(std::move(read).error());
    // Moving the token and reading accept in one call is fine in either evaluation order, because
    // they are separate members.
    auto finished = co_await ops.pair_finish(std::move(read.value().token), read.value().accept);
    co_return value_reply<link::PairFinishResult>(std::move(finished), ReplyMode::pairing, [](link::PairFinishResult& r) {
        json::object out;
        // Paired is reported only together with a device record, which also guards the dereference
        // below. A result with paired true but no device is answered as {"paired": false}, still a
        // successful reply.
        const bool paired = r.paired && r.device.has_value();
        out.emplace("paired", paired);
        if (paired) out.emplace("device", r.device->to_value());
        return json::value(std::move(out));
    });
}

net::awaitable<RpcOutcome> link_approve(LinkOps& ops, std::optional<json::value> params) {
    using namespace protocol;
    auto read = read_link_params<LinkApproveParams>(params);
    if (!read.ok()) co_return Err(std::move(read).error());
    co_return done_reply(ops.approve(read.value().session_id, read.value().accept), ReplyMode::pairing);
}

net::awaitable<RpcOutcome> link_remove_device(LinkOps& ops, std::optional<json::value> params) {
    using namespace protocol;
    auto read = read_link_params<LinkDeviceParams>(params);
    if (!read.ok()) co_return Err(std::move(read).error());
    co_return done_reply(co_await ops.remove(std::move(read.value().fingerprint)), ReplyMode::peer);
}

net::awaitable<RpcOutcome> link_rename_device(LinkOps& ops, std::optional<json::value> params) {
    using namespace protocol;
    auto read = read_link_params<LinkRenameParams>(params);
    if (!read.ok()) co_return Err(std::move(read).error());
    auto renamed = co_await ops.rename(std::move(read.value().fingerprint), std::move(read.value().name));
    co_return value_reply<LinkDeviceInfo>(std::move(renamed), ReplyMode::peer,
                                             [](LinkDeviceInfo& device) { return device.to_value(); });
}

net::awaitable<RpcOutcome> link_refresh_devices(LinkOps& ops, std::optional<json::value>) {
    using namespace protocol;
    // Forced, because a user asked: the round publishes even when nothing changed, and devices
    // that answer are due an information exchange whatever the age of their last one. Devices are
    // probed at once, so five silent ones cost about 8 s of probing, not 40.
    auto devices = co_await ops.refresh_devices(true);
    co_return value_reply<std::vector<LinkDeviceInfo>>(std::move(devices), ReplyMode::plain,
                                                          [](std::vector<LinkDeviceInfo>& list) {
                                                              // With no linked devices the reply is an empty
                                                              // array, not null or an error.
                                                              json::array out;
                                                              for (const auto& device : list) out.push_back(device.to_value());
                                                              return json::value(std::move(out));
                                                          });
}

net::awaitable<RpcOutcome> link_control_credential(LinkOps& ops, std::optional<json::value> params) {
    using namespace protocol;
    auto read = read_link_params<LinkDeviceParams>(params);
    if (!read.ok()) co_return Err(std::move(read).error());
    auto token = co_await ops.control_credential(std::move(read.value().fingerprint));
    // The credential appears only in the success reply; the failure path logs the error's text
    // alone.
    co_return value_reply<std::string>(std::move(token), ReplyMode::peer,
                                          [](std::string& text) { return json::value(json::object{{"token", text}}); });
}

net::awaitable<RpcOutcome> link_dispatch_task(LinkOps& ops, std::optional<json::value> params) {
    using namespace protocol;
    auto read = read_link_params<LinkDispatchParams>(params);
    if (!read.ok()) co_return Err(std::move(read).error());
    auto& p = read.value();
    // An absent save directory or file name is passed on as absent; no default is filled in here.
    auto sent = co_await ops.dispatch(std::move(p.fingerprint), std::move(p.url), std::move(p.save_dir), std::move(p.file_name));
    co_return value_reply<std::string>(std::move(sent), ReplyMode::peer,
                                          [](std::string& id) { return json::value(json::object{{"taskId", id}}); });
}

// What a linked device may not call here is decided by the list every surface reads
// (ports/control_credential.hpp): pairing in any form among it.
constexpr LinkMethodRow kLinkMethods[] = {
    {"agent.link.pairingCode", &link_pairing_code},
    {"agent.link.stopPairing", &link_stop_pairing},
    {"agent.link.discovery.set", &link_set_discovery},
    {"agent.link.probe", &link_probe},
    {"agent.link.pairBegin", &link_pair_begin},
    {"agent.link.pairFinish", &link_pair_finish},
    {"agent.link.approve", &link_approve},
    {"agent.link.remove", &link_remove_device},
    {"agent.link.rename", &link_rename_device},
    {"agent.link.refresh", &link_refresh_devices},
    {"agent.link.controlCredential", &link_control_credential},
    {"agent.link.dispatch", &link_dispatch_task},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run. handle_rpc searches the
// same table, so a new row is both listed and callable.
std::span<const LinkMethodRow> link_methods() { return kLinkMethods; }

// Names must match a row exactly. The method and parameters are taken by value because the
// coroutine may outlive the caller's own copies.
net::awaitable<RpcOutcome> LinkRpc::handle_rpc(std::string method, std::optional<json::value> params,
                                               ports::LinkCaller caller) {
    for (const auto& row : kLinkMethods) {
        if (row.name != method) continue;
        const bool linked = caller == ports::LinkCaller::linked_device;
        // Leaving the loop gives a linked device the same unsupported reply as an unknown name,
        // and the handler never runs. The check comes before the handler because the handlers
        // themselves do not know who is calling.
        if (linked && !ports::control_credential_may_call(method)) break;
        // The handler holds only a reference to the operations object, which must therefore stay
        // alive until this await completes.
        co_return co_await row.handler(*ops_, std::move(params));
    }
    co_return Err(ports::rpc_error::unsupported());
}

net::awaitable<Result<void, Error>> LinkRpc::on_endpoint_changed(state::ListenAddress address) {
    // The address arrives as text; if it does not parse, the call ends before the port is touched.
    auto ip = api::http::IpAddress::parse(address.ip);
    if (!ip) co_return Err(Error::message(link::LinkServiceError::invalid_argument("bound").display()));
    const listener::SocketAddress wanted{.ip = *ip, .port = address.port};
    listener::SocketAddress before;
    // The old address must be copied before the port is told of the move, or the comparison below
    // could see the new one. The callback only copies, since it runs under the listener-address
    // lock and must not wait.
    port_->with_listener_address([&before](const listener::SocketAddress& current) { before = current; });
    auto moved = port_->on_endpoint_changed(wanted);
    // The linked devices learn the new address; a call that changed nothing tells them nothing.
    const bool changed = !(before == wanted);
    // A move from port 8080 to 8081 on the same IP counts as changed; repeating 8081 does not. A
    // failed move announces nothing, and without an operations object the move still takes effect.
    // The exchange's outcome does not alter the returned result.
    if (moved.ok() && changed && ops_) ops_->spawn_info_exchange();
    co_return moved;
}

}  // namespace quorvale::agent::device_link
