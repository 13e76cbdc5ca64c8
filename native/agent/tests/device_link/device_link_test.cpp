// The link identity in the agent state, in the form the link store reads.
#include "device_link/device_link.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "base/testing/temp_files.hpp"
#include "device_link/storage/link_storage.hpp"
#include "../test_runtime.hpp"
#include "../../../link/tests/link/discovery/fake_mdns.hpp"

namespace quorvale::agent::device_link {
namespace {

// Checks how the identity seed is written to and read from JSON, how the start's port announces,
// moves and discovers devices over mDNS, and how stored peers and environment values are read. The
// port tests share one fixture, whose store, event hub, runtime and fake mDNS platform stand
// around a real StartLinkPort. A test makes a port, has it create an engine and, for discovery,
// puts that engine in the port's slot and starts the link service. It then feeds browse events
// through the fake responder and reads the result from the hub's tables. Those events are handled
// asynchronously, so the tests wait for the list to change before they inspect it.
LinkIdentitySeed counting_seed() {
    LinkIdentitySeed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
    return seed;
}

// The 32 bytes of counting_seed: ten groups of three bytes give 40 characters, and the two bytes
// left over give three characters and one padding sign, 44 in all.
constexpr const char* kCountingSeedB64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

TEST(LinkIdentityStorage, TheSeedIsWrittenAsAStandardBase64String) {
    const json::value written = identity_value_of(counting_seed());
    ASSERT_TRUE(written.is_string());
    EXPECT_EQ(written.as_string(), kCountingSeedB64);
    EXPECT_EQ(written.as_string().size(), 44u);
}

TEST(LinkIdentityStorage, ReadsTheFormsOfThePart) {
    // An absent part and a JSON null both succeed with an empty optional. That is a different
    // answer from the error below, so a missing seed is never confused with a damaged one.
    EXPECT_EQ(identity_seed_of(std::nullopt).value(), std::nullopt);
    EXPECT_EQ(identity_seed_of(json::value(nullptr)).value(), std::nullopt);
    EXPECT_EQ(identity_seed_of(json::value(kCountingSeedB64)).value(), counting_seed());
    // Whitespace around the text is dropped before decoding, here a leading space and a trailing
    // newline.
    EXPECT_EQ(identity_seed_of(json::value(std::string(" ") + kCountingSeedB64 + "\n")).value(), counting_seed());
    // In the object form only secretB64 matters; an unknown member such as x does not make the
    // seed unreadable.
    EXPECT_EQ(identity_seed_of(json::value(json::object{{"secretB64", kCountingSeedB64}, {"x", 1}})).value(),
              counting_seed());
}

TEST(LinkIdentityStorage, AnythingElseIsPresentButUnreadable) {
    // The Base64 rows hold the decoder to one spelling per seed. With two bytes in the last group,
    // the low two bits of its last character must be zero: '8' stands for 60, binary 111100, but
    // '9' stands for 61, binary 111101. A lenient decoder would drop the extra bit and return the
    // same 32 bytes.
    const std::vector<json::value> unreadable = {
        json::value(5),
        json::value(true),
        json::value(json::array{}),
        json::value(json::object{{"secretB64", 5}}),
        json::value(json::object{{"seed", std::string(64, 'a') + "0"}}),
        json::value("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"),      // unpadded
        json::value("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9="),     // non-zero trailing bits
        json::value("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="),     // 31 bytes
        json::value("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"),     // 33 bytes
    };
    for (const auto& value : unreadable) {
        // Names the JSON value in a failure message, since every row runs through the same
        // assertions.
        SCOPED_TRACE(json::serialize(value));
        auto read = identity_seed_of(value);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().display(), "the stored link identity seed is present but unreadable");
    }
}


// ---- The start's port: mDNS wiring, the listener's moves, the views at start ----

LinkIdentitySeed port_seed() {
    // A fixed seed, so that the fingerprint a test computes with fingerprint_of(port_seed()) is
    // the one the engine announces as its own.
    LinkIdentitySeed seed{};
    seed.fill(7);
    return seed;
}

// Only the fingerprint and the revoked flag differ between test peers. The key and the secret are
// constant fillers, and the fingerprint is not derived from the key, so a test may choose one that
// is easy to recognise.
quorvale::link::LinkedPeer port_peer(std::string fingerprint, bool revoked) {
    quorvale::link::LinkedPeer peer;
    peer.fingerprint = std::move(fingerprint);
    peer.identity_pub.fill(3);
    peer.name = "Shelf";
    peer.link_secret.bytes().fill(4);
    peer.revoked = revoked;
    return peer;
}

// Takes the engine's place in the port's slot and keeps what the port passes on, so a listener
// move can be checked without any mDNS. The methods these tests do not look at do nothing.
class RecordingManager final : public LinkManagerHandle {
public:
    void spawn_run_loop() override {}
    net::awaitable<void> refresh_presence() override { co_return; }
    Result<void, Error> refresh_advertisement(std::uint16_t port) override {
        // A refused port returns before it is recorded, so ports lists only the advertisements
        // that were accepted.
        if (refuse) return Err(Error::message("link io error: no room"));
        ports.push_back(port);
        return {};
    }
    void set_local_addresses(std::vector<std::string> addresses) override { local = std::move(addresses); }
    std::string issue_pairing_code() override { return {}; }
    void clear_pairing_codes() override {}
    void clear_pairing_code() override {}

    bool refuse = false;
    std::vector<std::uint16_t> ports;
    std::vector<std::string> local;
};

class StartLinkPortTest : public ::testing::Test {
protected:
    // Builds a port listening on the given address at 17900, with the stored records as its linked
    // devices. Each call replaces env_ and store_, which the previous port was built on, so a test
    // finishes with one port before it makes the next.
    std::shared_ptr<StartLinkPort> make_port(MapEnvironment env, std::string_view listener,
                                             std::vector<json::value> stored = {}) {
        env_ = std::move(env);
        state::AgentState initial;
        initial.linked_devices = std::move(stored);
        store_.emplace(std::move(initial), std::make_shared<state::DataDirectory>(temp_.path()));
        auto port = std::make_shared<StartLinkPort>(rt_->executor(), env_, false,
                                                    listener::SocketAddress{*listener::IpAddress::parse(listener), 17900},
                                                    *store_, hub_);
        // The port takes ownership of the platform it gets from this factory, so it receives a
        // forwarding wrapper while platform_ stays with the fixture. All ports of a test therefore
        // add to the same created() count. The lambda captures the fixture, which must outlive its
        // use.
        port->set_mdns_platform([this] {
            return std::unique_ptr<quorvale::link::discovery::MdnsPlatform>(
                std::make_unique<Forwarding>(platform_));
        });
        return port;
    }
    // Creates the engine for `port` and lets it look at the roster, as the start does.
    std::shared_ptr<LinkManagerHandle> started(StartLinkPort& port, bool lan_reachable) {
        auto created = port.create_manager(LinkProfile{.display_name = "Desk", .platform = "macos", .version = "1.0",
                                                       .lan_reachable = lan_reachable},
                                           port.derive_identity(port_seed()));
        // The ASSERT macros return without a value and cannot be used in a function that returns a
        // pointer. The failure is recorded with EXPECT, and the null return keeps the error result
        // from being read as a value.
        EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().display());
        if (!created.ok()) return nullptr;
        auto manager = created.value().manager;
        // Runs the roster check to its end before returning, so callers can inspect the announced
        // records at once, without waiting.
        agent::testing::run(*rt_, manager->refresh_presence());
        return manager;
    }

    // The platform is owned by the port's advertiser; the test keeps the records.
    class Forwarding final : public quorvale::link::discovery::MdnsPlatform {
    public:
        explicit Forwarding(quorvale::link::discovery::testing::FakePlatform& inner) : inner_(inner) {}
        // Responders are created by the shared fake, which is why a test can still reach them
        // through platform_.responder(i) after the port has let go of its wrapper.
        Result<std::unique_ptr<quorvale::link::discovery::MdnsResponder>, quorvale::link::LinkError> create_responder() override {
            return inner_.create_responder();
        }

    private:
        quorvale::link::discovery::testing::FakePlatform& inner_;
    };

    MapEnvironment env_;
    test_files::TempDir temp_;
    // Empty until make_port fills it, because the store takes its initial state, including the
    // linked devices, at construction.
    std::optional<state::AgentStateStore> store_;
    event_hub::EventHub hub_{event_hub::AgentStateTables{}};
    quorvale::link::discovery::testing::FakePlatform platform_;
    // Declared last and so destroyed first, while the hub, the store and the fake platform still
    // exist.
    std::unique_ptr<async::Runtime> rt_ = agent::testing::make_runtime();
};

// An announcement needs three things together: a linked device that is not revoked, a listener the
// LAN can reach, and mDNS left on. The first block has all three, and each later port lacks
// exactly one.
TEST_F(StartLinkPortTest, AnActiveLinkedDeviceIsAnnouncedOnlyWhenTheLanCanReachTheListener) {
    const std::vector<json::value> active = {storage::peer_to_value(port_peer(std::string(64, 'e'), false))};
    {
        auto port = make_port(MapEnvironment{}, "127.0.0.1", active);
        auto manager = started(*port, true);
        // Checked with ASSERT because the next lines index responder 0 and its first record, which
        // must exist.
        ASSERT_EQ(platform_.created(), 1u);
        const auto& registered = platform_.responder(0)->registered;
        ASSERT_EQ(registered.size(), 1u);
        EXPECT_EQ(registered[0].instance, fingerprint_of(port_seed()).substr(0, 12));
        EXPECT_EQ(registered[0].port, 17900);
        EXPECT_EQ(platform_.responder(0)->shutdowns, 0);
        // The engine was never put in the port's slot, so releasing this pointer ends it although
        // the port itself is still alive. The shutdown count goes from 0 to 1.
        manager.reset();
        EXPECT_EQ(platform_.responder(0)->shutdowns, 1) << "a released engine withdraws its record";
    }

    auto unreachable = make_port(MapEnvironment{}, "127.0.0.1", active);
    // The returned engine is dropped at once; only the number of responders created so far matters
    // for the remaining cases.
    started(*unreachable, false);
    auto switched_off = make_port(MapEnvironment{{"QUORVALE_MDNS", "Off"}}, "127.0.0.1", active);
    started(*switched_off, true);
    const std::vector<json::value> revoked = {storage::peer_to_value(port_peer(std::string(64, 'e'), true))};
    auto only_revoked = make_port(MapEnvironment{}, "127.0.0.1", revoked);
    started(*only_revoked, true);
    EXPECT_EQ(platform_.created(), 1u) << "nothing announced a second time";
}

TEST_F(StartLinkPortTest, TheListenerMayMoveOnlyToAnotherPortOfItsHost) {
    // One advertised entry has no port and one brings its own. The move below must give the first
    // the new listener port and leave the second as it is.
    auto port = make_port(MapEnvironment{{"QUORVALE_LINK_ADVERTISE_ADDR", "fd00::5, 192.168.1.5:8080"}}, "127.0.0.1");
    auto manager = std::make_shared<RecordingManager>();
    // The slot has to be filled before the moves, since on_endpoint_changed passes the new port to
    // the engine it finds there.
    port->with_listener_address([&](const listener::SocketAddress&) { EXPECT_TRUE(port->fill_manager_slot(manager)); });

    // The port number stays 17900 and only the host differs, so it is the host that gets this
    // refused. The empty ports list below shows that the engine was not even asked.
    auto moved_host = port->on_endpoint_changed(listener::SocketAddress{*listener::IpAddress::parse("192.168.1.2"), 17900});
    ASSERT_FALSE(moved_host.ok());
    EXPECT_EQ(moved_host.error().display(), "invalid bound");
    EXPECT_TRUE(manager->ports.empty());

    manager->refuse = true;
    // Here the host is right and the engine itself refuses. The address must change only after the
    // engine has accepted, or the port would report 18000 while the old record was still being
    // advertised.
    EXPECT_FALSE(port->on_endpoint_changed(listener::SocketAddress{*listener::IpAddress::parse("127.0.0.1"), 18000}).ok());
    listener::SocketAddress current;
    port->with_listener_address([&](const listener::SocketAddress& address) { current = address; });
    EXPECT_EQ(current.port, 17900) << "a refused re-advertisement keeps the old address";

    manager->refuse = false;
    ASSERT_TRUE(port->on_endpoint_changed(listener::SocketAddress{*listener::IpAddress::parse("127.0.0.1"), 18000}).ok());
    EXPECT_EQ(manager->ports, (std::vector<std::uint16_t>{18000}));
    EXPECT_EQ(manager->local, (std::vector<std::string>{"[fd00::5]:18000", "192.168.1.5:8080"}));
    port->with_listener_address([&](const listener::SocketAddress& address) { current = address; });
    EXPECT_EQ(current.port, 18000);
}

// ---- Discovery of other devices: the switch, what is listed, what is published ----

class DiscoveryPortTest : public StartLinkPortTest {
protected:
    // The discovered list the hub holds now, as a client's snapshot shows it.
    std::vector<protocol::LinkDiscoveredPeer> shown() {
        // The guard is released only after the return value has been built, so the list is read
        // entirely under the hub's lock.
        auto guard = hub_.lock();
        return guard.tables().view().link_discovered;
    }
    std::vector<std::string> shown_hosts() {
        std::vector<std::string> hosts;
        for (const auto& peer : shown()) hosts.push_back(peer.host + ":" + std::to_string(peer.port));
        return hosts;
    }
    // Discovery must be on first, because the sender exists only once the responder is browsing. A
    // failed ASSERT leaves this helper but not the calling test. A completed send means only that
    // the event was handed over, so callers still wait for its effect.
    void announce(std::size_t responder, quorvale::link::discovery::BrowseEvent event) {
        auto& sender = platform_.responder(responder)->browse_sender;
        ASSERT_TRUE(sender.has_value());
        ASSERT_TRUE(agent::testing::run(*rt_, sender->send(std::move(event))).ok());
    }
    // Builds the event a browsing engine receives for one device at 192.168.1.last_octet. The
    // instance name takes the first 12 characters of the fingerprint, which a later goodbye must
    // repeat, while the TXT entry fp carries all of them.
    static quorvale::link::discovery::ServiceResolved resolved(const std::string& fingerprint, std::uint8_t last_octet,
                                                               std::uint16_t port, std::string name = "") {
        quorvale::link::discovery::ServiceResolved out{
            .full_name = fingerprint.substr(0, 12) + "._quorvale._tcp.local.",
            .host = fingerprint.substr(0, 12) + ".local.",
            .port = port,
            .ipv4 = {{192, 168, 1, last_octet}},
            .ipv6 = {},
            .txt = {"fp=" + fingerprint}};
        // Without a name there is no name entry at all, rather than one with nothing after the
        // equals sign.
        if (!name.empty()) out.txt.push_back("name=" + name);
        return out;
    }
    // A running engine in the port's slot with the link service reading its events, as the start
    // leaves it.
    std::shared_ptr<LinkManagerHandle> running(StartLinkPort& port) {
        auto created = port.create_manager(LinkProfile{.display_name = "Desk", .platform = "linux", .version = "1.0"},
                                           port.derive_identity(port_seed()));
        EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().display());
        if (!created.ok()) return nullptr;
        auto manager = created.value().manager;
        // The engine goes into the slot before the service starts and before any test calls
        // set_discovery, which is refused while the port has no engine.
        port.with_listener_address([&](const listener::SocketAddress&) { EXPECT_TRUE(port.fill_manager_slot(manager)); });
        // The event stream is moved into the service, so it can be handed over only once; the
        // manager pointer was copied out before that.
        port.spawn_link_service(std::move(created.value().events));
        return manager;
    }
};

TEST_F(DiscoveryPortTest, OnlyUnknownAndRevokedDevicesAreListedAndAGoodbyeRemovesThem) {
    const std::string linked(64, 'a');
    const std::string revoked(64, 'b');
    const std::string stranger(64, 'c');
    const std::string own = fingerprint_of(port_seed());
    const std::vector<json::value> stored = {storage::peer_to_value(port_peer(linked, false)),
                                             storage::peer_to_value(port_peer(revoked, true))};
    auto port = make_port(MapEnvironment{}, "127.0.0.1", stored);
    auto manager = running(*port);
    ASSERT_TRUE(port->set_discovery(true).ok());
    ASSERT_EQ(platform_.created(), 1u) << "discovery browses even when the listener is not reachable from the LAN";
    EXPECT_EQ(platform_.responder(0)->browsed, (std::vector<std::string>{"_quorvale._tcp.local."}));

    // The device's own record and the linked one are sent ahead of the two that should be listed.
    // Once both of those are shown, the earlier events have already been passed over, so a count
    // of two also proves the filtering.
    announce(0, resolved(own, 2, 17900));
    announce(0, resolved(linked, 3, 17901));
    announce(0, resolved(revoked, 4, 17902, "Old laptop"));
    announce(0, resolved(stranger, 5, 17903, "Kitchen"));
    ASSERT_TRUE(agent::testing::eventually([&] { return shown().size() == 2; })) << shown().size();
    const auto listed = shown();
    EXPECT_EQ(listed[0].fingerprint, revoked);
    EXPECT_EQ(listed[0].name, "Old laptop");
    EXPECT_EQ(listed[0].source, "mdns");
    EXPECT_EQ(listed[1].fingerprint, stranger);
    EXPECT_EQ(listed[1].host, "192.168.1.5");
    EXPECT_EQ(listed[1].port, 17903);

    // The stranger's goodbye: the instance label is the first 12 characters of its fingerprint.
    announce(0, quorvale::link::discovery::ServiceRemoved{.service_type = "_quorvale._tcp.local.",
                                                          .full_name = stranger.substr(0, 12) + "._quorvale._tcp.local."});
    ASSERT_TRUE(agent::testing::eventually([&] { return shown().size() == 1; }));
    EXPECT_EQ(shown()[0].fingerprint, revoked);
}

TEST_F(DiscoveryPortTest, SwitchingOffKeepsTheListAndSwitchingOnAgainStartsItEmpty) {
    auto port = make_port(MapEnvironment{}, "127.0.0.1");
    auto manager = running(*port);
    ASSERT_TRUE(port->set_discovery(true).ok());
    announce(0, resolved(std::string(64, 'd'), 7, 18000, "Den"));
    // The device must be in the list before discovery is switched off; otherwise the check that
    // the list is kept would depend on timing.
    ASSERT_TRUE(agent::testing::eventually([&] { return shown().size() == 1; }));

    ASSERT_TRUE(port->set_discovery(false).ok());
    EXPECT_EQ(platform_.responder(0)->shutdowns, 1) << "browsing stops with the switch";
    EXPECT_EQ(shown_hosts(), (std::vector<std::string>{"192.168.1.7:18000"}));

    ASSERT_TRUE(port->set_discovery(true).ok());
    EXPECT_TRUE(shown().empty()) << "a new discovery begins with an empty list";
    // Each switch-on creates a new responder, so later events go to index 1; responder 0 has been
    // shut down.
    ASSERT_EQ(platform_.created(), 2u);
    // A device heard while discovery is on again is listed; one announced without a usable
    // fingerprint is keyed by its address.
    auto plain = resolved(std::string(64, 'd'), 8, 18001);
    // The same 64 letters in upper case are not accepted as a fingerprint. Replacing the whole TXT
    // list also leaves no name entry, so the shown name falls back to the address, 192.168.1.8.
    plain.txt = {"fp=" + std::string(64, 'D')};
    announce(1, plain);
    ASSERT_TRUE(agent::testing::eventually([&] { return shown().size() == 1; }));
    EXPECT_FALSE(shown()[0].fingerprint.has_value());
    EXPECT_EQ(shown()[0].name, "192.168.1.8");
}

TEST_F(DiscoveryPortTest, WithoutAnEngineOrWithMdnsOffNothingBrowses) {
    // This port never gets an engine in its slot, so switching discovery on is an error. With mDNS
    // switched off by the environment, the same call succeeds and simply creates no responder.
    auto idle = make_port(MapEnvironment{}, "127.0.0.1");
    auto refused = idle->set_discovery(true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "device link not available on this host");

    auto off = make_port(MapEnvironment{{"QUORVALE_MDNS", "off"}}, "127.0.0.1");
    auto manager = running(*off);
    EXPECT_TRUE(off->set_discovery(true).ok());
    EXPECT_EQ(platform_.created(), 0u);

    auto failing = make_port(MapEnvironment{}, "127.0.0.1");
    auto engine = running(*failing);
    // Set only after the engine is running, so the failure meets set_discovery and not the
    // creation of the engine. The platform's reason must survive somewhere in the error text.
    platform_.fail_create = "no multicast here";
    auto failed = failing->set_discovery(true);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().display().find("no multicast here"), std::string::npos) << failed.error().display();
}

TEST(LinkStartViews, StoredPeersShowAsTheirReadableRecordsAllOffline) {
    json::object unreadable = storage::peer_to_value(port_peer("b", false));
    // Overwriting the secret spoils an otherwise valid record. Like the bare number 7 it is left
    // out of the list, and neither of them hides the readable peers.
    unreadable["linkSecretB64"] = "";
    auto newest = port_peer("c", true);
    newest.last_seen_at = 9;
    const std::vector<json::value> stored = {storage::peer_to_value(port_peer("a", false)), json::value(7), unreadable,
                                             storage::peer_to_value(newest)};
    const auto devices = linked_devices_of(stored);
    ASSERT_EQ(devices.size(), 2u);
    // Peer c is stored last but listed first, because it was last seen at 9 while a has no such
    // time set.
    EXPECT_EQ(devices[0].fingerprint, "c");
    EXPECT_TRUE(devices[0].revoked);
    EXPECT_FALSE(devices[0].online);
    EXPECT_EQ(devices[1].fingerprint, "a");
    EXPECT_EQ(devices[1].name, "Shelf");
}

TEST(LinkSettingsFromEnvironment, MdnsIsSwitchedOffOnlyByTheExactWords) {
    // Upper and lower case are treated alike, but the value is not trimmed: " off" with its
    // leading space leaves mDNS on, as does a word outside the accepted ones, such as disabled.
    for (const char* off : {"0", "no", "OFF", "False"}) {
        EXPECT_FALSE(mdns_enabled(MapEnvironment{{"QUORVALE_MDNS", off}})) << off;
    }
    for (const char* on : {" off", "disabled", "1", ""}) {
        EXPECT_TRUE(mdns_enabled(MapEnvironment{{"QUORVALE_MDNS", on}})) << on;
    }
    EXPECT_TRUE(mdns_enabled(MapEnvironment{}));
}


TEST(LinkSettingsFromEnvironment, AdvertisedEntriesAreSplitAndTrimmed) {
    // Commas separate the entries, spaces around each are removed, and the blank entry between two
    // commas disappears, which leaves three.
    auto read = advertise_override(MapEnvironment{{"QUORVALE_LINK_ADVERTISE_ADDR", "  192.168.1.5 ,, fd00::5 ,[fd00::5]:8080"}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->addresses, (std::vector<std::string>{"192.168.1.5", "fd00::5", "[fd00::5]:8080"}));
    EXPECT_FALSE(advertise_override(MapEnvironment{}));
    // The byte 0xFF cannot occur in UTF-8, and a value that contains it counts as no override at
    // all.
    EXPECT_FALSE(advertise_override(MapEnvironment{{"QUORVALE_LINK_ADVERTISE_ADDR", "10.0.0.\xff"}}));
    // Entries without a port take the listener's 17900, those with one keep it, and a URL passes
    // through unchanged. Nothing is merged: fd00::5 and [fd00::5] both become [fd00::5]:17900, so
    // six entries in give six out.
    const std::vector<std::string> table = advertised_addresses(
        {"192.168.1.5", "192.168.1.5:8080", "fd00::5", "[fd00::5]", "[fd00::5]:8080", "https://h.example/x"},
        listener::SocketAddress{*listener::IpAddress::parse("127.0.0.1"), 17900});
    EXPECT_EQ(table, (std::vector<std::string>{"192.168.1.5:17900", "192.168.1.5:8080", "[fd00::5]:17900",
                                               "[fd00::5]:17900", "[fd00::5]:8080", "https://h.example/x"}));
}

}  // namespace
}  // namespace quorvale::agent::device_link
