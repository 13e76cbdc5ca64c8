// link_storage.hpp: the link engine's store over the agent state: the identity seed in
// `linkIdentity` and one JSON object per linked peer in `linkedDevices`, in the order they were
// first saved. Every operation holds the agent state's lock from its first read until the state
// file is written, and a failed write puts the in-memory value back, so memory and file agree.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "link/manager/store.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::device_link::storage {

namespace net = boost::asio;
namespace json = boost::json;
// The stored object of a peer, its sixteen members in a fixed order: optional texts only when
// present, flags only when true, `platform` "" when there is none.
json::object peer_to_value(const link::LinkedPeer& peer);
// The peer a stored value holds; none when the value is not an object or a required member
// (`fingerprint`, `identityPubB64`, `linkSecretB64`) is missing or does not decode.
std::optional<link::LinkedPeer> peer_from_value(const json::value& value);

// What a kept record of served sealed requests holds: the entries that read, the refusal it
// carries, and whether anything in it did not read.
struct SpentText {
    std::vector<link::SpentRequest> entries;
    std::optional<std::int64_t> refused_through;
    bool damaged = false;
};
// The kept record of served sealed requests as its file holds it (with the refusal of stamps up to
// `refused_through` when there is one), and what a file text holds (an unreadable text holds no
// entries and is damaged).
std::string spent_requests_text(const std::vector<link::SpentRequest>& spent,
                                std::optional<std::int64_t> refused_through = std::nullopt);
SpentText read_spent_requests_text(std::string_view text);
std::vector<link::SpentRequest> spent_requests_of_text(std::string_view text);
// One served request as a line of "link-spent-requests.log", and what such lines hold: a last line
// cut short by a crash is passed over; any other line that does not read is damage.
std::string spent_request_line(const link::SpentRequest& spent);
SpentText read_spent_request_lines(std::string_view text);
std::vector<link::SpentRequest> spent_requests_of_lines(std::string_view text);

// The compact text of a candidate list, and the list a text holds (empty on any fault).
std::string candidates_text(const std::vector<protocol::PeerCandidate>& candidates);
std::vector<protocol::PeerCandidate> candidates_of_text(std::string_view text);

// The readable peers of a stored list, most recently seen first; equal times keep stored order.
std::vector<link::LinkedPeer> decode_peers(const std::vector<json::value>& stored);

// Writes the locked state; the store's own writer unless a test gives another.
using PersistState = std::function<net::awaitable<Result<void, state::AgentStateError>>(const state::AgentState&)>;
// Flushes the open journal of served requests to the disk; a full sync unless a test gives another.
using SyncJournal = std::function<Result<void, std::error_code>(int fd)>;

class SpentJournal;

class AgentLinkStore final : public link::LinkStore {
public:
    explicit AgentLinkStore(state::AgentStateStore store, PersistState persist = {}, SyncJournal sync = {});

    net::awaitable<Result<std::optional<link::crypto::Secret32>, link::LinkError>> load_identity_seed() override;
    net::awaitable<Result<void, link::LinkError>> save_identity_seed(link::crypto::Secret32 seed) override;
    net::awaitable<Result<void, link::LinkError>> save_peer(link::LinkedPeer peer) override;
    net::awaitable<Result<std::vector<link::LinkedPeer>, link::LinkError>> list_peers() override;
    net::awaitable<Result<std::optional<link::LinkedPeer>, link::LinkError>> get_peer(std::string fingerprint) override;
    net::awaitable<Result<bool, link::LinkError>> remove_peer(std::string fingerprint) override;
    // In memory only: the time reaches the file with the next write of the agent state.
    net::awaitable<Result<void, link::LinkError>> touch_peer(std::string fingerprint, std::int64_t unix_seconds) override;
    net::awaitable<Result<void, link::LinkError>> save_peer_candidates(
        std::string fingerprint, std::vector<protocol::PeerCandidate> candidates) override;
    // Writes only when `change` reports a change.
    net::awaitable<Result<link::PeerUpdate, link::LinkError>> update_peer(
        std::string fingerprint, std::function<bool(link::LinkedPeer&)> change) override;
    // In "link-spent-requests.json" and "link-spent-requests.log" beside the state file, written
    // under the state lock. A recorded request is in the journal's page cache when the call
    // returns, so it stays spent when the agent is killed; its flush to the disk follows apart.
    net::awaitable<Result<std::vector<link::SpentRequest>, link::LinkError>> load_spent_requests() override;
    net::awaitable<Result<void, link::LinkError>> record_spent_request(link::SpentRequest spent,
                                                                         std::int64_t now) override;
    // Set when a damaged record was read: logged at ERROR, and kept with the list until it lapses.
    std::int64_t spent_requests_refused_through() const override;

private:
    net::awaitable<Result<void, link::LinkError>> persist(const state::AgentState& state);
    // The served sealed requests as their file holds them, read once; under the state lock.
    net::awaitable<Result<std::vector<link::SpentRequest>*, link::LinkError>> spent_requests();
    // Writes the live list whole, with the refusal while it lasts, and empties the journal.
    net::awaitable<Result<void, link::LinkError>> write_spent_whole(std::int64_t now);
    // Persists; on failure puts `before` back as the stored list.
    net::awaitable<Result<void, link::LinkError>> persist_peers(state::AgentState& state, std::vector<json::value> before);

    state::AgentStateStore store_;
    PersistState persist_;
    // What "link-spent-requests.json" holds, once read; only touched under the state lock.
    std::optional<std::vector<link::SpentRequest>> spent_;
    // The lines "link-spent-requests.log" holds.
    std::size_t spent_journal_lines_ = 0;
    std::atomic<std::int64_t> refused_through_{std::numeric_limits<std::int64_t>::min()};
    // Shared with its flush, which may outlive the store by the flush it is running.
    std::shared_ptr<SpentJournal> journal_;
};

}  // namespace quorvale::agent::device_link::storage
