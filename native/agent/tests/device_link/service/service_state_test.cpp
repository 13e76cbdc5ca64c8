// The link service's state on a manual clock: the event loop's handling of each engine event,
// the pairing-request list (16 at most, 60 s each), the pairing code's generations racing their
// expiry, the addresses shown with a code, and the host error of each link error.
#include "device_link/service/service_state.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "async/channel.hpp"
#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "device_link/service/host_errors.hpp"
#include "device_link/service/pairing_code.hpp"
#include "device_link/storage/link_storage.hpp"
#include "../../test_runtime.hpp"

namespace quorvale::agent::device_link::service {
namespace {

using namespace std::chrono_literals;
using agent::testing::eventually;
using agent::testing::make_runtime;

// The key bytes, secret and name are the same for all peers, so two peers differ only in
// fingerprint and last-seen time, the values the tests look at.
link::LinkedPeer service_peer(std::string fingerprint, std::int64_t last_seen) {
    link::LinkedPeer peer;
    peer.fingerprint = std::move(fingerprint);
    peer.identity_pub.fill(1);
    peer.name = "Desk";
    peer.link_secret.bytes().fill(2);
    peer.last_seen_at = last_seen;
    return peer;
}

// The fingerprint has a default so that many sessions can come from one device. This matters for
// the limit test: 17 requests with the same fingerprint must stay separate entries, since only an
// equal session id replaces one.
link::IncomingPairing incoming(std::string session, std::string fingerprint = "f00d") {
    return link::IncomingPairing{.session_id = std::move(session),
                                   .sas = "123456",
                                   .peer_name = "Phone",
                                   .peer_fingerprint = std::move(fingerprint),
                                   .peer_platform = std::nullopt,
                                   .requests_control = true};
}

// An engine handle that counts calls instead of doing network work. Issuing a code opens the
// advertising and clear_pairing_code closes it, while clear_pairing_codes only counts, so a test
// can tell an expiry, which closes the window, from a withdrawal, which also drops the codes.
class FakeLinkManager final : public LinkManagerHandle {
public:
    void spawn_run_loop() override {}
    net::awaitable<void> refresh_presence() override { co_return; }
    Result<void, Error> refresh_advertisement(std::uint16_t) override { return {}; }
    void set_local_addresses(std::vector<std::string>) override {}
    std::string issue_pairing_code() override {
        ++issued;
        advertising = true;
        // The number of the call is the last digit, so the first two codes are 000001 and 000002
        // and a test can name them in advance.
        return "00000" + std::to_string(issued.load());
    }
    void clear_pairing_codes() override { ++codes_cleared; }
    void clear_pairing_code() override {
        ++windows_closed;
        advertising = false;
    }

    // The counters are atomic because an expiry running on the runtime can change them while the
    // test thread polls.
    std::atomic<int> issued{0};
    std::atomic<int> codes_cleared{0};
    std::atomic<int> windows_closed{0};
    std::atomic<bool> advertising{false};
};

// The fixture joins a real store, event hub and runtime to a clock that moves only when told.
// Tests either call state_ directly or call start_loop and then feed engine events through send.
class AgentLinkServiceTest : public ::testing::Test {
protected:
    AgentLinkServiceTest() {
        state_ = std::make_shared<LinkServiceState>(store_, hub_, rt_->executor(), clock_);
        // The wall clock starts at a fixed second, so expiry times can be written as exact
        // numbers: a request that arrives now expires at 1'700'000'060'000 ms.
        clock_.set_system_time(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    }
    ~AgentLinkServiceTest() override {
        // Dropping the sender first closes the channel, which is what ends the event loop; the
        // fixture's reference to the state is given up after that, while the runtime still exists.
        sender_.reset();
        state_.reset();
    }

    // This must run before send, because sender_ is empty until then. The loop owns the receiving
    // end and shares the state.
    void start_loop() {
        auto [sender, receiver] = async::channel<link::LinkEvent>(link::kLinkEventCapacity);
        sender_.emplace(std::move(sender));
        loop_ = async::spawn(rt_->executor(), run_event_loop(state_, std::move(receiver)));
    }
    // Success means that the channel took the event, not that the loop has handled it, so tests
    // wait with eventually before they look at the effect.
    void send(link::LinkEvent event) {
        // A failing ASSERT in a helper leaves only the helper; the test is marked as failed but
        // goes on.
        ASSERT_TRUE(agent::testing::run(*rt_, sender_->send(std::move(event))).ok());
    }
    std::vector<std::string> sessions() {
        std::vector<std::string> out;
        for (const auto& request : state_->pairing_requests()) out.push_back(request.session_id);
        return out;
    }
    // The last published pairing-request list.
    std::optional<std::vector<protocol::LinkPairingRequestDto>> last_published_requests() {
        std::optional<std::vector<protocol::LinkPairingRequestDto>> out;
        // Reading goes on to the first receive that fails, and a later list overwrites an earlier
        // one, so the result is the newest. A nullopt means that no list came since the last
        // drain, while an empty vector means that an empty list was published.
        for (auto frame = events_.try_recv(); frame.ok(); frame = events_.try_recv()) {
            const auto& event = std::get<protocol::AgentEvent>(frame.value()->event.event);
            if (auto* list = event.get_if<protocol::AgentEventKind::link_pairing_requests_changed>()) out = *list;
        }
        return out;
    }
    std::optional<std::vector<protocol::LinkDeviceInfo>> last_published_devices() {
        std::optional<std::vector<protocol::LinkDeviceInfo>> out;
        // Frames of other kinds are thrown away here, and the request helper does the same over
        // the same receiver. A test that needs both lists cannot call the two helpers one after
        // the other and expect to find both.
        for (auto frame = events_.try_recv(); frame.ok(); frame = events_.try_recv()) {
            const auto& event = std::get<protocol::AgentEvent>(frame.value()->event.event);
            if (auto* list = event.get_if<protocol::AgentEventKind::linked_devices_changed>()) out = *list;
        }
        return out;
    }
    const log::CapturedRecord* find_log(std::string_view message) {
        // The records are copied into a member so that the returned pointer outlives the call. The
        // next call replaces them, so a pointer must not be kept across two calls.
        records_ = logs_.records();
        for (const auto& record : records_) {
            if (record.message == message) return &record;
        }
        return nullptr;
    }
    bool sleepers_at_least(std::size_t n) {
        // Tests wait here before they advance the clock. If the clock moved before the timer had
        // started to sleep, the timer would count its full time from the later moment and the
        // expected expiry would not come.
        return eventually([&] { return clock_.sleepers() >= n; });
    }

    log::ScopedCapture logs_;
    std::vector<log::CapturedRecord> records_;
    async::ManualClock clock_;
    test_files::TempDir temp_;
    state::AgentStateStore store_{state::AgentState{}, std::make_shared<state::DataDirectory>(temp_.path())};
    event_hub::EventHub hub_{event_hub::AgentStateTables{}};
    // The subscription is made while the fixture is built, so it covers whatever a test causes to
    // be published.
    event_hub::EventReceiver events_ = hub_.subscribe();
    // Declared after the clock, store and hub, so it is destroyed before them; work on the runtime
    // uses all three.
    std::unique_ptr<async::Runtime> rt_ = make_runtime();
    std::shared_ptr<LinkServiceState> state_;
    std::optional<link::LinkEventSender> sender_;
    async::JoinHandle<void> loop_;
};

TEST_F(AgentLinkServiceTest, AtMostSixteenRequestsAreKeptDroppingTheOldest) {
    start_loop();
    for (int i = 1; i <= 17; ++i) send(incoming("s" + std::to_string(i)));
    // A size of 16 is already reached after s16, so the wait also needs s17 at the end to be sure
    // that the last event was handled.
    ASSERT_TRUE(eventually([&] { return sessions().size() == 16 && sessions().back() == "s17"; }));
    EXPECT_EQ(sessions().front(), "s2");
    // s5 is still listed at this point. Sending it again must move it to the end without raising
    // the count or pushing out another session.
    send(incoming("s5"));
    ASSERT_TRUE(eventually([&] { return sessions().back() == "s5"; }));
    EXPECT_EQ(sessions().size(), 16u) << "a newer request of the same session replaces the older";
    const auto published = last_published_requests();
    ASSERT_TRUE(published);
    EXPECT_EQ(published->size(), 16u);
    EXPECT_EQ(published->back().expires_at_unix_ms, 1'700'000'000'000 + 60'000);
    // The clock has not moved since the request arrived, so the whole 60 s are left.
    EXPECT_EQ(published->back().ttl_ms, 60'000u);
    EXPECT_TRUE(published->back().requests_control);
}

TEST_F(AgentLinkServiceTest, ARequestExpiresSixtySecondsAfterItArrived) {
    start_loop();
    send(incoming("early"));
    // The timeline is: early arrives at 0 s and is due at 60 s, late arrives at 30 s and is due at
    // 90 s. Each timer must be asleep before the clock moves on.
    ASSERT_TRUE(sleepers_at_least(1));
    clock_.advance(30s);
    send(incoming("late"));
    ASSERT_TRUE(sleepers_at_least(2));
    EXPECT_EQ(state_->pairing_requests().front().ttl_ms, 30'000u) << "recomputed at each publication";
    clock_.advance(29s);
    // At 59 s neither request is due; the next single second takes away early alone.
    EXPECT_EQ(sessions(), (std::vector<std::string>{"early", "late"}));
    clock_.advance(1s);
    ASSERT_TRUE(eventually([&] { return sessions() == std::vector<std::string>{"late"}; }));
    // This reaches 90 s, when late is due.
    clock_.advance(30s);
    ASSERT_TRUE(eventually([&] { return sessions().empty(); }));
    // The list is published after the service has dropped the request.
    EXPECT_TRUE(eventually([&] {
        const auto published = last_published_requests();
        return published && published->empty();
    }));
}

TEST_F(AgentLinkServiceTest, AnExpiredRequestStillListedShowsZeroTimeLeft) {
    // The request is added directly to the state with no timer behind it, so it stays listed after
    // its time. It expires at second 1'700'000'010 and the clock is set to 1'700'000'020; the 10 s
    // overrun must show as 0, as an unsigned time left would otherwise wrap to a huge value.
    state_->add_pairing_request(protocol::LinkPairingRequestDto{.session_id = "x", .expires_at_unix_ms = 1'700'000'010'000});
    clock_.set_system_time(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'020)));
    EXPECT_EQ(state_->pairing_requests().front().ttl_ms, 0u);
    // A time before 1970 counts as zero before the 60 s are added, so -1 s gives 60'000 and not
    // 59'000. One second after the epoch gives 61'000.
    EXPECT_EQ(request_expiry(std::chrono::system_clock::time_point(-1s)), 60'000);
    EXPECT_EQ(request_expiry(std::chrono::system_clock::time_point(std::chrono::seconds(1))), 61'000);
}

TEST_F(AgentLinkServiceTest, APairingEndsItsRequestsMarksThePeerOnlineAndSignalsTheRoster) {
    std::vector<json::value> stored = {storage::peer_to_value(service_peer("0123456789abcdef", 1)),
                                       storage::peer_to_value(service_peer("other", 2))};
    // The store and the list are parameters and not captures, so they live in the coroutine's own
    // frame and do not depend on the lambda object. The store is a copy, yet the write shows up in
    // the published devices below, so copies share one state.
    agent::testing::run(*rt_, [](state::AgentStateStore store, std::vector<json::value> list) -> net::awaitable<void> {
        auto locked = co_await store.lock();
        locked->linked_devices = std::move(list);
    }(store_, std::move(stored)));
    // The watcher is taken before the loop starts, so the pairing's change counts as new to it.
    auto roster = state_->roster_changes();
    start_loop();
    send(incoming("a", "0123456789abcdef"));
    send(incoming("b", "someone else"));
    // The pairing removes requests by the peer's fingerprint, not by session: a goes because it
    // came from this device, and b stays.
    send(link::Paired{service_peer("0123456789abcdef", 1)});
    ASSERT_TRUE(eventually([&] { return state_->presence().contains("0123456789abcdef"); }));
    ASSERT_TRUE(eventually([&] { return roster.has_changed(); }));
    EXPECT_EQ(sessions(), (std::vector<std::string>{"b"}));
    ASSERT_TRUE(eventually([&] { return find_log("device paired") != nullptr; }));
    // The log holds only the first 12 of the fingerprint's 16 characters.
    EXPECT_EQ(find_log("device paired")->field("fingerprint"), "0123456789ab");
    // Request a asked for control, but the paired peer record grants none, and the log follows the
    // record.
    EXPECT_EQ(find_log("device paired")->field("grants_control"), "false");
    std::optional<std::vector<protocol::LinkDeviceInfo>> devices;
    ASSERT_TRUE(eventually([&] {
        // The list is stored outside the lambda because reading it drains the events; a later poll
        // would not find it again.
        if (auto latest = last_published_devices()) devices = latest;
        return devices.has_value();
    }));
    ASSERT_EQ(devices->size(), 2u);
    // The peer last seen at 2 comes before the one last seen at 1, although it is stored second.
    // It is offline because only the paired device was marked as present.
    EXPECT_EQ(devices->at(0).fingerprint, "other");
    EXPECT_FALSE(devices->at(0).online);
    EXPECT_TRUE(devices->at(1).online);

    send(link::Revoked{"0123456789abcdef"});
    ASSERT_TRUE(eventually([&] { return find_log("linked device revoked the pairing") != nullptr; }));
    EXPECT_EQ(find_log("linked device revoked the pairing")->field("fingerprint"), "0123456789ab");
    // A revocation keeps the device's presence entry and sets it to false, while the unpairing
    // below removes the entry altogether.
    ASSERT_TRUE(eventually([&] { return state_->presence().at("0123456789abcdef") == false; }));
    send(link::Unpaired{"0123456789abcdef"});
    ASSERT_TRUE(eventually([&] { return !state_->presence().contains("0123456789abcdef"); }));
    // Closing goes by session id, so it ends b without touching presence.
    send(link::PairingClosed{"b"});
    ASSERT_TRUE(eventually([&] { return sessions().empty(); }));
}

TEST_F(AgentLinkServiceTest, TheLoopEndsWhenTheEngineIsGone) {
    start_loop();
    // An advertising failure is only logged and must not stop the loop.
    send(link::AdvertisingFailed{"no multicast"});
    ASSERT_TRUE(eventually([&] { return find_log("device link subsystem error") != nullptr; }));
    EXPECT_EQ(find_log("device link subsystem error")->field("error"), "no multicast");
    // This was the only sender, so the channel closes and the loop returns by itself; join then
    // reports success without any cancelling.
    sender_.reset();
    EXPECT_TRUE(agent::testing::run(*rt_, loop_.join()).ok());
}

// ---- The pairing code ----

class PairingCodeTest : public AgentLinkServiceTest {
protected:
    std::shared_ptr<FakeLinkManager> manager_ = std::make_shared<FakeLinkManager>();
    // The source captures its own shared reference, so the manager stays alive for as long as an
    // expiry holds the source.
    ManagerSource current_ = [m = manager_] { return std::static_pointer_cast<LinkManagerHandle>(m); };
};

TEST_F(PairingCodeTest, OnlyTheNewestCodesExpiryEndsTheAdvertising) {
    EXPECT_EQ(create_pairing_code(*state_, *manager_, current_), "000001");
    ASSERT_TRUE(sleepers_at_least(1));
    // The first code is made at 0 s and is due at 120 s; the second is made at 60 s and is due at
    // 180 s.
    clock_.advance(60s);
    EXPECT_EQ(create_pairing_code(*state_, *manager_, current_), "000002");
    EXPECT_EQ(state_->pairing_code(), "000002");
    ASSERT_TRUE(sleepers_at_least(2));
    clock_.advance(60s);  // the first code's 120 s are up
    // A drop from two sleepers to one shows that the first timer has woken. It finds that a newer
    // code has taken over and leaves the advertising open.
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
    EXPECT_EQ(manager_->windows_closed.load(), 0);
    EXPECT_TRUE(manager_->advertising.load());
    // At 180 s the second timer wakes. Its code is still the newest, so this expiry closes the
    // window.
    clock_.advance(60s);
    ASSERT_TRUE(eventually([&] { return manager_->windows_closed.load() == 1; }));
    EXPECT_FALSE(manager_->advertising.load());
    EXPECT_EQ(state_->pairing_code(), "000002") << "the expiry only ends the advertising";
    EXPECT_EQ(manager_->codes_cleared.load(), 0);
}

TEST_F(PairingCodeTest, WithdrawingAnOlderCodeLeavesTheNewerOneActive) {
    create_pairing_code(*state_, *manager_, current_);
    create_pairing_code(*state_, *manager_, current_);
    // Read after both codes exist, so the check below shows that withdrawing an outdated code does
    // not advance the generation, which would cut the newer code off from its own expiry.
    const auto generation = state_->pairing_generation();
    EXPECT_TRUE(clear_pairing_code(*state_, manager_, std::string("000001")).ok());
    EXPECT_EQ(state_->pairing_code(), "000002");
    EXPECT_EQ(state_->pairing_generation(), generation);
    EXPECT_EQ(manager_->windows_closed.load(), 0);

    // Withdrawing the current code forgets it and tells the manager both to drop its codes and to
    // close the window, once each.
    EXPECT_TRUE(clear_pairing_code(*state_, manager_, std::string("000002")).ok());
    EXPECT_EQ(state_->pairing_code(), std::nullopt);
    EXPECT_EQ(manager_->codes_cleared.load(), 1);
    EXPECT_EQ(manager_->windows_closed.load(), 1);
    // A withdrawal does not cancel the timers, so both are still asleep. They run out at 120 s,
    // and neither may close the window a second time.
    ASSERT_TRUE(sleepers_at_least(2));
    clock_.advance(120s);
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 0; }));
    EXPECT_EQ(manager_->windows_closed.load(), 1) << "a withdrawn code's expiry does nothing";
}

TEST_F(PairingCodeTest, WithdrawingWithoutACodeAlwaysClosesThePairingWindow) {
    const auto generation = state_->pairing_generation();
    EXPECT_TRUE(clear_pairing_code(*state_, manager_, std::nullopt).ok());
    // The generation advances although there was no code, so an expiry from an earlier generation
    // can no longer match.
    EXPECT_EQ(state_->pairing_generation(), generation + 1);
    EXPECT_EQ(manager_->codes_cleared.load(), 1);
    EXPECT_EQ(manager_->windows_closed.load(), 1);
    // Without a manager the call returns an error, which is how a host without the device link
    // answers.
    auto unavailable = clear_pairing_code(*state_, nullptr, std::nullopt);
    ASSERT_FALSE(unavailable.ok());
    EXPECT_EQ(unavailable.error().display(), "device link not available on this host");
}

TEST(PairingAddresses, FollowTheListenerAndTheAdvertisedEntries) {
    const auto at = [](std::string_view ip, std::uint16_t port) { return listener::SocketAddress{*listener::IpAddress::parse(ip), port}; };
    std::vector<std::string> probed;
    // The probe returns the local address that would be used to reach a target and notes each
    // question. One target has no route, one gives a link-local address, and the other two give
    // the same LAN address, so missing, unusable and repeated answers are all covered in one run.
    const RouteProbe probe = [&](const listener::IpAddress& target, std::uint16_t port) -> std::optional<listener::IpAddress> {
        probed.push_back(target.to_string() + ":" + std::to_string(port));
        if (target == listener::IpAddress::v4(10, 0, 0, 1)) return std::nullopt;
        if (target == listener::IpAddress::v4(172, 16, 0, 1)) return listener::IpAddress::v4(169, 254, 1, 1);
        return listener::IpAddress::v4(192, 168, 1, 5);
    };
    // A loopback listener has no address of its own to show, and an advertised entry that cannot
    // be parsed counts as no entry. A usable entry is shown with the listener's port.
    EXPECT_TRUE(pairing_addresses({}, at("127.0.0.1", 17900), probe).empty());
    EXPECT_TRUE(pairing_addresses({"bad host!"}, at("127.0.0.1", 17900), probe).empty());
    EXPECT_EQ(pairing_addresses({"192.168.1.9"}, at("127.0.0.1", 17900), probe),
              (std::vector<std::string>{"http://192.168.1.9:17900"}));
    EXPECT_EQ(pairing_addresses({}, at("10.1.2.3", 17900), probe), (std::vector<std::string>{"http://10.1.2.3:17900"}));
    // Nothing has been probed so far: a loopback listener or one bound to a specific address is
    // settled without asking for routes.
    EXPECT_TRUE(probed.empty());
    EXPECT_EQ(pairing_addresses({"bad host!"}, at("0.0.0.0", 17900), probe),
              (std::vector<std::string>{"http://192.168.1.5:17900"}));
    EXPECT_EQ(probed, (std::vector<std::string>{"8.8.8.8:17900", "192.168.0.1:17900", "10.0.0.1:17900", "172.16.0.1:17900"}));
    probed.clear();
    pairing_addresses({}, at("0.0.0.0", 0), probe);
    // A listener port of 0 is replaced by 1 for the probe.
    EXPECT_EQ(probed.front(), "8.8.8.8:1");
}

TEST(LinkHostErrors, EachLinkErrorHasItsHostKind) {
    using K = api::ApiHostError::Kind;
    using E = quorvale::link::LinkErrc;
    struct Case {
        quorvale::link::LinkServiceError error;
        K kind;
        std::string message;
    };
    // Several link errors share one host error, so the difference between them is lost to the
    // host: clock_skew and not_paired both read "unauthorized" here. Store and io errors keep
    // their detail in an internal error, and mistakes in the request itself become bad requests
    // with their own text.
    const std::vector<Case> cases = {
        {quorvale::link::link_error(E::invalid_code), K::BadRequest, "pairing code invalid or expired"},
        {quorvale::link::link_error(E::unreachable), K::Unavailable, "app shutting down"},
        {quorvale::link::link_error(E::unavailable), K::Unavailable, "app shutting down"},
        {quorvale::link::link_error(E::not_paired), K::Unauthorized, "unauthorized"},
        {quorvale::link::link_error(E::clock_skew), K::Unauthorized, "unauthorized"},
        {quorvale::link::link_error(E::authentication_failed), K::Unauthorized, "unauthorized"},
        {quorvale::link::link_error(E::store, "disk full"), K::Internal, "link store error: disk full"},
        {quorvale::link::link_error(E::io, "reset"), K::Internal, "link io error: reset"},
        {quorvale::link::link_error(E::peer_outdated), K::BadRequest,
         "peer link protocol is outdated; update Quorvale on both devices"},
        {quorvale::link::LinkServiceError::save_dir_not_absolute(), K::BadRequest,
         "save directory is not an absolute path for the target device"},
        {quorvale::link::LinkServiceError::invalid_argument("url"), K::BadRequest, "invalid url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto host = host_error_of(c.error);
        // Kind and text are both checked, because rows such as invalid_code and peer_outdated
        // share a kind and differ only in the message.
        EXPECT_EQ(host.kind(), c.kind);
        EXPECT_EQ(host.display(), c.message);
    }
}

}  // namespace
}  // namespace quorvale::agent::device_link::service
