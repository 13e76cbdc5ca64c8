// manual_probe_test.cpp: probing an address the user typed: what the /ping answer yields as a
// discovered device, what counts as another service, and what is remembered for pairing.
#include <gtest/gtest.h>

#include "link_test_support.hpp"

namespace quorvale::link::testing {
namespace {

class ManualProbe : public ::testing::Test {
protected:
    TwoDevices devices;
    const std::string site = "http://10.0.0.5:17800";

    // The typed text must be a valid address, since the parse result is used unchecked; only
    // failures of the probe itself come back as LinkError.
    Result<protocol::DiscoveryCandidate, LinkError> probe(std::string text = "10.0.0.5") {
        return run(devices.context, devices.initiator.manager->probe_address(transport::parse_address(text).value()));
    }
    void answer(json::object ping) { devices.http->sites[site].ping = std::move(ping); }
};

TEST_F(ManualProbe, TheAnswerBecomesAManualDeviceAndIsRemembered) {
    const std::string fingerprint(64, 'f');
    // The name carries outer spaces and a right-to-left override (U+202E). Both have to go, while
    // the inner space stays, to give "Kitchen PC".
    answer({{"app", "Quorvale"}, {"version", " 0.6.3 "}, {"linkFingerprint", fingerprint},
            {"linkName", "  Kitchen\u202e PC "}, {"linkPlatform", "linux"}});
    auto found = probe();
    ASSERT_TRUE(found.ok()) << found.error().display();
    EXPECT_EQ(found.value().fingerprint, std::optional<std::string>(fingerprint));
    EXPECT_EQ(found.value().name, "Kitchen PC");
    EXPECT_EQ(found.value().platform, std::optional<std::string>("linux"));
    EXPECT_EQ(found.value().app_version, std::optional<std::string>("0.6.3"));
    EXPECT_EQ(found.value().host, "10.0.0.5");
    EXPECT_EQ(found.value().port, 17800);
    EXPECT_TRUE(found.value().manual);
    EXPECT_EQ(devices.initiator.manager->probed_fingerprint(site), std::optional<std::string>(fingerprint));
    // The fingerprint is kept for less than 600 s: it is still there at 599 s and gone one second
    // later.
    devices.clock.advance(std::chrono::seconds(599));
    EXPECT_TRUE(devices.initiator.manager->probed_fingerprint(site));
    devices.clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(devices.initiator.manager->probed_fingerprint(site));
}

TEST_F(ManualProbe, WithoutANameOrFingerprintTheHostNamesItAndNothingIsRemembered) {
    // An empty fingerprint and a blank name count as absent, so the name falls back to the host.
    answer({{"app", "Quorvale"}, {"linkFingerprint", ""}, {"linkName", "   "}});
    auto found = probe();
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value().name, "10.0.0.5");
    EXPECT_EQ(found.value().fingerprint, std::nullopt);
    EXPECT_EQ(found.value().platform, std::nullopt);
    EXPECT_EQ(devices.initiator.manager->probed_fingerprint(site), std::nullopt);
}

TEST_F(ManualProbe, OtherServicesAreNamedAsSuch) {
    answer({{"success", true}, {"linkFingerprint", std::string(64, 'f')}});
    auto no_app = probe();
    ASSERT_FALSE(no_app.ok());
    EXPECT_EQ(no_app.error().display(), "endpoint is not a Quorvale service: /ping response is not from Quorvale");
    devices.http->canned["/ping"] = wire::PeerAnswer{.status = 200, .location = std::nullopt, .body = "<html>hi</html>",
                                                     .body_error = std::nullopt};
    auto html = probe();
    ASSERT_FALSE(html.ok());
    EXPECT_EQ(html.error().display(), "endpoint is not a Quorvale service: HTTP 200 OK but the body is not JSON");
    auto nobody = probe("10.0.0.99");
    ASSERT_FALSE(nobody.ok());
    EXPECT_EQ(nobody.error().display(), "link io error: no route to host");
    // The first answer did carry a full fingerprint, but a refused probe must leave nothing behind
    // for pairing.
    EXPECT_EQ(devices.initiator.manager->probed_fingerprint(site), std::nullopt);
}

}  // namespace
}  // namespace quorvale::link::testing
