// device_link.cpp: the gateway state's link members and the link store over the agent state.
// The identity seed is stored as {"seed": 64 hex digits} in the state's link identity.
#include "services/device_link.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>

#include "base/log.hpp"

namespace quorvale::agent::services::device_link {

namespace {

constexpr log::Logger kLog("quorvale_agent::device_link");

// Strips the six ASCII blanks from both ends, independent of the locale. Text made only of blanks
// comes back empty.
std::string trim_text(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Writes two lower-case digits for each byte, high half first: 0xa7 gives "a" from 0xa7 >> 4 = 10,
// then "7" from the low four bits.
std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return out;
}

// The reverse of hex(), though it takes capital digits too. One bad character rejects the whole
// text, so no partly filled seed gets out.
std::optional<LinkIdentitySeed> seed_from_hex(std::string_view text) {
    // 64 digits make exactly 32 bytes, which keeps every substr below in range: the last round, i
    // = 31, reads digits 62 and 63.
    if (text.size() != 64) return std::nullopt;
    LinkIdentitySeed seed{};
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned value = 0;
        for (char c : text.substr(i * 2, 2)) {
            // The first digit moves up four bits before the second joins it: "a7" gives 10, then
            // 10 * 16 + 7 = 167.
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
            else return std::nullopt;
        }
        seed[i] = static_cast<std::uint8_t>(value);
    }
    return seed;
}

// A manager without an engine: it keeps what it is given but can advertise nothing.
class EnginelessManager final : public LinkManager {
public:
    void spawn_run_loop() override {}
    net::awaitable<void> refresh_presence() override { co_return; }
    Result<void, Error> refresh_advertisement(std::uint16_t) override {
        return Err(Error::message("device-link advertisement is not available in this build"));
    }
    void set_local_addresses(std::vector<std::string> addresses) override { addresses_ = std::move(addresses); }

private:
    std::vector<std::string> addresses_;
};

}  // namespace

// Tells three cases apart: an unset variable gives nullopt, "off" or "false" in lower case sets
// advertising_off, and other text is read as a comma-separated address list. Blank text still
// gives an override, with no addresses in it. The addresses are not checked here.
std::optional<AdvertiseOverride> advertise_override(const Environment& env) {
    auto value = env.get(kAdvertiseVariable);
    if (!value) return std::nullopt;
    AdvertiseOverride out;
    const std::string trimmed = trim_text(*value);
    if (trimmed == "off" || trimmed == "false") {
        out.advertising_off = true;
        return out;
    }
    // A view into `trimmed`, which therefore has to outlive the loop. For "a, ,b" the rounds see
    // "a", a blank that is dropped, and "b"; the last finds no comma and breaks.
    std::string_view rest = trimmed;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string entry = trim_text(rest.substr(0, comma));
        if (!entry.empty()) out.addresses.push_back(std::move(entry));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

// Derives the Ed25519 public key from the seed and returns its SHA-256 as 64 hex digits. The same
// seed thus gives the same fingerprint. An empty string means that OpenSSL refused the key, so
// callers must not take it for an identity.
std::string fingerprint_of(const LinkIdentitySeed& seed) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (key == nullptr) return {};
    unsigned char public_key[32];
    // Passed in as the size of the buffer and set by the call to the bytes written, which is the
    // length hashed below.
    std::size_t length = sizeof public_key;
    const bool ok = EVP_PKEY_get_raw_public_key(key, public_key, &length) == 1;
    // Freed before `ok` is tested, so both outcomes release the key.
    EVP_PKEY_free(key);
    if (!ok) return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(public_key, length, digest);
    return hex(digest, sizeof digest);
}

// The advertise variable is read once, here; a later change of the environment does not reach
// advertise_.
StartLinkPort::StartLinkPort(const Environment& env, bool server_mode, gateway::SocketAddress listener,
                             state::AgentStateStore store, runtime::EventHub hub)
    : env_(env),
      server_mode_(server_mode),
      advertise_(device_link::advertise_override(env)),
      store_(std::move(store)),
      hub_(std::move(hub)),
      listener_(listener) {}

bool StartLinkPort::manager_present() const {
    std::lock_guard lock(mutex_);
    return manager_ != nullptr;
}

net::awaitable<DeviceProfile> StartLinkPort::read_device_profile() {
    auto locked = co_await store_.lock();
    DeviceProfile profile{.device_name = locked->device_name, .cloud_device_id = std::nullopt};
    // The cloud id is handed out only while credentials are stored; without them the profile has
    // just the device name, even if the state still holds an id.
    if (locked->credentials) profile.cloud_device_id = locked->device_id;
    co_return profile;
}

std::string StartLinkPort::device_name_override(const std::string& device_name) const {
    // The qualifier is needed: inside the class the bare name finds this one-argument method and
    // hides the free function.
    return services::device_name_override(env_, server_mode_, device_name);
}

// Runs `body` under the mutex, so the address cannot change while it is in use. A body that also
// calls fill_manager_slot makes reading the address and filling the slot one step against
// set_listener_address.
void StartLinkPort::with_listener_address(const std::function<void(const gateway::SocketAddress&)>& body) {
    std::lock_guard lock(mutex_);
    body(listener_);
}

void StartLinkPort::set_listener_address(const gateway::SocketAddress& address) {
    std::lock_guard lock(mutex_);
    listener_ = address;
}

bool StartLinkPort::fill_manager_slot(std::shared_ptr<LinkManager> manager) {
    // Called inside with_listener_address, which holds the mutex already.
    if (manager_) return false;
    // The first manager stays. When the slot is taken, false is returned and the one passed in is
    // dropped with the parameter.
    manager_ = std::move(manager);
    return true;
}

void StartLinkPort::spawn_link_service(std::unique_ptr<LinkEventStream> events) {
    // Without an engine no link event ever arrives; the stream is released here.
    events.reset();
}

net::awaitable<void> StartLinkPort::publish_linked_devices() {
    std::vector<json::value> stored;
    {
        // The records are copied in this inner scope so that the state lock is released before the
        // hub is called.
        auto locked = co_await store_.lock();
        stored = locked->linked_devices;
    }
    hub_.publish(protocol::AgentEvent::linked_devices_changed(load_linked_devices(stored)));
}

// A missing identity, one of another shape and a malformed seed all come back as an empty
// optional, not as an error. The lock is held to the end because `identity` refers into the locked
// state.
net::awaitable<Result<std::optional<LinkIdentitySeed>, Error>> StartLinkPort::load_identity_seed() {
    auto locked = co_await store_.lock();
    const auto& identity = locked->link_identity;
    if (!identity || !identity->is_object()) co_return std::optional<LinkIdentitySeed>{};
    const json::value* seed = identity->as_object().if_contains("seed");
    if (seed == nullptr || !seed->is_string()) co_return std::optional<LinkIdentitySeed>{};
    co_return seed_from_hex(std::string_view(seed->as_string()));
}

net::awaitable<Result<void, Error>> StartLinkPort::save_identity_seed(LinkIdentitySeed seed) {
    // Held across the persist, so the snapshot written is the state with this seed and no other
    // holder of the lock can change it in between.
    auto locked = co_await store_.lock();
    json::object identity;
    identity["seed"] = hex(seed.data(), seed.size());
    locked->link_identity = json::value(std::move(identity));
    auto saved = co_await store_.persist_snapshot(*locked);
    if (!saved.ok()) co_return Err(Error(std::move(saved).error()));
    co_return Result<void, Error>{};
}

std::vector<protocol::LinkDeviceInfo> StartLinkPort::load_linked_devices(const std::vector<json::value>& stored) const {
    return linked_devices_of(stored);
}

// Keeps the order of the stored records. One that cannot be read is logged and left out, so it
// does not cost the caller the rest of the list.
std::vector<protocol::LinkDeviceInfo> linked_devices_of(const std::vector<json::value>& stored) {
    std::vector<protocol::LinkDeviceInfo> devices;
    for (const auto& record : stored) {
        auto device = protocol::LinkDeviceInfo::from_value(record);
        if (device.ok()) {
            devices.push_back(std::move(device).value());
        } else {
            kLog.debug("skipped an unreadable linked device record");
        }
    }
    return devices;
}

LinkIdentity StartLinkPort::derive_identity(const LinkIdentitySeed& seed) const {
    return LinkIdentity{.seed = seed, .fingerprint = fingerprint_of(seed)};
}

CreatedLinkManager StartLinkPort::create_manager(LinkProfile profile, const LinkIdentity& identity) {
    (void)profile;
    (void)identity;
    // Both parts are placeholders that satisfy the callers: the manager's refresh_advertisement
    // always returns an error, and the stream is meant for spawn_link_service, which drops it.
    return CreatedLinkManager{.manager = std::make_shared<EnginelessManager>(), .events = std::make_unique<LinkEventStream>()};
}

// The coroutine owns its `link` parameter, so the port stays alive at least until the token is
// cancelled.
boost::asio::awaitable<void> probe_rounds(std::shared_ptr<StartLinkPort> link, async::ShutdownToken shutdown) {
    (void)link;
    co_await shutdown.cancelled();
}

}  // namespace quorvale::agent::services::device_link
