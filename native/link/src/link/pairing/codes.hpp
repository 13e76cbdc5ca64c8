// codes.hpp: the four small tables of pairing: the six-digit code this device shows, the
// responder's sessions, the responder's record of failed hellos per address, and the initiator's
// pairings waiting for the user's decision. Each lives behind its own lock in the manager; the
// methods here assume the caller holds it and never wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "async/notify.hpp"
#include "link/crypto/pairing_crypto.hpp"
#include "link/environment.hpp"
#include "link/identity.hpp"
#include "link/transport/address.hpp"

namespace quorvale::link::pairing {

inline constexpr std::int64_t kCodeLifetimeSeconds = 120;
inline constexpr std::int64_t kAttemptWindowSeconds = 120;
inline constexpr std::int64_t kSessionLifetimeSeconds = 180;
inline constexpr std::int64_t kBegunLifetimeSeconds = 180;
inline constexpr std::int64_t kRevealWindowSeconds = 30;
inline constexpr std::int64_t kDecisionWindowSeconds = 60;
inline constexpr std::size_t kAttemptsPerKey = 10;
inline constexpr std::size_t kAttemptsInAll = 200;
inline constexpr std::size_t kAttemptKeys = 256;  // plus "unknown"
inline constexpr std::size_t kPointsPerKey = 64;
inline constexpr std::size_t kBegunPairings = 32;

// Uniform on 0 to 999,999: the high word of x * 10^6, corrected by a second draw when the low
// word falls in the band that would favour small values.
std::uint32_t draw_code_number(const RandomSource& random);

struct PairingCode {
    std::string code;
    TimePoint created_at;
};

class PairingCodes {
public:
    // Draws a code, replaces every earlier one and returns it.
    std::string issue(const RandomSource& random, TimePoint now);
    void prune_expired(TimePoint now);
    std::optional<std::size_t> position(std::string_view code) const;
    void remove_at(std::size_t index);
    void clear() { codes_.clear(); }
    std::size_t size() const noexcept { return codes_.size(); }

private:
    std::vector<PairingCode> codes_;
};

// The attempt key of a peer: the IPv4 address (also when mapped into IPv6), the /64 of any
// other IPv6 address, or "unknown".
std::string attempt_key(const std::optional<boost::asio::ip::address>& peer);

class PairingAttempts {
public:
    bool is_blocked(const std::string& key, TimePoint now);
    void record_failure(const std::string& key, TimePoint now);
    void prune(TimePoint now);
    std::size_t key_count() const noexcept { return failures_.size(); }
    std::size_t failures_of(const std::string& key) const;

private:
    std::map<std::string, std::vector<TimePoint>> failures_;
};

enum class Decision { undecided, accepted, rejected };

struct AwaitingReveal {
    crypto::Bytes32 commitment{};
    crypto::Secret32 ephemeral_secret;
    crypto::Bytes32 nonce{};
    crypto::Bytes32 hello_hash{};
    crypto::Bytes32 responder_info_hash{};
};

struct Revealed {
    Decision decision = Decision::undecided;
    crypto::Secret32 shared_secret;
    crypto::Bytes32 session_hash{};
    TimePoint revealed_at;
    // The confirmations of the session waiting for the user's decision.
    std::size_t confirmations = 0;
};

struct PendingPairing {
    std::string name;
    std::vector<std::string> addresses;
    std::optional<std::string> platform;
    std::optional<std::string> app_version;
    TimePoint created_at;
    std::variant<AwaitingReveal, Revealed> stage;
    crypto::Bytes32 initiator_id_pub{};
    bool requests_control = false;
};

class PendingPairings {
public:
    // The record replaced under `id`, if any; the caller drops it at once.
    std::optional<PendingPairing> insert(const std::string& id, PendingPairing pairing);
    std::optional<PendingPairing> take(const std::string& id);
    PendingPairing* find(const std::string& id);
    // Removes the record; the caller wakes the decision waiters.
    bool remove(const std::string& id);
    void prune_expired(TimePoint now);
    std::size_t size() const noexcept { return sessions_.size(); }

private:
    std::map<std::string, PendingPairing> sessions_;
};

// What pair_begin learned, kept until pair_finish.
struct ExchangeState {
    std::string session_id;
    crypto::Bytes32 responder_id_pub{};
    std::string peer_fingerprint;
    std::string peer_name;
    std::optional<std::string> peer_platform;
    std::optional<std::string> peer_app_version;
    crypto::SessionValues values;
    crypto::Secret32 shared_secret;
    crypto::Secret32 ephemeral_secret;
    crypto::Bytes32 nonce{};
    bool request_control = false;
};

struct BegunPairing {
    ExchangeState exchange;
    std::string address;  // the base URL the responder answered at
    transport::PeerAddress peer_address;
    TimePoint created_at;
    bool confirming = false;
    // A rejection wakes an acceptance that waits for its answer.
    std::shared_ptr<async::Notify> wake = std::make_shared<async::Notify>();
};

class BegunPairings {
public:
    void prune_expired(TimePoint now);
    void insert(const std::string& token, BegunPairing pairing);
    std::optional<BegunPairing> take(const std::string& token);
    BegunPairing* find(const std::string& token);
    std::size_t size() const noexcept { return pairings_.size(); }

private:
    std::map<std::string, BegunPairing> pairings_;
};

}  // namespace quorvale::link::pairing
