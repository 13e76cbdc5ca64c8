// link_ops.hpp: what a user does with the device link (the pairing code, discovery, probing an
// address, both sides of pairing, renaming, removing, sending a download, a control credential)
// as one set of operations that the agent.link.* methods and the management routes share; and the
// background upkeep of linked devices: probe rounds, the information exchange and the discovery
// self-heal.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/clock.hpp"
#include "async/shutdown_token.hpp"
#include "base/environment.hpp"
#include "base/result.hpp"
#include "event_hub/event_hub.hpp"
#include "device_link/device_link.hpp"
#include "link/errors.hpp"
#include "link/manager/manager.hpp"
#include "protocol/link_records.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::device_link {

using TimePoint = async::Clock::time_point;

inline constexpr std::chrono::seconds kProbeInterval{45};
inline constexpr std::chrono::seconds kDeviceProbeLimit{8};
inline constexpr std::chrono::seconds kInfoExchangeAge{900};
inline constexpr std::int64_t kSelfHealGapSeconds = 299;
inline constexpr std::chrono::seconds kSelfHealBrowse{15};
inline constexpr std::int64_t kPairingCodeTtlMs = 120'000;
inline constexpr std::size_t kRenameLimit = 64;

// Whether a device that answered a probe gets an information exchange: always when forced or when
// it was not online before, else when the last one is missing or at least 900 s old.
bool info_exchange_due(bool force, bool was_online, std::optional<TimePoint> last, TimePoint now);
// Whether a refresh may start a self-heal: none yet, or more than 299 whole seconds since the last.
// A clock reading before the last one is not due.
bool self_heal_due(std::optional<TimePoint> last, TimePoint now);
// The probe interval's tick after the one planned for `planned` that fired at `now`: 45 s after
// the planned one, or 45 s after `now` when the round made it late (never a burst).
TimePoint next_probe_tick(TimePoint planned, TimePoint now);
// `expiresAtUnixMs` of the pairing code: the wall clock's milliseconds plus 120000, saturating;
// 120000 when the clock reads before 1970.
std::int64_t pairing_code_expiry(std::chrono::system_clock::time_point now);

// The user's download folder: XDG_DOWNLOAD_DIR, else $HOME/Downloads; none without either.
std::optional<std::string> user_download_dir(const Environment& env);
// The save directory offered to linked devices: the engine's default_save_dir trimmed when not
// empty, else the user's download folder.
std::optional<std::string> local_default_save_dir(const event_hub::EventHub& hub, const Environment& env);
// A new name for a linked device: trimmed; refused ("invalid name") when longer than 64
// characters or holding a control character. Empty means no custom name.
Result<std::string, link::LinkServiceError> rename_value(const std::optional<std::string>& name);

struct PairingCodeReply {
    std::string code;
    std::int64_t expires_at_unix_ms = 0;
    std::vector<std::string> addresses;
    std::string fingerprint;
    std::string device_name;
};

template <typename T>
using LinkResult = Result<T, link::LinkServiceError>;

class LinkOps : public std::enable_shared_from_this<LinkOps> {
public:
    LinkOps(std::shared_ptr<StartLinkPort> port, event_hub::EventHub hub, const Environment& env,
            async::Clock& clock = async::system_clock());

    // ---- the user's operations ----
    net::awaitable<LinkResult<PairingCodeReply>> create_pairing_code();
    // agent.link.stopPairing: empties the service's code, raises the generation, empties the
    // engine's codes and ends the advertising; with `code`, only when it is the current one.
    LinkResult<void> stop_pairing(const std::optional<std::string>& code);
    LinkResult<void> set_discovery(bool on);
    LinkResult<std::vector<protocol::LinkDiscoveredPeer>> discovered();
    net::awaitable<LinkResult<protocol::LinkDiscoveredPeer>> probe(link::transport::PeerAddress address);
    net::awaitable<LinkResult<link::PairBeginResult>> pair_begin(std::string address, std::string code, bool request_control);
    net::awaitable<LinkResult<link::PairFinishResult>> pair_finish(std::string token, bool accept);
    LinkResult<void> approve(const std::string& session_id, bool accept);
    net::awaitable<LinkResult<void>> remove(std::string fingerprint);
    net::awaitable<LinkResult<protocol::LinkDeviceInfo>> rename(std::string fingerprint, std::optional<std::string> name);
    net::awaitable<LinkResult<std::string>> control_credential(std::string fingerprint);
    net::awaitable<LinkResult<std::string>> dispatch(std::string fingerprint, std::string url, std::optional<std::string> save_dir,
                                                     std::optional<std::string> file_name);

    // ---- linked devices ----
    // Probes every unrevoked device at once (8 s each), records presence, publishes when forced or
    // when more than last-seen times changed, and may start a self-heal. Fails only without a link.
    net::awaitable<LinkResult<std::vector<protocol::LinkDeviceInfo>>> refresh_devices(bool force);
    // The information exchange with one device; whether its record changed (none on failure).
    net::awaitable<std::optional<bool>> exchange_peer_info(std::string fingerprint,
                                                           std::optional<link::transport::PeerRoute> proven = std::nullopt);
    // With every unrevoked device at once, 8 s each; one publication when any record changed.
    net::awaitable<void> info_exchange_all();
    void spawn_info_exchange();
    void spawn_exchange_with(std::string fingerprint);
    // Brings the engine's name and cloud device id in line with the agent state.
    net::awaitable<void> refresh_identity();
    net::awaitable<void> self_heal();
    // Waits for the link, then a round every 45 s and an identity refresh on account changes;
    // ends with the token.
    static net::awaitable<void> probe_task(std::shared_ptr<LinkOps> self, async::ShutdownToken shutdown);

    // What the information exchange sends besides the profile and addresses.
    link::LinkHello local_device_meta() const;
    std::shared_ptr<link::LinkManager> engine() const;

private:
    // The port lives as long as the run; none only while the agent is being torn down.
    std::shared_ptr<StartLinkPort> port() const { return port_.lock(); }

    // Marks the device when `error` is its answer that it does not know this one; whether it was.
    bool note_unknown_to_peer(const std::string& fingerprint, const link::LinkError& error);
    net::awaitable<bool> probe_device(std::shared_ptr<link::LinkManager> manager, std::string fingerprint, bool force,
                                      bool was_online);

    std::weak_ptr<StartLinkPort> port_;
    std::shared_ptr<service::LinkServiceState> state_;
    async::Executor executor_;
    event_hub::EventHub hub_;
    const Environment& env_;
    async::Clock& clock_;
    std::mutex exchange_mutex_;
    std::map<std::string, TimePoint> last_info_exchange_;
    std::mutex self_heal_mutex_;
    std::optional<TimePoint> last_self_heal_;
};

// The text of the agent.link.* reply for a result the methods write.
boost::json::value pairing_code_json(const PairingCodeReply& reply);

}  // namespace quorvale::agent::device_link
