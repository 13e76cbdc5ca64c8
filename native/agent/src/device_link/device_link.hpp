// device_link.hpp: the device-link members of the gateway state (advertise override, listener
// address, the set-once manager slot) and the agent's link store over the agent state, as the
// readiness task starts the link through them.
// The manager made here is the link engine over the agent's libcurl client and the link store of
// link/storage; its events feed the link service of link/service.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "server/host_records.hpp"
#include "async/notify.hpp"
#include "async/task.hpp"
#include "async/shutdown_token.hpp"
#include "base/environment.hpp"
#include "event_hub/event_hub.hpp"
#include "link/discovery/responder.hpp"
#include "device_link/link_port.hpp"
#include "device_link/service/service_state.hpp"
#include "device_link/storage/link_storage.hpp"
#include "state/state_store.hpp"

namespace quorvale::link {
class LinkManager;
}  // namespace quorvale::link

namespace quorvale::agent::device_link {

class LinkOps;

inline constexpr std::string_view kAdvertiseVariable = "QUORVALE_LINK_ADVERTISE_ADDR";

// QUORVALE_LINK_ADVERTISE_ADDR: "off" or "false" switch advertising off; otherwise a comma
// separated list of addresses. Nothing when unset.
std::optional<AdvertiseOverride> advertise_override(const Environment& env);

// The records shown to clients for the stored peers, all offline: unreadable entries left out,
// the most recently seen first.
std::vector<protocol::LinkDeviceInfo> linked_devices_of(const std::vector<json::value>& stored);

// QUORVALE_MDNS: unset, or anything but "0", "no", "off" or "false" in any letter case (not trimmed).
bool mdns_enabled(const Environment& env);

// The seed held in the agent state's `linkIdentity`: none when absent or null; the
// 32 bytes of a standard base64 string, or of an object's string `secretB64`, trimmed of white
// space; anything else fails with "the stored link identity seed is present but unreadable".
Result<std::optional<LinkIdentitySeed>, Error> identity_seed_of(const std::optional<json::value>& identity);
// The value written to `linkIdentity`: the seed as a standard base64 string (44 characters).
json::value identity_value_of(const LinkIdentitySeed& seed);
// The seed of the form earlier builds stored, {"seed": 64 lowercase hex digits}; none for any
// other value.
std::optional<LinkIdentitySeed> seed_from_earlier_hex(const json::value& identity);

// The hexadecimal SHA-256 of the Ed25519 public key made from `seed`.
std::string fingerprint_of(const LinkIdentitySeed& seed);

class StartLinkPort final : public DeviceLinkPort {
public:
    StartLinkPort(async::Executor executor, const Environment& env, bool server_mode, listener::SocketAddress listener,
                  state::AgentStateStore store, event_hub::EventHub hub);

    bool server_mode() const override { return server_mode_; }
    std::optional<AdvertiseOverride> advertise_override() const override { return advertise_; }
    bool manager_present() const override;
    net::awaitable<DeviceProfile> read_device_profile() override;
    std::string device_name_override(const std::string& device_name) const override;
    void with_listener_address(const std::function<void(const listener::SocketAddress&)>& body) override;
    bool fill_manager_slot(std::shared_ptr<LinkManagerHandle> manager) override;
    void notify_manager_ready() override { manager_ready_.notify_one(); }
    void spawn_link_service(std::unique_ptr<LinkEventStream> events) override;
    net::awaitable<void> publish_linked_devices() override;
    net::awaitable<Result<std::optional<LinkIdentitySeed>, Error>> load_identity_seed() override;
    net::awaitable<Result<void, Error>> save_identity_seed(LinkIdentitySeed seed) override;
    std::vector<protocol::LinkDeviceInfo> load_linked_devices(const std::vector<json::value>& stored) const override;
    LinkIdentity derive_identity(const LinkIdentitySeed& seed) const override;
    Result<CreatedLinkManager, Error> create_manager(LinkProfile profile, const LinkIdentity& identity) override;

    // The link members of /ping: present once the manager runs.
    std::optional<api::LinkIdentity> ping_identity() const;

    // Moves the listener's address after a port change.
    void set_listener_address(const listener::SocketAddress& address);
    // The listener moved to `address`, which must keep its host (else "invalid bound" and nothing
    // changes): a running manager re-advertises on the new port and gets the new addresses, all
    // under the listener-address lock, so a start in progress sees either the old or the new one.
    Result<void, Error> on_endpoint_changed(const listener::SocketAddress& address);

    // The user's discovery switch: "device link not available on this host" without a running
    // manager; a failure to switch on publishes nothing; otherwise the discovered list is
    // published, also when nothing changed.
    Result<void, quorvale::link::LinkError> set_discovery(bool on);

    // The running manager; none while the link is unavailable.
    std::shared_ptr<LinkManagerHandle> manager() const;
    // The engine behind the running manager; none while the link is unavailable.
    std::shared_ptr<quorvale::link::LinkManager> engine() const;
    const std::shared_ptr<service::LinkServiceState>& service() const { return service_; }
    // The link store the engine uses, over the agent state.
    const std::shared_ptr<storage::AgentLinkStore>& link_store() const { return link_store_; }
    // The user's operations and the upkeep of linked devices, set once at start.
    void set_ops(std::shared_ptr<LinkOps> ops) { ops_ = std::move(ops); }
    const std::shared_ptr<LinkOps>& ops() const { return ops_; }
    // Until the readiness task has filled the manager slot (a wake-up given before is kept).
    net::awaitable<void> wait_manager_ready() { co_await manager_ready_.notified(); }
    // wait_manager_ready() as a source of wait_any.
    async::WakeSource manager_ready_source() { return manager_ready_.notified_source(); }
    // The mDNS platform advertising uses; without one the device is not announced.
    void set_mdns_platform(std::function<std::unique_ptr<quorvale::link::discovery::MdnsPlatform>()> make) {
        mdns_platform_ = std::move(make);
    }

private:
    async::Executor executor_;
    const Environment& env_;
    bool server_mode_;
    std::optional<AdvertiseOverride> advertise_;
    state::AgentStateStore store_;
    event_hub::EventHub hub_;
    mutable std::mutex mutex_;
    listener::SocketAddress listener_;
    std::shared_ptr<LinkManagerHandle> manager_;
    async::Notify manager_ready_;
    std::shared_ptr<service::LinkServiceState> service_;
    std::shared_ptr<storage::AgentLinkStore> link_store_;
    std::shared_ptr<LinkOps> ops_;
    std::function<std::unique_ptr<quorvale::link::discovery::MdnsPlatform>()> mdns_platform_;
};


}  // namespace quorvale::agent::device_link
