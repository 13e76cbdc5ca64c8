// link_test_support.hpp: two-device pairing in one process: managers over an in-memory store, a
// manual clock, and an HTTP client that hands each request to the manager serving the address
// the way the agent's pairing routes do (JSON bodies in, status and JSON error form out).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "async/clock.hpp"
#include "link/manager/manager.hpp"

namespace quorvale::link::testing {

namespace net = boost::asio;
namespace json = boost::json;

class MemoryStore final : public LinkStore {
public:
    std::optional<crypto::Secret32> seed;
    std::map<std::string, LinkedPeer> peers;
    bool fail_seed_load = false;
    bool fail_seed_save = false;
    bool fail_peer_save = false;
    bool fail_list = false;
    int seed_saves = 0;
    // Look-ups of one peer, each a read of the roster.
    int peer_reads = 0;

    net::awaitable<Result<std::optional<crypto::Secret32>, LinkError>> load_identity_seed() override {
        if (fail_seed_load) co_return Err(link_error(LinkErrc::store, "the stored link identity seed is present but unreadable"));
        co_return seed;
    }
    net::awaitable<Result<void, LinkError>> save_identity_seed(crypto::Secret32 value) override {
        if (fail_seed_save) co_return Err(link_error(LinkErrc::store, "disk full"));
        ++seed_saves;
        seed = value;
        co_return Result<void, LinkError>{};
    }
    net::awaitable<Result<void, LinkError>> save_peer(LinkedPeer peer) override {
        if (fail_peer_save) co_return Err(link_error(LinkErrc::store, "disk full"));
        const std::string key = peer.fingerprint;
        peers.insert_or_assign(key, std::move(peer));
        co_return Result<void, LinkError>{};
    }
    net::awaitable<Result<std::vector<LinkedPeer>, LinkError>> list_peers() override {
        if (fail_list) co_return Err(link_error(LinkErrc::store, "unreadable"));
        std::vector<LinkedPeer> out;
        for (const auto& [_, peer] : peers) out.push_back(peer);
        co_return out;
    }
    net::awaitable<Result<std::optional<LinkedPeer>, LinkError>> get_peer(std::string fingerprint) override {
        ++peer_reads;
        const auto found = peers.find(fingerprint);
        if (found == peers.end()) co_return std::optional<LinkedPeer>{};
        co_return std::optional<LinkedPeer>(found->second);
    }
    net::awaitable<Result<bool, LinkError>> remove_peer(std::string fingerprint) override {
        co_return peers.erase(fingerprint) > 0;
    }
    std::vector<SpentRequest> spent;
    net::awaitable<Result<std::vector<SpentRequest>, LinkError>> load_spent_requests() override { co_return spent; }
    net::awaitable<Result<void, LinkError>> record_spent_request(SpentRequest entry, std::int64_t now) override {
        std::erase_if(spent, [now](const SpentRequest& kept) { return kept.expires_at <= now; });
        spent.push_back(std::move(entry));
        co_return Result<void, LinkError>{};
    }
    net::awaitable<Result<void, LinkError>> touch_peer(std::string fingerprint, std::int64_t at) override {
        if (auto found = peers.find(fingerprint); found != peers.end()) found->second.last_seen_at = at;
        co_return Result<void, LinkError>{};
    }
    net::awaitable<Result<void, LinkError>> save_peer_candidates(std::string fingerprint,
                                                                 std::vector<protocol::PeerCandidate> candidates) override {
        if (auto found = peers.find(fingerprint); found != peers.end()) found->second.candidates = std::move(candidates);
        co_return Result<void, LinkError>{};
    }
    net::awaitable<Result<PeerUpdate, LinkError>> update_peer(std::string fingerprint,
                                                              std::function<bool(LinkedPeer&)> change) override {
        const auto found = peers.find(fingerprint);
        if (found == peers.end()) co_return PeerUpdate::not_found;
        co_return change(found->second) ? PeerUpdate::changed : PeerUpdate::unchanged;
    }
};

class RecordingAdvertiser final : public LinkAdvertiser {
public:
    int starts = 0;
    int stops = 0;
    std::optional<std::string> refuse;
    // A record for this port is refused.
    std::optional<std::uint16_t> refuse_port;
    // The port and the name of each record registered.
    std::vector<std::uint16_t> ports;
    std::vector<std::string> names;
    Result<void, LinkError> start(const Advertisement& advertisement) override {
        if (refuse) return Err(link_error(LinkErrc::io, *refuse));
        if (refuse_port == advertisement.port) return Err(link_error(LinkErrc::io, "port refused"));
        ++starts;
        ports.push_back(advertisement.port);
        names.push_back(advertisement.profile.name);
        return {};
    }
    void stop() override { ++stops; }
};

// The error answer of the agent's routes for a link error.
wire::PeerAnswer error_answer(const LinkError& error);

// The agent's side of a received task: records it and answers an id.
class RecordingTaskSink final : public LinkTaskSink {
public:
    std::vector<LinkTaskRequest> tasks;
    std::optional<LinkError> refuse;
    net::awaitable<Result<std::string, LinkError>> create_task(LinkTaskRequest task) override {
        if (refuse) co_return Err(*refuse);
        tasks.push_back(std::move(task));
        co_return "task-" + std::to_string(tasks.size());
    }
};

// Routes requests to the manager registered under each base URL.
class RoutingHttpClient final : public LinkHttpClient {
public:
    struct Site {
        std::weak_ptr<LinkManager> manager;
        std::optional<json::object> ping;  // the /ping answer; none: 404
        std::optional<std::string> peer_ip;
        // What the peer routes of this site hand on: the created tasks and the own hello.
        std::shared_ptr<RecordingTaskSink> sink = std::make_shared<RecordingTaskSink>();
        LinkHello hello;
        // Unreachable: every request fails as a refused connection.
        bool down = false;
        // Sealed requests never get an answer (until an hour of the clock has passed).
        bool hang = false;
    };
    std::map<std::string, Site> sites;
    std::vector<std::string> requests;  // "POST url" in order
    std::vector<LinkHttpRequest> sealed_sent;  // every sealed request, as sent
    async::Clock* clock = nullptr;
    // Answers a path with a canned reply instead of its manager.
    std::map<std::string, wire::PeerAnswer> canned;

    net::awaitable<Result<wire::PeerAnswer, std::string>> send(LinkHttpRequest request) override;
};

// Browsing over tables a test fills: the devices found and where linked devices were seen.
class TableBrowsing final : public LinkBrowsing {
public:
    Result<void, LinkError> start_discovery() override {
        if (refuse) return Err(link_error(LinkErrc::io, "no multicast"));
        peers.clear();
        wanted = true;
        running = true;
        return {};
    }
    void stop_discovery() override {
        wanted = false;
        running = false;
    }
    Result<void, LinkError> start_browsing() override {
        running = true;
        return {};
    }
    void stop_browsing() override { running = false; }
    bool discovery_wanted() const override { return wanted; }
    bool browsing() const override { return running; }
    std::vector<protocol::DiscoveryCandidate> discovered_peers() const override { return peers; }
    std::optional<protocol::PeerCandidate> learned_route(const std::string& fingerprint) const override {
        auto found = routes.find(fingerprint);
        if (found == routes.end()) return std::nullopt;
        return found->second;
    }
    void forget_route(const std::string& fingerprint) override { routes.erase(fingerprint); }
    void forget_route_if_same(const std::string& fingerprint, const protocol::PeerCandidate& route) override {
        if (auto found = routes.find(fingerprint); found != routes.end() && found->second == route) routes.erase(found);
    }

    bool refuse = false;
    bool wanted = false;
    bool running = false;
    std::vector<protocol::DiscoveryCandidate> peers;
    std::map<std::string, protocol::PeerCandidate> routes;
};

struct Device {
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<RecordingAdvertiser> advertiser = std::make_shared<RecordingAdvertiser>();
    std::shared_ptr<TableBrowsing> browsing = std::make_shared<TableBrowsing>();
    std::shared_ptr<LinkManager> manager;
    std::optional<LinkEventReceiver> events;
    // Session ids whose incoming request the engine told the agent to drop.
    std::shared_ptr<std::vector<std::string>> ended = std::make_shared<std::vector<std::string>>();
};

inline std::string text_of(const LinkError& error) { return error.display(); }
inline std::string text_of(const LinkServiceError& error) { return error.display(); }

// Runs the io_context's ready handlers until nothing more is ready.
void drain(net::io_context& context);

// A task whose result the test collects after moving time or deciding.
template <typename T>
struct Pending {
    std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();
    bool done() const { return value->has_value(); }
    T& get() { return **value; }
};

// A task without a value, as one whose value says it finished.
inline net::awaitable<bool> finished(net::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
}

template <typename T>
Pending<T> start(net::io_context& context, net::awaitable<T> task) {
    Pending<T> pending;
    net::co_spawn(context, [](net::awaitable<T> task, std::shared_ptr<std::optional<T>> out) -> net::awaitable<void> {
        out->emplace(co_await std::move(task));
    }(std::move(task), pending.value), net::detached);
    drain(context);
    return pending;
}

// A manager of a new identity (or `identity`) on `context`, as the agent's start assembles one.
inline Result<std::shared_ptr<LinkManager>, LinkError> assembled(net::io_context& context, LinkManagerConfig config,
                                                                 LinkManagerParts parts, LinkEventSender events,
                                                                 const LinkIdentity& identity = LinkIdentity::generate()) {
    return LinkManager::assemble(identity, std::move(config), std::move(parts), std::move(events), context.get_executor());
}

template <typename T>
T run(net::io_context& context, net::awaitable<T> task) {
    auto pending = start(context, std::move(task));
    if (!pending.done()) throw std::runtime_error("the task did not finish without waiting");
    return std::move(pending.get());
}

class TwoDevices {
public:
    TwoDevices();
    Device make(std::string name, std::string base_url, LinkManagerConfig config = {});
    // Pairs `from` with `to` (reached at `to_address`) through the pairing routes; both users
    // accept. Throws when the pairing fails.
    void pair(Device& from, Device& to, const std::string& to_address, bool control);

    net::io_context context;
    async::ManualClock clock;
    std::shared_ptr<RoutingHttpClient> http = std::make_shared<RoutingHttpClient>();
    Device initiator;  // at http://10.0.0.1:17800
    Device responder;  // at http://10.0.0.2:17800
};

inline constexpr std::string_view kInitiatorUrl = "http://10.0.0.1:17800";
inline constexpr std::string_view kResponderUrl = "http://10.0.0.2:17800";

}  // namespace quorvale::link::testing
