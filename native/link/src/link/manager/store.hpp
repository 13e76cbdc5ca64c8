// store.hpp: what the link engine asks of the agent's persistence: the identity seed and the
// linked peers. The engine calls it holding none of its own locks; the store serialises writes.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "link/crypto/secret.hpp"
#include "link/errors.hpp"
#include "protocol/link_records.hpp"

namespace quorvale::link {

namespace net = boost::asio;

// A linked device as stored.
struct LinkedPeer {
    std::string fingerprint;
    crypto::Bytes32 identity_pub{};
    std::string name;  // as the peer announced it
    crypto::Secret32 link_secret;
    std::vector<protocol::PeerCandidate> candidates;
    std::optional<std::string> platform;
    std::optional<std::string> app_version;
    std::optional<std::string> cloud_device_id;
    std::optional<std::string> default_save_dir;
    std::optional<std::string> path_style;
    std::optional<std::string> custom_name;
    std::int64_t paired_at = 0;
    std::int64_t last_seen_at = 0;
    bool revoked = false;
    bool grants_control = false;  // this device lets the peer control it
    bool controllable = false;    // this device may control the peer
};

// The record shown to clients for a stored peer.
protocol::LinkDeviceInfo device_info_of(const LinkedPeer& peer, bool reachable);

enum class PeerUpdate { not_found, unchanged, changed };

// A sealed request already served: "<requester fingerprint>:<nonce>", refused again until
// `expires_at` (Unix seconds).
struct SpentRequest {
    std::string key;
    std::int64_t expires_at = 0;
};

class LinkStore {
public:
    virtual ~LinkStore() = default;

    // None when no identity was ever stored; a stored seed that is not 32 bytes is an error.
    virtual net::awaitable<Result<std::optional<crypto::Secret32>, LinkError>> load_identity_seed() = 0;
    virtual net::awaitable<Result<void, LinkError>> save_identity_seed(crypto::Secret32 seed) = 0;
    virtual net::awaitable<Result<void, LinkError>> save_peer(LinkedPeer peer) = 0;
    virtual net::awaitable<Result<std::vector<LinkedPeer>, LinkError>> list_peers() = 0;
    virtual net::awaitable<Result<std::optional<LinkedPeer>, LinkError>> get_peer(std::string fingerprint) = 0;
    virtual net::awaitable<Result<bool, LinkError>> remove_peer(std::string fingerprint) = 0;
    virtual net::awaitable<Result<void, LinkError>> touch_peer(std::string fingerprint, std::int64_t unix_seconds) = 0;
    virtual net::awaitable<Result<void, LinkError>> save_peer_candidates(std::string fingerprint,
                                                                         std::vector<protocol::PeerCandidate> candidates) = 0;
    // `change` edits the stored record in place and says whether it changed it.
    virtual net::awaitable<Result<PeerUpdate, LinkError>> update_peer(std::string fingerprint,
                                                                      std::function<bool(LinkedPeer&)> change) = 0;
    // The served sealed requests that could still arrive again. They are kept across restarts:
    // link traffic can be captured on the LAN, and a stamp up to the clock window ahead would
    // otherwise pass again after the receiver restarted.
    virtual net::awaitable<Result<std::vector<SpentRequest>, LinkError>> load_spent_requests() = 0;
    // Adds `spent` to the kept record (dropping entries expired at `now`) before the request is served.
    virtual net::awaitable<Result<void, LinkError>> record_spent_request(SpentRequest spent, std::int64_t now) = 0;
    // Requests stamped at or before this (Unix seconds) are refused, as of the last
    // load_spent_requests: a kept record found damaged may have held any of them.
    virtual std::int64_t spent_requests_refused_through() const { return std::numeric_limits<std::int64_t>::min(); }
};

}  // namespace quorvale::link
