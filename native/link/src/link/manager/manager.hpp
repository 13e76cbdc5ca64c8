// manager.hpp: the device-link engine of the agent: one object per process that owns the link
// identity, the local profile, the pairing tables and the event channel to the agent, and runs
// both sides of pairing. Each table has a lock of its own, held only for a look-up or an update,
// never across a store call, an HTTP exchange, a channel send or a timer; the one nested pair is
// the advertisement lock, then the profile's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/json/value.hpp>

#include "async/task.hpp"
#include "base/result.hpp"
#include "link/environment.hpp"
#include "link/dispatch/rules.hpp"
#include "link/errors.hpp"
#include "link/hello.hpp"
#include "link/identity.hpp"
#include "link/manager/advertiser.hpp"
#include "link/manager/browsing.hpp"
#include "link/manager/decision_notify.hpp"
#include "link/manager/events.hpp"
#include "link/manager/http.hpp"
#include "link/manager/store.hpp"
#include "link/pairing/codes.hpp"
#include "link/pairing/messages.hpp"
#include "link/sealed/sealed.hpp"
#include "link/text.hpp"
#include "link/transport/address.hpp"
#include "link/transport/http_transport.hpp"
#include "protocol/link_records.hpp"

namespace quorvale::link {

inline constexpr std::size_t kAdvertisedAddressLimit = 4;
inline constexpr std::chrono::seconds kRunLoopInterval{60};
inline constexpr std::int64_t kProbedAddressLifetimeSeconds = 600;
inline constexpr std::size_t kProbedAddressLimit = 64;
// How often a confirmation waiting for the user looks whether its initiator is still there.
inline constexpr std::chrono::milliseconds kConfirmPresenceInterval{250};

struct LinkManagerConfig {
    LinkProfile profile;
    std::vector<std::string> advertised_addrs;
    std::uint16_t port = 0;
    bool lan_reachable = false;
    bool mdns_enabled = true;
};

// What the engine asks of the agent besides its store: publishing the lists it keeps for clients.
struct LinkAgentHooks {
    // Reads the stored peers and publishes the linked devices.
    std::function<net::awaitable<void>()> publish_linked_devices;
    // The confirmation of this session ended: its incoming request leaves the agent's list.
    std::function<void(const std::string& session_id)> pairing_request_ended;
};

struct LinkManagerParts {
    std::shared_ptr<LinkStore> store;
    // Built by the agent: direct connections only, no redirects. Construction fails without one.
    std::shared_ptr<LinkHttpClient> http;
    // Announces the device on the network; without one, advertising announces nothing.
    std::shared_ptr<LinkAdvertiser> advertiser;
    // Finds other devices on the network; without one, discovery finds nothing.
    std::shared_ptr<LinkBrowsing> browsing;
    LinkAgentHooks hooks;
    LinkEnvironment env;
};

// Creates the task a linked device sent, as the agent does it: it resolves the directory (and
// falls back to its default one when the daemon refuses it) and answers the new task's id.
class LinkTaskSink {
public:
    virtual ~LinkTaskSink() = default;
    virtual net::awaitable<Result<std::string, LinkError>> create_task(LinkTaskRequest task) = 0;
};

struct PairBeginResult {
    std::string token;
    std::string sas;
    std::string peer_name;
    std::string peer_fingerprint;
};

struct PairFinishResult {
    bool paired = false;
    std::optional<protocol::LinkDeviceInfo> device;
};

// The outcome of a confirmation as the initiator is answered, and for an accepted one the peer
// this device stores once that answer went out (store_confirmed_peer): the initiator stores its
// side only when the answer reaches it, so a peer stored before it left would stay one-sided
// after a kill in between.
struct ConfirmAnswer {
    pairing::ConfirmOutcome outcome = pairing::ConfirmOutcome::cancelled;
    std::optional<LinkedPeer> peer;
};

struct ProbedAddress {
    std::string fingerprint;
    TimePoint at;
};

class LinkManager : public std::enable_shared_from_this<LinkManager> {
public:
    // The manager of `identity`, whose seed the agent's start loaded or made and saved.
    static Result<std::shared_ptr<LinkManager>, LinkError> assemble(const LinkIdentity& identity, LinkManagerConfig config,
                                                                    LinkManagerParts parts, LinkEventSender events,
                                                                    async::Executor executor);
    ~LinkManager();
    LinkManager(const LinkManager&) = delete;
    LinkManager& operator=(const LinkManager&) = delete;

    // The periodic pruning, every 60 s from now on, over a weak reference.
    void spawn_run_loop();
    // One pass of it.
    void prune_tables();

    const LinkIdentity& identity() const noexcept { return identity_; }
    LinkProfile local_profile() const;
    // Puts `candidate` (normalised) in place of the profile when its name or cloud device id
    // differs; a new name is announced again when advertising. Whether anything changed.
    bool replace_profile(LinkProfile candidate);
    std::vector<std::string> advertised_addresses() const;
    std::int64_t started_at() const noexcept { return started_at_; }
    std::uint16_t port() const noexcept { return port_.load(); }
    bool pairing_open() const noexcept { return pairing_open_.load(); }
    bool has_peers() const noexcept { return has_peers_.load(); }
    bool advertising() const;
    // The listener moved; a running advertisement keeps its record until it is restarted.
    void set_port(std::uint16_t port) noexcept { port_.store(port); }
    // The listener moved: a running advertisement is registered again at `port`; when that fails
    // the old record is put back, the port stays what it was and the failure is returned.
    [[nodiscard]] Result<void, LinkError> move_advertisement(std::uint16_t port);
    void set_advertised_addresses(std::vector<std::string> addresses);

    // ---- events and presence ----
    // Waits for room in the channel; drops the event when the agent's end is gone.
    net::awaitable<void> emit_event(LinkEvent event);
    void spawn_pairing_notice(std::string session_id, std::string sas, std::string peer_name,
                              std::optional<std::string> peer_platform, const crypto::Bytes32& peer_identity_key,
                              bool requests_control);
    void spawn_advertising_failure_notice(std::string message);
    // Reads the roster and starts or stops advertising accordingly; logs a store failure.
    net::awaitable<void> refresh_presence();
    // Closes the pairing window; the agent empties the codes itself when the user stops.
    void clear_pairing_code();
    Result<void, LinkError> decide_pairing(const std::string& session_id, bool accept);
    // Starts advertising when allowed and not running.
    void ensure_advertising();

    // ---- discovery ----
    // The user's discovery: empties the found devices and browses (when mDNS may be used).
    [[nodiscard]] Result<void, LinkError> start_discovery();
    // Stops browsing; the found devices stay listed until discovery is switched on again.
    void stop_discovery();
    // Browsing on the link service's behalf, which only learns linked devices' routes.
    [[nodiscard]] Result<void, LinkError> start_browsing();
    void stop_browsing();
    bool discovery_wanted() const;
    bool browsing() const;
    std::vector<protocol::DiscoveryCandidate> discovered_peers() const;

    // ---- pairing codes ----
    // Opens the pairing window, makes sure the device is advertised and issues a new code.
    std::string issue_pairing_code();
    // Forgets every code (the user stopped pairing); call clear_pairing_code afterwards.
    void clear_pairing_codes();

    // ---- initiator ----
    net::awaitable<Result<PairBeginResult, LinkServiceError>> pair_begin(std::string address, std::string code,
                                                                         bool request_control);
    net::awaitable<Result<PairFinishResult, LinkServiceError>> pair_finish(std::string token, bool accept);
    // Remembers what a manual probe found at a base URL, for pairing's identity check.
    void remember_probed_address(const std::string& base_url, const std::string& fingerprint);
    // GET /ping with 3 s; the object when it comes from an agent of this kind.
    net::awaitable<Result<boost::json::object, LinkError>> fetch_ping(const transport::PeerAddress& address);

    // ---- responder ----
    net::awaitable<Result<pairing::HelloReply, LinkError>> respond_hello(
        pairing::HelloRequest request, std::optional<boost::asio::ip::address> peer);
    net::awaitable<Result<pairing::RevealReply, LinkError>> respond_reveal(pairing::RevealRequest request);
    // `gone` tells whether the initiator of this confirmation hung up: a decision is handed to a
    // confirmation still waiting, and a request whose confirmations have all gone ends.
    net::awaitable<Result<ConfirmAnswer, LinkError>> respond_confirm(pairing::ConfirmRequest request,
                                                                     std::function<bool()> gone = {});
    // Stores the peer of an accepted confirmation whose answer was sent, tells the agent and
    // refreshes the presence. Never called when the answer could not be sent.
    net::awaitable<Result<void, LinkError>> store_confirmed_peer(LinkedPeer peer);

    // ---- sealed requests ----
    // Seals `body`, sends it to `route.url` + `path` and opens the sealed answer.
    net::awaitable<Result<std::string, LinkError>> send_sealed(std::chrono::milliseconds timeout, const LinkedPeer& peer,
                                                               const transport::PeerRoute& route, std::string_view path,
                                                               std::string_view body);
    // The checks of a received sealed request, in order; `path` is the receiving route's own.
    net::awaitable<Result<sealed::OpenedRequest, sealed::SealedRejection>> open_sealed_request(
        std::string_view path, const sealed::SealedRequestHeaders& headers, std::string_view body);
    // The reply to an opened request, sealed with its body key.
    std::string seal_response(const sealed::OpenedRequest& request, std::string_view plaintext) const;
    std::size_t replay_cache_size();

    // ---- control credential ----
    net::awaitable<Result<std::string, LinkError>> control_credential(std::string fingerprint);
    // The issuer's fingerprint when `bearer` is a control credential this device honours.
    net::awaitable<std::optional<std::string>> verify_control_token(std::string bearer);

    // ---- one linked peer ----
    net::awaitable<Result<void, LinkError>> unpair(std::string fingerprint);
    // The route "/api/v1/link/unpair": the sealed reply body, or the rejection to answer.
    net::awaitable<Result<std::string, sealed::SealedRejection>> handle_peer_unpair(sealed::SealedRequestHeaders headers,
                                                                                   std::string body);
    net::awaitable<bool> probe_peer(std::string fingerprint);
    // The route a linked peer answers on now, its last-seen time recorded; none when it is
    // revoked or nothing answers.
    net::awaitable<std::optional<transport::PeerRoute>> probe_route(std::string fingerprint);
    net::awaitable<Result<LinkedPeer, LinkError>> load_active_peer(std::string fingerprint);
    net::awaitable<void> promote_candidate(std::string fingerprint, std::string url);
    // Whether the stored record changed.
    net::awaitable<Result<bool, LinkError>> apply_peer_hello(std::string fingerprint, LinkHello hello);
    // The information exchange with this device's own hello built here: the profile, the addresses it has towards
    // the route that reached the peer, and `meta`'s save directory and path style. Whether the
    // peer's stored record changed. `proven`, a route the peer answered on a moment ago, is taken
    // without probing the candidates again.
    net::awaitable<Result<bool, LinkError>> exchange_peer_info(std::string fingerprint, LinkHello meta,
                                                               std::optional<transport::PeerRoute> proven = std::nullopt);
    // The route "/api/v1/link/info": opens the request, then makes this device's hello from the
    // requester's record as it stood (`own`), applies the requester's hello and answers `own`'s
    // sealed. Nothing of the roster is read before the request is opened.
    using InfoHello = std::function<net::awaitable<LinkHello>(const LinkedPeer& before)>;
    struct InfoAnswer {
        std::string sealed;
        bool changed = false;  // the requester's record
    };
    net::awaitable<Result<InfoAnswer, sealed::SealedRejection>> respond_info(sealed::SealedRequestHeaders headers,
                                                                            std::string body, InfoHello own);
    // Where browsing last saw a peer; tried first for requests to it.
    void forget_route(const std::string& fingerprint);
    std::optional<protocol::PeerCandidate> learned_route(const std::string& fingerprint);
    // The peer's candidates with the learned one first.
    void apply_discovered_route(LinkedPeer& peer);

    // ---- task dispatch ----
    net::awaitable<Result<std::string, LinkServiceError>> dispatch_task(std::string fingerprint, std::string url,
                                                                        std::optional<std::string> save_dir,
                                                                        std::optional<std::string> file_name);
    // The route "/api/v1/link/tasks": opens, checks, hands the task to `sink`, answers {taskId}.
    net::awaitable<Result<std::string, sealed::SealedRejection>> receive_task(sealed::SealedRequestHeaders headers,
                                                                             std::string body, LinkTaskSink& sink);

    // ---- addresses ----
    // What the user typed: the /ping answer as a discovered device, remembered for pairing.
    net::awaitable<Result<protocol::DiscoveryCandidate, LinkError>> probe_address(transport::PeerAddress address);
    std::optional<std::string> probed_fingerprint(const std::string& base_url);
    // The addresses this device offers to `target` (or to anyone).
    net::awaitable<std::vector<std::string>> local_lan_addresses(std::optional<transport::PeerAddress> target);
    bool lan_reachable() const noexcept { return lan_reachable_; }
    const transport::TransportList& transports() const noexcept { return transports_; }

    // ---- for tests of the tables ----
    std::size_t pending_session_count();
    std::size_t begun_pairing_count();
    std::size_t attempt_failures(const std::string& key);
    std::size_t decision_waiters() const { return decision_notify_.waiting(); }

private:
    LinkManager(LinkIdentity identity, LinkManagerConfig config, LinkManagerParts parts, LinkEventSender events,
                async::Executor executor, std::vector<std::string> advertised);

    net::awaitable<Result<boost::json::value, LinkError>> post_json(const std::string& base_url, std::string_view path,
                                                                     const boost::json::value& body,
                                                                     std::chrono::milliseconds timeout);
    void stop_advertising();
    // Registers the running advertisement again with `profile`; under the advertisement lock.
    void reregister(const LinkProfile& profile);
    void spawn_notice(LinkEvent event, std::string_view closed_message);
    crypto::Bytes64 sign(std::span<const std::uint8_t> message) const;

    // Declaration order is release order.
    LinkIdentity identity_;
    std::shared_ptr<LinkStore> store_;
    // The core of the responder.
    LinkIdentity core_identity_;
    mutable std::shared_mutex profile_mutex_;
    LinkProfile profile_;
    std::mutex codes_mutex_;
    pairing::PairingCodes codes_;
    std::mutex pending_mutex_;
    pairing::PendingPairings pending_;
    std::mutex attempts_mutex_;
    pairing::PairingAttempts attempts_;
    DecisionNotify decision_notify_;
    // The rest of the manager.
    std::shared_ptr<LinkHttpClient> http_;
    mutable std::shared_mutex advertised_mutex_;
    std::vector<std::string> advertised_addrs_;
    LinkEventSender events_;
    mutable std::mutex advertisement_mutex_;
    std::shared_ptr<LinkAdvertiser> advertiser_;
    bool advertising_ = false;
    // The running advertisement still announces a profile before the current one.
    bool announced_stale_ = false;
    std::shared_ptr<LinkBrowsing> browsing_;
    std::mutex begun_mutex_;
    pairing::BegunPairings begun_;
    std::mutex probed_mutex_;
    std::map<std::string, ProbedAddress> probed_addresses_;
    std::mutex replay_mutex_;
    sealed::ReplayCache replay_cache_;
    // Whether the kept record of served requests was read into the cache.
    bool replay_loaded_ = false;
    // Requests stamped at or before this are refused: the kept record was damaged.
    std::int64_t replay_refused_through_ = std::numeric_limits<std::int64_t>::min();
    transport::TransportList transports_;
    std::int64_t started_at_ = 0;
    std::atomic<std::uint16_t> port_{0};
    bool lan_reachable_ = false;
    bool mdns_enabled_ = true;
    std::atomic<bool> pairing_open_{false};
    std::atomic<bool> has_peers_{false};
    LinkAgentHooks hooks_;
    LinkEnvironment env_;
    async::Executor executor_;
};

// Each configured address parsed and written as its candidate text; duplicates and unusable
// texts dropped (the latter with a warning); at most the first four kept.
std::vector<std::string> normalize_advertised_addresses(const std::vector<std::string>& configured);

}  // namespace quorvale::link
