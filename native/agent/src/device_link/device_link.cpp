// device_link.cpp: the gateway state's link members and the link store over the agent state.
// The identity seed is stored as the link store reads it: the 32 bytes as a standard base64 string.
#include "device_link/device_link.hpp"

#include <algorithm>
#include <cstdio>

#include <openssl/crypto.h>

#include "async/channel.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "link/identity.hpp"
#include "device_link/link_http.hpp"
#include "link/manager/manager.hpp"
#include "link/pairing/messages.hpp"
#include "link/discovery/advertiser.hpp"
#include "device_link/service/mdns_browsing.hpp"
#include "protocol/gateway_results.hpp"

namespace quorvale::agent::device_link {

namespace {

// Connects the agent's start sequence to the link engine: it reads the advertise override and the
// stored identity seed, builds a manager, and keeps that manager in a slot. `create_manager` only
// builds; the caller then hands the manager to `fill_manager_slot` and the event stream to
// `spawn_link_service`. One mutex guards both the listener address and the slot, so a port change
// and a start in progress cannot interleave. Calls on a running manager go through a small handle
// class that turns engine types and errors into the agent's own.
constexpr std::string_view kUnreadableSeed = "the stored link identity seed is present but unreadable";

// The engine's events, for the link service task to read.
class EngineEvents final : public LinkEventStream {
public:
    // The receiver is a public member because `spawn_link_service` moves it out; the stream object
    // is then an empty shell that can be dropped.
    explicit EngineEvents(link::LinkEventReceiver receiver) : receiver(std::move(receiver)) {}
    link::LinkEventReceiver receiver;
};

// The agent's view of the engine.
class EngineManager final : public LinkManagerHandle {
public:
    explicit EngineManager(std::shared_ptr<link::LinkManager> engine) : engine_(std::move(engine)) {}

    // The interface allows an empty result, but this handle has an identity and a profile as soon
    // as it exists, so it returns a value on every call that completes.
    std::optional<LinkAnnouncement> announcement() const override {
        const link::LinkProfile profile = engine_->local_profile();
        return LinkAnnouncement{.fingerprint = engine_->identity().fingerprint(), .name = profile.name, .platform = profile.platform};
    }
    void spawn_run_loop() override { engine_->spawn_run_loop(); }
    net::awaitable<void> refresh_presence() override { co_await engine_->refresh_presence(); }
    Result<void, Error> refresh_advertisement(std::uint16_t port) override {
        auto moved = engine_->move_advertisement(port);
        if (!moved.ok()) return Err(Error::message(moved.error().display()));
        return {};
    }
    void set_local_addresses(std::vector<std::string> addresses) override {
        engine_->set_advertised_addresses(std::move(addresses));
    }
    std::string issue_pairing_code() override { return engine_->issue_pairing_code(); }
    void clear_pairing_codes() override { engine_->clear_pairing_codes(); }
    void clear_pairing_code() override { engine_->clear_pairing_code(); }
    // Only switching on can fail. Switching off reports success without asking the engine for a
    // result.
    Result<void, link::LinkError> set_discovery(bool on) override {
        if (!on) {
            engine_->stop_discovery();
            return {};
        }
        return engine_->start_discovery();
    }
    std::vector<protocol::LinkDiscoveredPeer> discovered_peers() const override {
        std::vector<protocol::LinkDiscoveredPeer> peers;
        for (const auto& candidate : engine_->discovered_peers()) {
            peers.push_back(protocol::LinkDiscoveredPeer::from_candidate(candidate));
        }
        return peers;
    }
    const std::shared_ptr<link::LinkManager>& engine() const { return engine_; }

private:
    std::shared_ptr<link::LinkManager> engine_;
};

}  // namespace

// A variable that is set but blank still gives an override, one with no addresses, which differs
// from nothing at all. The words are matched in lower case only, after trimming.
std::optional<AdvertiseOverride> advertise_override(const Environment& env) {
    auto value = env.get(kAdvertiseVariable);
    if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
    AdvertiseOverride out;
    const std::string trimmed(text::trim_white_space(*value));
    if (trimmed == "off" || trimmed == "false") {
        out.advertising_off = true;
        return out;
    }
    std::string_view rest = trimmed;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string entry(text::trim_white_space(rest.substr(0, comma)));
        if (!entry.empty()) out.addresses.push_back(std::move(entry));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

std::string fingerprint_of(const LinkIdentitySeed& seed) {
    return quorvale::link::LinkIdentity::from_seed(seed).fingerprint();
}

// The initialisers depend on the member order in the class: `store_` has to exist before the
// service and the link store are made from it, and `hub_` takes its copy before `hub` is moved
// into the service. `env_` is a reference, so the environment must outlive this object.
StartLinkPort::StartLinkPort(async::Executor executor, const Environment& env, bool server_mode,
                             listener::SocketAddress listener, state::AgentStateStore store, event_hub::EventHub hub)
    : executor_(std::move(executor)),
      env_(env),
      server_mode_(server_mode),
      advertise_(device_link::advertise_override(env)),
      store_(std::move(store)),
      hub_(hub),
      listener_(listener),
      service_(std::make_shared<service::LinkServiceState>(store_, std::move(hub), executor_)),
      link_store_(std::make_shared<storage::AgentLinkStore>(store_)) {}

bool StartLinkPort::manager_present() const {
    std::lock_guard lock(mutex_);
    return manager_ != nullptr;
}

// Name and credentials are read under one state lock, so they belong to the same moment. The
// device id is passed on only when credentials are stored; without them the profile has no cloud
// id even if the state holds a device id.
net::awaitable<DeviceProfile> StartLinkPort::read_device_profile() {
    auto locked = co_await store_.lock();
    DeviceProfile profile{.device_name = locked->device_name, .cloud_device_id = std::nullopt};
    if (locked->credentials) profile.cloud_device_id = locked->device_id;
    co_return profile;
}

std::string StartLinkPort::device_name_override(const std::string& device_name) const {
    return device_link::device_name_override(env_, server_mode_, device_name);
}

// `body` runs with the mutex held, and the mutex is not recursive: calling `manager()`,
// `manager_present()`, `set_listener_address()` or `create_manager()` from it would deadlock.
// `fill_manager_slot` takes no lock for this reason, which lets a caller check the address and
// fill the slot as one step.
void StartLinkPort::with_listener_address(const std::function<void(const listener::SocketAddress&)>& body) {
    std::lock_guard lock(mutex_);
    body(listener_);
}

// Unlike `on_endpoint_changed`, this neither compares the host nor tells a running manager.
void StartLinkPort::set_listener_address(const listener::SocketAddress& address) {
    std::lock_guard lock(mutex_);
    listener_ = address;
}

// `listener_` is written last, so a refused advertisement leaves the old address in place: moving
// from port 7000 to 7100 with a failing refresh keeps 7000, and the manager's address list is not
// touched either. Without a manager the address is just stored, and `create_manager` picks up its
// port later.
Result<void, Error> StartLinkPort::on_endpoint_changed(const listener::SocketAddress& address) {
    std::lock_guard lock(mutex_);
    if (address.ip != listener_.ip) return Err(Error::message(link::LinkServiceError::invalid_argument("bound").display()));
    if (manager_) {
        auto refreshed = manager_->refresh_advertisement(address.port);
        if (!refreshed.ok()) return refreshed;
        // No override and an override of "off" both end up as an empty list here.
        const std::vector<std::string> entries = advertise_ ? advertise_->addresses : std::vector<std::string>{};
        manager_->set_local_addresses(advertised_addresses(entries, address));
    }
    listener_ = address;
    return {};
}

// The first manager wins. A later one is refused with false and its pointer is dropped, while the
// slot and the service's source stay as they were.
bool StartLinkPort::fill_manager_slot(std::shared_ptr<LinkManagerHandle> manager) {
    // Called inside with_listener_address, which holds the mutex already.
    if (manager_) return false;
    manager_ = std::move(manager);
    // The service gets a weak pointer so that its callback does not keep the manager alive; once
    // the manager is gone the discovered list reads as empty.
    std::weak_ptr<LinkManagerHandle> weak = manager_;
    service_->set_discovered_source([weak]() -> std::vector<protocol::LinkDiscoveredPeer> {
        auto running = weak.lock();
        if (!running) return {};
        return running->discovered_peers();
    });
    return true;
}

// A stream of another type starts nothing and is discarded. The receiver is moved into the event
// loop before `events` is destroyed at the end of this call, so the loop does not depend on the
// stream object.
void StartLinkPort::spawn_link_service(std::unique_ptr<LinkEventStream> events) {
    auto* engine_events = dynamic_cast<EngineEvents*>(events.get());
    if (engine_events == nullptr) return;
    async::spawn_detached(executor_, service::run_event_loop(service_, std::move(engine_events->receiver)));
}

net::awaitable<void> StartLinkPort::publish_linked_devices() { co_await service_->publish_linked_devices(); }

// The manager pointer is copied out first, so the mutex is not held while the engine starts or
// stops discovery. Publishing comes after the switch so that clients get the list as it stands
// then.
Result<void, link::LinkError> StartLinkPort::set_discovery(bool on) {
    auto running = manager();
    if (!running) return Err(link::link_error(link::LinkErrc::unavailable));
    auto switched = running->set_discovery(on);
    if (!switched.ok()) return switched;
    service_->publish_discovered();
    return {};
}

// Returns a copy of the pointer: the caller's manager stays alive after the lock is released.
std::shared_ptr<LinkManagerHandle> StartLinkPort::manager() const {
    std::lock_guard lock(mutex_);
    return manager_;
}

Result<std::optional<LinkIdentitySeed>, Error> identity_seed_of(const std::optional<json::value>& identity) {
    if (!identity || identity->is_null()) return std::optional<LinkIdentitySeed>{};
    const json::value* stored = &*identity;
    // An object without `secretB64` leaves `stored` on the object itself, which then fails the
    // string test below. A damaged identity is thus an error, not "no seed", and the caller can
    // tell the two apart.
    if (identity->is_object()) {
        stored = identity->as_object().if_contains("secretB64");
        if (stored == nullptr) stored = &*identity;
    }
    if (!stored->is_string()) return Err(Error::message(std::string(kUnreadableSeed)));
    auto decoded = base64::decode_strict(text::trim_white_space(std::string_view(stored->as_string())));
    if (!decoded) return Err(Error::message(std::string(kUnreadableSeed)));
    std::string& bytes = decoded.value();
    // The length is judged before the copy but reported only after the decoded bytes are wiped, so
    // a seed of the wrong size, 31 bytes for instance, leaves no decoded copy behind in `bytes`.
    const bool whole = bytes.size() == LinkIdentitySeed{}.size();
    LinkIdentitySeed seed{};
    if (whole) std::copy(bytes.begin(), bytes.end(), seed.begin());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!whole) return Err(Error::message(std::string(kUnreadableSeed)));
    // `out` takes its copy before the local seed is wiped; swapping the two would return 32 zero
    // bytes. The returned copy is the caller's to wipe.
    std::optional<LinkIdentitySeed> out(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return out;
}

json::value identity_value_of(const LinkIdentitySeed& seed) {
    return json::value(json::string(base64::encode(seed)));
}

// The object must have `seed` as its sole member. Upper-case digits are refused, like any other
// character outside 0-9 and a-f.
std::optional<LinkIdentitySeed> seed_from_earlier_hex(const json::value& identity) {
    if (!identity.is_object() || identity.as_object().size() != 1) return std::nullopt;
    const json::value* seed = identity.as_object().if_contains("seed");
    if (seed == nullptr || !seed->is_string() || seed->as_string().size() != 64) return std::nullopt;
    LinkIdentitySeed out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Two digits make one byte, high half first: "a7" gives 10, then 10 * 16 + 7 = 167.
        unsigned value = 0;
        for (char c : std::string_view(seed->as_string()).substr(i * 2, 2)) {
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
            else return std::nullopt;
        }
        out[i] = static_cast<std::uint8_t>(value);
    }
    return out;
}

net::awaitable<Result<std::optional<LinkIdentitySeed>, Error>> StartLinkPort::load_identity_seed() {
    auto loaded = co_await link_store_->load_identity_seed();
    if (!loaded.ok()) co_return Err(Error::message(loaded.error().display()));
    std::optional<LinkIdentitySeed> out;
    if (loaded.value()) out.emplace(loaded.value()->bytes());
    co_return out;
}

net::awaitable<Result<void, Error>> StartLinkPort::save_identity_seed(LinkIdentitySeed seed) {
    // The secret is built from the seed before the plain copy is wiped, and the wipe comes before
    // the wait, so this coroutine does not hold the plain bytes while it is suspended.
    auto saving = link_store_->save_identity_seed(link::crypto::Secret32(seed));
    OPENSSL_cleanse(seed.data(), seed.size());
    auto saved = co_await std::move(saving);
    if (!saved.ok()) co_return Err(Error::message(saved.error().display()));
    co_return Result<void, Error>{};
}

std::vector<protocol::LinkDeviceInfo> StartLinkPort::load_linked_devices(const std::vector<json::value>& stored) const {
    return linked_devices_of(stored);
}

std::vector<protocol::LinkDeviceInfo> linked_devices_of(const std::vector<json::value>& stored) {
    return service::linked_devices_of(stored, {});
}

// Seed and fingerprint come from the same derivation that `create_manager` repeats from the seed,
// so the fingerprint given here matches the engine's.
LinkIdentity StartLinkPort::derive_identity(const LinkIdentitySeed& seed) const {
    return LinkIdentity{.seed = seed, .fingerprint = fingerprint_of(seed)};
}

bool mdns_enabled(const Environment& env) { return link::discovery::mdns_enabled_by(env); }

// Takes the mutex for a moment, so it must not be called from inside `with_listener_address`. The
// result is neither stored nor started: on failure the slot is unchanged.
Result<CreatedLinkManager, Error> StartLinkPort::create_manager(LinkProfile profile, const LinkIdentity& identity) {
    // This does not load libcurl. The client loads it at its first request, so a library that
    // cannot be loaded shows up as a failed request, not as a failed start.
    auto http = make_link_http_client();
    if (!http.ok()) return Err(Error::message("the device link's HTTP client could not be built: " + http.error().display()));
    std::uint16_t port = 0;
    {
        std::lock_guard lock(mutex_);
        port = listener_.port;
    }
    // Announcing a listener the LAN cannot reach would only send peers to an address that fails.
    const bool mdns_on = !profile.advertising_off && profile.lan_reachable && mdns_enabled(env_);
    // Stays null when announcing is off or no mDNS platform was set, and the engine is assembled
    // without an advertiser.
    std::shared_ptr<link::LinkAdvertiser> advertiser;
    if (mdns_on && mdns_platform_) advertiser = std::make_shared<link::discovery::MdnsAdvertiser>(mdns_platform_());
    link::LinkManagerConfig config{
        .profile = link::LinkProfile{.name = std::move(profile.display_name),
                                       .platform = std::move(profile.platform),
                                       .app_version = std::move(profile.version),
                                       .cloud_device_id = std::move(profile.cloud_device_id)},
        .advertised_addrs = std::move(profile.local_candidates),
        .port = port,
        .lan_reachable = profile.lan_reachable,
        .mdns_enabled = mdns_on,
    };
    // One channel carries the events of both the browser and the engine. The browser takes a copy
    // of `sender`, so the move into the engine has to come after it.
    auto [sender, receiver] = async::channel<link::LinkEvent>(link::kLinkEventCapacity);
    // The hooks are handed to the engine, so they hold the service weakly: they do not prolong its
    // life and do nothing once it is gone.
    std::weak_ptr<service::LinkServiceState> weak = service_;
    link::LinkAgentHooks hooks{
        .publish_linked_devices = [weak]() -> net::awaitable<void> {
            // The locked pointer lives in the coroutine's frame, which keeps the service alive
            // until publishing has finished.
            if (auto state = weak.lock()) co_await state->publish_linked_devices();
        },
        .pairing_request_ended =
            [weak](const std::string& session_id) {
                if (auto state = weak.lock()) state->remove_pairing_request(session_id);
            }};
    const link::LinkIdentity engine_identity = link::LinkIdentity::from_seed(identity.seed);
    auto link_store = link_store_;
    // Finding other devices needs no reachable listener: only QUORVALE_MDNS switches it off.
    std::shared_ptr<link::LinkBrowsing> browsing;
    // The platform factory is called again here: browser and advertiser each get a platform object
    // of their own. `advertising_off` and `lan_reachable` play no part in this test.
    if (mdns_enabled(env_) && mdns_platform_) {
        browsing = std::make_shared<service::MdnsLinkBrowsing>(mdns_platform_(), executor_, engine_identity.fingerprint(),
                                                               true, link_store, sender);
    }
    link::LinkManagerParts parts{.store = link_store,
                                   .http = std::move(http).value(),
                                   .advertiser = std::move(advertiser),
                                   .browsing = std::move(browsing),
                                   .hooks = std::move(hooks),
                                   .env = {}};
    auto assembled = link::LinkManager::assemble(engine_identity, std::move(config), std::move(parts), std::move(sender),
                                                   executor_);
    if (!assembled.ok()) return Err(Error::message(assembled.error().display()));
    return CreatedLinkManager{.manager = std::make_shared<EngineManager>(std::move(assembled).value()),
                              .events = std::make_unique<EngineEvents>(std::move(receiver))};
}

// Null both when the slot is empty and when it holds a handle that is not an `EngineManager`.
std::shared_ptr<link::LinkManager> StartLinkPort::engine() const {
    const auto running = std::dynamic_pointer_cast<EngineManager>(manager());
    return running ? running->engine() : nullptr;
}

// Only the pointer is copied under the mutex; the manager is asked after the lock is released, so
// a ping does not hold up a port change while the engine answers. A profile without a platform is
// reported as an empty string.
std::optional<api::LinkIdentity> StartLinkPort::ping_identity() const {
    std::shared_ptr<LinkManagerHandle> manager;
    {
        std::lock_guard lock(mutex_);
        manager = manager_;
    }
    if (!manager) return std::nullopt;
    auto announced = manager->announcement();
    if (!announced) return std::nullopt;
    return api::LinkIdentity{.fingerprint = std::move(announced->fingerprint),
                             .name = std::move(announced->name),
                             .protocol = static_cast<std::uint32_t>(link::pairing::kProtocolVersion),
                             .control = link::pairing::kControlVersion,
                             .platform = announced->platform.value_or("")};
}

}  // namespace quorvale::agent::device_link
