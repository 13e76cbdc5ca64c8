/*
 * Checks how an advertiser turns an advertisement into an mDNS service record and how long it
 * keeps the responder that announces it. Each test calls start or stop on a rig and then reads,
 * from the fake platform, how many responders were made and what each one registered. Together
 * they fix the life cycle: the first start creates a responder, later starts reuse it, a stop or a
 * failed first registration shuts it down, and a failed later registration leaves it running.
 */
#include "link/discovery/advertiser.hpp"

#include <gtest/gtest.h>

#include "fake_mdns.hpp"

namespace quorvale::link::discovery {
namespace {

using testing::FakePlatform;

const std::string kAdvertiserFp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The advertiser owns its platform; the test keeps the records of the one behind it.
class Forwarding final : public MdnsPlatform {
public:
    explicit Forwarding(FakePlatform& inner) : inner_(inner) {}
    Result<std::unique_ptr<MdnsResponder>, LinkError> create_responder() override { return inner_.create_responder(); }

private:
    // Held by reference, so the fake must outlive the advertiser that owns this object.
    FakePlatform& inner_;
};

struct AdvertiserRig {
    // Declared before the advertiser, so it is built first and destroyed last; the Forwarding
    // inside the advertiser refers to it.
    FakePlatform platform;
    MdnsAdvertiser advertiser{std::make_unique<Forwarding>(platform)};

    static Advertisement record(std::string name, std::uint16_t port = 17800) {
        return Advertisement{.fingerprint = kAdvertiserFp,
                             .profile = {.name = std::move(name), .platform = "linux", .app_version = "1.2.3"},
                             .port = port,
                             .addresses = {}};
    }
};

TEST(MdnsAdvertiser, RegistersTheLinkRecord) {
    AdvertiserRig rig;
    Advertisement bare = AdvertiserRig::record("Desk");
    // Without platform and version the record still carries the keys, as "plat=" and "ver=".
    bare.profile.platform.reset();
    bare.profile.app_version.reset();
    ASSERT_TRUE(rig.advertiser.start(bare).ok());
    ASSERT_EQ(rig.platform.created(), 1u);
    const auto log = rig.platform.responder(0);
    ASSERT_EQ(log->registered.size(), 1u);
    const ServiceInfo& info = log->registered[0];
    EXPECT_EQ(info.service_type, "_quorvale._tcp.local.");
    // The instance label is the first 12 digits of the fingerprint, so it stays the same through a
    // rename or a port change.
    EXPECT_EQ(info.instance, "0123456789ab");
    EXPECT_EQ(info.full_name(), "0123456789ab._quorvale._tcp.local.");
    EXPECT_EQ(info.host, "0123456789ab.local.");
    EXPECT_EQ(info.port, 17800);
    EXPECT_EQ(info.priority, 0);
    EXPECT_EQ(info.weight, 0);
    // The order counts: the tests below read the name from txt[1].
    EXPECT_EQ(info.txt, (std::vector<std::string>{"fp=" + kAdvertiserFp, "name=Desk", "plat=", "ver="}));
}

// A rename or a moved port is registered on the responder that runs: one responder, the same
// instance, no goodbye in between. A stop shuts it down; the next start makes a new one.
TEST(MdnsAdvertiser, LaterStartsRegisterOnTheRunningResponder) {
    AdvertiserRig rig;
    ASSERT_TRUE(rig.advertiser.start(AdvertiserRig::record("Desk")).ok());
    ASSERT_TRUE(rig.advertiser.start(AdvertiserRig::record("Kitchen")).ok());
    ASSERT_TRUE(rig.advertiser.start(AdvertiserRig::record("Kitchen", 18000)).ok());
    ASSERT_EQ(rig.platform.created(), 1u);
    const auto log = rig.platform.responder(0);
    ASSERT_EQ(log->registered.size(), 3u);
    EXPECT_EQ(log->registered[1].instance, log->registered[0].instance);
    EXPECT_EQ(log->registered[1].txt[1], "name=Kitchen");
    EXPECT_EQ(log->registered[2].port, 18000);
    EXPECT_EQ(log->shutdowns, 0);

    rig.advertiser.stop();
    // A second stop finds nothing running, so the shutdown count stays at 1.
    rig.advertiser.stop();
    EXPECT_EQ(log->shutdowns, 1);
    ASSERT_TRUE(rig.advertiser.start(AdvertiserRig::record("Kitchen")).ok());
    EXPECT_EQ(rig.platform.created(), 2u);
}

TEST(MdnsAdvertiser, ARefusedRegistrationKeepsWhatRuns) {
    AdvertiserRig rig;
    // Creation fails before a responder exists, so created() does not count this attempt and
    // responder(0) below belongs to the next one.
    rig.platform.fail_create = "no multicast interface";
    auto uncreated = rig.advertiser.start(AdvertiserRig::record("Desk"));
    ASSERT_FALSE(uncreated.ok());
    EXPECT_EQ(uncreated.error().display(), "link io error: no multicast interface");

    // A first registration refused: the responder made for it is shut down and not kept.
    rig.platform.fail_create.reset();
    rig.platform.fail_register = [](const ServiceInfo&) { return std::optional<std::string>("record refused"); };
    auto refused = rig.advertiser.start(AdvertiserRig::record("Desk"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "link io error: record refused");
    EXPECT_EQ(rig.platform.responder(0)->shutdowns, 1);
    rig.platform.fail_register = nullptr;
    ASSERT_TRUE(rig.advertiser.start(AdvertiserRig::record("Desk")).ok());
    // One responder for the refused registration and one for the start that worked.
    ASSERT_EQ(rig.platform.created(), 2u);

    // A later one refused: the running responder keeps announcing the record it had.
    rig.platform.fail_register = [](const ServiceInfo& info) -> std::optional<std::string> {
        if (info.txt[1] == "name=Attic") return "busy";
        return std::nullopt;
    };
    auto busy = rig.advertiser.start(AdvertiserRig::record("Attic"));
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().display(), "link io error: busy");
    const auto log = rig.platform.responder(1);
    EXPECT_EQ(log->shutdowns, 0);
    // The log keeps accepted records, so Desk alone shows that the refused one replaced nothing.
    ASSERT_EQ(log->registered.size(), 1u);
    EXPECT_EQ(log->registered[0].txt[1], "name=Desk");
    EXPECT_EQ(rig.platform.created(), 2u);
}

}  // namespace
}  // namespace quorvale::link::discovery
