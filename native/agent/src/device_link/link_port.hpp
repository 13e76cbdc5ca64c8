// link_port.hpp: what the start of the device link needs of the link engine, the agent's link store
// and the gateway state's link members, as one interface the start calls step by step.
// The pure rules of the start (display name, advertised addresses, LAN reachability) live here too.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "listener/transport_types.hpp"
#include "link/errors.hpp"
#include "protocol/link_records.hpp"

namespace quorvale::agent::device_link {

namespace net = boost::asio;
namespace json = boost::json;

inline constexpr std::string_view kLinkNameVariable = "QUORVALE_LINK_NAME";
inline constexpr std::string_view kServerLinkName = "Quorvale Server";
inline constexpr std::string_view kDefaultLinkName = "Quorvale";

// QUORVALE_LINK_ADVERTISE_ADDR as read at start: the addresses it lists, or advertising off.
struct AdvertiseOverride {
    std::vector<std::string> addresses;
    bool advertising_off = false;
};

// The device profile stored in the agent state: the cloud device id only while signed in.
struct DeviceProfile {
    std::string device_name;
    std::optional<std::string> cloud_device_id;
};

// LinkProfile: how this agent presents itself to other devices.
struct LinkProfile {
    std::string display_name;
    std::string platform;
    std::string version;
    std::optional<std::string> cloud_device_id;
    bool lan_reachable = false;
    bool advertising_off = false;
    std::vector<std::string> local_candidates;

    bool operator==(const LinkProfile&) const = default;
};

using LinkIdentitySeed = std::array<std::uint8_t, 32>;

// LinkIdentity: derived from a seed; only its fingerprint (hexadecimal SHA-256 of the public key)
// is shown outside the engine.
struct LinkIdentity {
    LinkIdentitySeed seed{};
    std::string fingerprint;

    ~LinkIdentity();
};

// What a running manager announces about this device, as /ping shows it.
struct LinkAnnouncement {
    std::string fingerprint;
    std::string name;
    std::optional<std::string> platform;
};

// LinkManagerHandle: the agent's hold on one running manager of the link library
// (link::LinkManager). Dropping the last reference shuts it down (discovery and advertisement stop).
class LinkManagerHandle {
public:
    virtual ~LinkManagerHandle() = default;
    virtual std::optional<LinkAnnouncement> announcement() const { return std::nullopt; }
    virtual void spawn_run_loop() = 0;
    // Logs its own failures.
    virtual net::awaitable<void> refresh_presence() = 0;
    // Rebuilds and registers the mDNS record for `port`; the error is a link error.
    virtual Result<void, Error> refresh_advertisement(std::uint16_t port) = 0;
    virtual void set_local_addresses(std::vector<std::string> addresses) = 0;
    // Opens the pairing window, makes sure the device is advertised, replaces every code the
    // engine holds by a new uniform six-digit one and returns it.
    virtual std::string issue_pairing_code() = 0;
    // Forgets every code the engine holds.
    virtual void clear_pairing_codes() = 0;
    // Closes the pairing window; advertising ends unless an active linked device still needs it.
    virtual void clear_pairing_code() = 0;
    // The user's discovery of devices on the local network on or off; only switching on can fail.
    // A manager without a browser finds nothing.
    virtual Result<void, quorvale::link::LinkError> set_discovery(bool) { return {}; }
    // The devices discovery found, in the order they were first found.
    virtual std::vector<protocol::LinkDiscoveredPeer> discovered_peers() const { return {}; }
};

// The receiving side of a manager's link-event channel; only the link service task reads it.
class LinkEventStream {
public:
    virtual ~LinkEventStream() = default;
};

struct CreatedLinkManager {
    std::shared_ptr<LinkManagerHandle> manager;
    std::unique_ptr<LinkEventStream> events;
};

// DeviceLinkPort: the link engine, the link store and the gateway state's link members.
class DeviceLinkPort {
public:
    virtual ~DeviceLinkPort() = default;

    // ---- gateway state ----
    virtual bool server_mode() const = 0;
    virtual std::optional<AdvertiseOverride> advertise_override() const = 0;
    // Whether the set-once link-manager slot is filled.
    virtual bool manager_present() const = 0;
    // Under the agent-state lock: the device name, and the device id only while credentials exist.
    virtual net::awaitable<DeviceProfile> read_device_profile() = 0;
    // The link display name for a stored device name (see device_name_override below).
    virtual std::string device_name_override(const std::string& device_name) const = 0;
    // Calls `body` holding the listener-address lock, with the listener's current address. `body`
    // must not wait for anything.
    virtual void with_listener_address(const std::function<void(const listener::SocketAddress&)>& body) = 0;
    // Fills the link-manager slot; false when it was filled already. Called inside with_listener_address.
    virtual bool fill_manager_slot(std::shared_ptr<LinkManagerHandle> manager) = 0;
    // Wakes the task waiting for the link manager, or the next one to wait.
    virtual void notify_manager_ready() = 0;
    // Spawns the detached link service task over a weak reference to the gateway state.
    virtual void spawn_link_service(std::unique_ptr<LinkEventStream> events) = 0;
    // Reads the stored peers and publishes "linkedDevicesChanged".
    virtual net::awaitable<void> publish_linked_devices() = 0;

    // ---- link store ----
    virtual net::awaitable<Result<std::optional<LinkIdentitySeed>, Error>> load_identity_seed() = 0;
    virtual net::awaitable<Result<void, Error>> save_identity_seed(LinkIdentitySeed seed) = 0;
    // The records shown to clients for the stored peer records; cannot fail.
    virtual std::vector<protocol::LinkDeviceInfo> load_linked_devices(const std::vector<json::value>& stored) const = 0;

    // ---- link engine ----
    virtual LinkIdentity derive_identity(const LinkIdentitySeed& seed) const = 0;
    // A new manager over a new HTTP client, the gateway state's task sink, the link store and a
    // new channel of 64 link events; fails when the HTTP client cannot be built.
    virtual Result<CreatedLinkManager, Error> create_manager(LinkProfile profile, const LinkIdentity& identity) = 0;
};

// The link display name: QUORVALE_LINK_NAME when set, valid UTF-8 and not blank (trimmed); else
// "Quorvale Server" in server mode; else `device_name` as stored when not blank; else "Quorvale".
std::string device_name_override(const Environment& env, bool server_mode, const std::string& device_name);

// One address text per override entry, with `listener`'s port added to an entry that has none.
std::vector<std::string> advertised_addresses(const std::vector<std::string>& entries,
                                              const listener::SocketAddress& listener);

// A loopback listener is reachable from the LAN only through advertised addresses.
bool lan_reachable(const listener::SocketAddress& listener, const std::optional<AdvertiseOverride>& advertise);

}  // namespace quorvale::agent::device_link
