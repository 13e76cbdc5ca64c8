#include "link/discovery/advertiser.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "fake_mdns.hpp"

namespace quorvale::link::discovery {
namespace {

using testing::FakePlatform;

const std::string kAdvertiserFp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct AdvertiserRig {
    explicit AdvertiserRig(bool lan_reachable = true, bool mdns_enabled = true)
        : advertiser(platform,
                     {.fingerprint = kAdvertiserFp, .port = 17800, .lan_reachable = lan_reachable,
                      .mdns_enabled = mdns_enabled},
                     [this] { return profile; }, [this](std::string text) { failures.push_back(std::move(text)); }) {}

    FakePlatform platform;
    LinkProfile profile{.name = "Desk", .platform = "linux", .app_version = "1.2.3"};
    std::vector<std::string> failures;
    Advertiser advertiser;
};

TEST(Advertiser, StartsOnlyWhenReachableAndSwitchedOn) {
    const struct {
        const char* name;
        bool lan_reachable;
        bool mdns_enabled;
        bool advertises;
    } rows[] = {
        {"reachable, mDNS on", true, true, true},
        {"not reachable", false, true, false},
        {"mDNS off", true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AdvertiserRig rig(row.lan_reachable, row.mdns_enabled);
        rig.advertiser.pairing_code_opened();
        rig.advertiser.pairing_code_opened();  // a second code starts nothing more
        EXPECT_EQ(rig.advertiser.is_advertising(), row.advertises);
        EXPECT_EQ(rig.platform.created(), row.advertises ? 1u : 0u);
        EXPECT_TRUE(rig.failures.empty());
    }
}

TEST(Advertiser, RegistersTheLinkRecord) {
    AdvertiserRig rig;
    rig.profile.platform.reset();
    rig.profile.app_version.reset();
    rig.advertiser.peers_refreshed(true);
    ASSERT_EQ(rig.platform.created(), 1u);
    const auto log = rig.platform.responder(0);
    ASSERT_EQ(log->registered.size(), 1u);
    const ServiceInfo& info = log->registered[0];
    EXPECT_EQ(info.service_type, "_quorvale._tcp.local.");
    EXPECT_EQ(info.instance, "0123456789ab");
    EXPECT_EQ(info.full_name(), "0123456789ab._quorvale._tcp.local.");
    EXPECT_EQ(info.host, "0123456789ab.local.");
    EXPECT_EQ(info.port, 17800);
    EXPECT_EQ(info.priority, 0);
    EXPECT_EQ(info.weight, 0);
    EXPECT_EQ(info.txt, (std::vector<std::string>{"fp=" + kAdvertiserFp, "name=Desk", "plat=", "ver="}));
}

TEST(Advertiser, CodeAndPeersDecideWithdrawal) {
    const struct {
        const char* name;
        bool peers;
        bool advertising_after_clear;
    } rows[] = {
        {"code cleared while a linked device exists", true, true},
        {"code cleared without linked devices", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AdvertiserRig rig;
        rig.advertiser.peers_refreshed(row.peers);
        rig.advertiser.pairing_code_opened();
        ASSERT_TRUE(rig.advertiser.is_advertising());
        rig.advertiser.pairing_code_cleared();
        EXPECT_EQ(rig.advertiser.is_advertising(), row.advertising_after_clear);
        EXPECT_EQ(rig.platform.responder(0)->shutdowns, row.advertising_after_clear ? 0 : 1);
    }
}

TEST(Advertiser, LastPeerGoneWithdrawsUnlessACodeIsOpen) {
    AdvertiserRig rig;
    rig.advertiser.peers_refreshed(true);
    rig.advertiser.pairing_code_opened();
    rig.advertiser.peers_refreshed(false);
    EXPECT_TRUE(rig.advertiser.is_advertising());
    rig.advertiser.pairing_code_cleared();
    EXPECT_FALSE(rig.advertiser.is_advertising());
    rig.advertiser.peers_refreshed(true);
    EXPECT_TRUE(rig.advertiser.is_advertising());
    rig.advertiser.peers_refreshed(false);
    EXPECT_FALSE(rig.advertiser.is_advertising());
    EXPECT_EQ(rig.platform.created(), 2u);
    EXPECT_EQ(rig.platform.responder(1)->shutdowns, 1);
}

TEST(Advertiser, FailuresAreReportedAndRetriedOnTheNextTrigger) {
    AdvertiserRig rig;
    rig.platform.fail_create = "no multicast interface";
    rig.advertiser.pairing_code_opened();
    EXPECT_FALSE(rig.advertiser.is_advertising());
    ASSERT_EQ(rig.failures.size(), 1u);
    EXPECT_EQ(rig.failures[0], "link io error: no multicast interface");

    rig.platform.fail_create.reset();
    rig.platform.fail_register = [](const ServiceInfo&) { return std::optional<std::string>("record refused"); };
    rig.advertiser.ensure_advertising();
    EXPECT_FALSE(rig.advertiser.is_advertising());
    ASSERT_EQ(rig.failures.size(), 2u);
    EXPECT_EQ(rig.failures[1], "link io error: record refused");
    EXPECT_EQ(rig.platform.responder(0)->shutdowns, 1);  // the refused responder is discarded

    rig.platform.fail_register = nullptr;
    rig.advertiser.ensure_advertising();
    EXPECT_TRUE(rig.advertiser.is_advertising());
    EXPECT_EQ(rig.failures.size(), 2u);
}

TEST(Advertiser, PortMoveWithoutAdvertisingOnlyRecordsThePort) {
    AdvertiserRig rig;
    ASSERT_TRUE(rig.advertiser.refresh_advertisement(18000).ok());
    EXPECT_EQ(rig.platform.created(), 0u);
    rig.advertiser.pairing_code_opened();
    EXPECT_EQ(rig.platform.responder(0)->registered.at(0).port, 18000);
}

TEST(Advertiser, PortMoveRestoresTheOldPortOnFailure) {
    const struct {
        const char* name;
        bool restore_fails;
        std::string error;
        std::size_t registrations;
    } rows[] = {
        {"restored", false, "link io error: port 18000 refused", 2},
        {"restore fails too", true,
         "link io error: mDNS port update failed: link io error: port 18000 refused; restoring previous port failed: "
         "link io error: port 17800 refused",
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AdvertiserRig rig;
        rig.advertiser.pairing_code_opened();
        const bool restore_fails = row.restore_fails;
        rig.platform.fail_register = [restore_fails](const ServiceInfo& info) -> std::optional<std::string> {
            if (info.port == 18000 || restore_fails) return "port " + std::to_string(info.port) + " refused";
            return std::nullopt;
        };
        auto moved = rig.advertiser.refresh_advertisement(18000);
        ASSERT_FALSE(moved.ok());
        EXPECT_EQ(moved.error().display(), row.error);
        EXPECT_EQ(rig.advertiser.port(), 17800);
        const auto log = rig.platform.responder(0);
        ASSERT_EQ(log->registered.size(), row.registrations);
        EXPECT_EQ(log->registered.back().port, 17800);
    }
    AdvertiserRig moved;
    moved.advertiser.pairing_code_opened();
    ASSERT_TRUE(moved.advertiser.refresh_advertisement(18000).ok());
    EXPECT_EQ(moved.advertiser.port(), 18000);
    EXPECT_EQ(moved.platform.responder(0)->registered.back().port, 18000);
    EXPECT_EQ(moved.platform.created(), 1u);
}

TEST(Advertiser, ProfileChangeRegistersAgainUnderTheSameName) {
    AdvertiserRig rig;
    rig.advertiser.refresh_after_profile_change();  // not advertising: nothing to do
    rig.advertiser.pairing_code_opened();
    rig.profile.name = "Kitchen";
    rig.advertiser.refresh_after_profile_change();
    const auto log = rig.platform.responder(0);
    ASSERT_EQ(log->registered.size(), 2u);
    EXPECT_EQ(log->registered[1].instance, log->registered[0].instance);
    EXPECT_EQ(log->registered[1].txt[1], "name=Kitchen");

    log::ScopedCapture capture;
    rig.platform.fail_register = [](const ServiceInfo&) { return std::optional<std::string>("busy"); };
    rig.advertiser.refresh_after_profile_change();
    ASSERT_EQ(capture.count("could not refresh the mDNS advertisement after a rename"), 1u);
    EXPECT_EQ(capture.records().back().field("error"), "link io error: busy");
    EXPECT_TRUE(rig.advertiser.is_advertising());
}

}  // namespace
}  // namespace quorvale::link::discovery
