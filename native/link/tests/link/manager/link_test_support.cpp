/*
 * Runs two link managers against each other in one process, with an HTTP client that calls the
 * addressed manager directly. TwoDevices builds the devices and registers each under its base URL;
 * send then finds the site, parses the body and turns the manager's result into a status and body.
 * No socket or real timer is involved: tests advance the manual clock and drain the io_context.
 * The clock pointer has to be set before a hanging site is used.
 */
#include "link_test_support.hpp"

#include <stdexcept>

namespace quorvale::link::testing {

namespace {

wire::PeerAnswer json_answer(unsigned status, const json::value& body) {
    return wire::PeerAnswer{.status = status, .location = std::nullopt, .body = json::serialize(body), .body_error = std::nullopt};
}

// Stands for the answer to an unreadable body: status 400 and a message made of the route's
// prefix, a colon and the detail.
wire::PeerAnswer bad_body(std::string_view prefix, const std::string& detail) {
    return json_answer(400, json::object{{"success", false}, {"message", std::string(prefix) + ": " + detail}});
}

wire::PeerAnswer answer_of(sealed::SealedReply reply) {
    return wire::PeerAnswer{.status = reply.status,
                            .location = std::nullopt,
                            .body = std::move(reply.body),
                            .body_error = std::nullopt,
                            .headers = std::move(reply.headers)};
}

// The agent's peer routes: the sealed headers read first, then the manager's operation.
net::awaitable<wire::PeerAnswer> serve_sealed(LinkManager& manager, RoutingHttpClient::Site& site, const std::string& path,
                                              const LinkHttpRequest& request) {
    auto headers = sealed::read_sealed_headers(request.headers);
    if (!headers) co_return answer_of(sealed::unauthorized_reply(sealed::kReasonUnauthorized, 0));
    // Starts as a refusal, so a path that matches none of the branches below is answered as
    // unauthorized and never as a success.
    Result<std::string, sealed::SealedRejection> outcome = Err(sealed::SealedRejection::unauthorized(sealed::kReasonUnauthorized));
    if (path == sealed::kTasksPath) outcome = co_await manager.receive_task(*headers, request.body, *site.sink);
    if (path == sealed::kInfoPath) {
        // The callback holds its own copy, so changing the site's hello while the request is
        // suspended does not alter this answer.
        const LinkHello own = site.hello;
        auto answered = co_await manager.respond_info(*headers, request.body,
                                                      [own](const LinkedPeer&) -> net::awaitable<LinkHello> { co_return own; });
        // Only the sealed text goes out to the peer; the rest of the manager's answer is not used
        // here.
        if (answered.ok()) outcome = std::move(answered.value().sealed);
        else outcome = Err(std::move(answered).error());
    }
    if (path == sealed::kUnpairPath) outcome = co_await manager.handle_peer_unpair(*headers, request.body);
    if (!outcome.ok()) co_return answer_of(sealed::reply_for(outcome.error(), 0));
    co_return answer_of(sealed::sealed_reply(std::move(outcome).value()));
}

}  // namespace

// The answer the agent's routes give for a link error, from the routes' own table.
wire::PeerAnswer error_answer(const LinkError& error) { return answer_of(sealed::error_reply(error)); }

// Runs ready handlers without waiting for timers. The restart is needed because an io_context that
// ran out of work stays stopped, and poll would then return 0 at once. The loop ends with the
// first idle round, or after 64.
void drain(net::io_context& context) {
    for (int round = 0; round < 64; ++round) {
        context.restart();
        if (context.poll() == 0) return;
    }
}

net::awaitable<Result<wire::PeerAnswer, std::string>> RoutingHttpClient::send(LinkHttpRequest request) {
    requests.push_back(request.method + " " + request.url);
    for (auto& [base, site] : sites) {
        if (!request.url.starts_with(base)) continue;
        const std::string path = request.url.substr(base.size());
        // Canned answers are keyed by path alone, so one entry replaces that route at every site,
        // ahead of all later checks.
        if (auto found = canned.find(path); found != canned.end()) co_return found->second;
        if (path == "/ping") {
            if (!site.ping) co_return json_answer(404, json::object{{"success", false}, {"message", "not found"}});
            co_return json_answer(200, *site.ping);
        }
        if (site.down) co_return Err(std::string("connection refused"));
        // The site does not own its manager. Locking keeps it alive until this request is
        // answered, and a manager already destroyed looks like a refused connection.
        auto manager = site.manager.lock();
        if (!manager) co_return Err(std::string("connection refused"));
        if (path == sealed::kTasksPath || path == sealed::kInfoPath || path == sealed::kUnpairPath) {
            // Recorded before the hang check, so a request that never gets a reply is still seen
            // by the test.
            sealed_sent.push_back(request);
            if (site.hang) {
                co_await clock->sleep_for(std::chrono::hours(1));
                co_return Err(std::string("Operation timed out"));
            }
            co_return co_await serve_sealed(*manager, site, path, request);
        }
        boost::system::error_code ec;
        // A parse error leaves a null value, which the from_json calls below are still given. Each
        // branch therefore tests ec first and prefers its message over the complaint about the
        // null.
        const json::value body = json::parse(request.body, ec);
        if (path == pairing::kHelloPath) {
            auto hello = pairing::HelloRequest::from_json(body);
            if (ec || !hello.ok()) co_return bad_body("invalid link hello payload", ec ? ec.message() : hello.error());
            // Plays the part of the connection's remote address, which a real route would take
            // from the socket. Without a peer_ip the manager is told of none.
            std::optional<boost::asio::ip::address> peer;
            if (site.peer_ip) peer = boost::asio::ip::make_address(*site.peer_ip);
            auto reply = co_await manager->respond_hello(std::move(hello).value(), peer);
            if (!reply.ok()) co_return error_answer(reply.error());
            co_return json_answer(200, reply.value().to_json());
        }
        if (path == pairing::kRevealPath) {
            auto reveal = pairing::RevealRequest::from_json(body);
            if (ec || !reveal.ok()) co_return bad_body("invalid link reveal payload", ec ? ec.message() : reveal.error());
            auto reply = co_await manager->respond_reveal(std::move(reveal).value());
            if (!reply.ok()) co_return error_answer(reply.error());
            co_return json_answer(200, reply.value().to_json());
        }
        if (path == pairing::kConfirmPath) {
            auto confirm = pairing::ConfirmRequest::from_json(body);
            if (ec || !confirm.ok()) co_return bad_body("invalid link confirm payload", ec ? ec.message() : confirm.error());
            auto reply = co_await manager->respond_confirm(std::move(confirm).value());
            if (!reply.ok()) co_return error_answer(reply.error());
            // Built before the peer is moved out of the reply. The result of storing is discarded,
            // so it does not affect what the initiator receives.
            wire::PeerAnswer answer = json_answer(200, pairing::confirm_reply(reply.value().outcome));
            // The answer is on its way: as the agent's route does, the peer is stored now.
            if (reply.value().peer) (void)co_await manager->store_confirmed_peer(std::move(*reply.value().peer));
            co_return answer;
        }
        co_return json_answer(404, json::object{{"success", false}, {"message", "not found"}});
    }
    co_return Err(std::string("no route to host"));
}

// Plays both users in the order the exchange needs: the target issues the code, the initiator
// begins with it, the target accepts, and the initiator finishes. Each step throws on failure, so
// a broken setup stops the test early.
void TwoDevices::pair(Device& from, Device& to, const std::string& to_address, bool control) {
    const std::string code = to.manager->issue_pairing_code();
    auto begun = run(context, from.manager->pair_begin(to_address, code, control));
    if (!begun.ok()) throw std::runtime_error("pair_begin: " + begun.error().display());
    drain(context);
    std::optional<std::string> session;
    // Empties the target's event queue and keeps the last incoming pairing. Other events waiting
    // there are lost, so a test cannot read them after this call.
    for (;;) {
        auto next = to.events->try_recv();
        if (!next.ok()) break;
        if (auto* incoming = std::get_if<IncomingPairing>(&next.value())) session = incoming->session_id;
    }
    if (!session) throw std::runtime_error("no incoming pairing");
    // Accepted before pair_finish runs, because run throws when a task cannot finish without
    // waiting.
    if (!to.manager->decide_pairing(*session, true).ok()) throw std::runtime_error("decide_pairing");
    auto finished = run(context, from.manager->pair_finish(begun.value().token, true));
    // A successful result is not enough: it must also say that the devices are paired.
    if (!finished.ok() || !finished.value().paired) throw std::runtime_error("pair_finish failed");
    drain(context);
}

TwoDevices::TwoDevices() {
    http->clock = &clock;
    initiator = make("Desk", std::string(kInitiatorUrl));
    responder = make("Laptop", std::string(kResponderUrl));
    // Each site gets the other device's address, because peer_ip is where its requests come from.
    // The entries already exist, created by make.
    http->sites[std::string(kResponderUrl)].peer_ip = "10.0.0.1";
    http->sites[std::string(kInitiatorUrl)].peer_ip = "10.0.0.2";
}

// Keeps the caller's config except for the profile's name, platform and version, the port and
// lan_reachable, which are overwritten. Advertised addresses are filled in only when none were
// given.
Device TwoDevices::make(std::string name, std::string base_url, LinkManagerConfig config) {
    Device device;
    auto [sender, receiver] = async::channel<LinkEvent>(kLinkEventCapacity);
    device.events.emplace(std::move(receiver));
    config.profile.name = std::move(name);
    config.profile.platform = "linux";
    config.profile.app_version = "0.6.3";
    if (config.advertised_addrs.empty()) config.advertised_addrs = {base_url};
    config.port = 17800;
    config.lan_reachable = true;
    // The hook shares ownership of the list instead of pointing into device, which is a local that
    // is returned to the caller.
    LinkAgentHooks hooks{.publish_linked_devices = {},
                         .pairing_request_ended = [ended = device.ended](const std::string& id) { ended->push_back(id); }};
    LinkManagerParts parts{.store = device.store,
                           .http = http,
                           .advertiser = device.advertiser,
                           .browsing = device.browsing,
                           .hooks = std::move(hooks),
                           .env = LinkEnvironment{.clock = &clock}};
    auto created = assembled(context, std::move(config), std::move(parts), std::move(sender));
    if (!created.ok()) throw std::runtime_error(created.error().display());
    device.manager = std::move(created).value();
    // Calling make again with the same base URL points the site to the new manager and keeps its
    // sink and hello. The ping answer follows the assembly because it contains the new identity's
    // fingerprint.
    http->sites[base_url].manager = device.manager;
    http->sites[base_url].ping = json::object{{"success", true},
                                              {"app", "Quorvale"},
                                              {"version", "0.6.3"},
                                              {"linkFingerprint", device.manager->identity().fingerprint()},
                                              {"linkProtocol", 2},
                                              {"linkControl", 1}};
    return device;
}

}  // namespace quorvale::link::testing
