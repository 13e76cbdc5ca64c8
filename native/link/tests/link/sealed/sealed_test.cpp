// sealed_test.cpp: reading the sealed headers, the clock window at the edges of 64-bit time,
// the form checks, the replay cache and the replies of the peer routes.
#include <gtest/gtest.h>

#include <limits>

#include <boost/json.hpp>

#include "link/sealed/sealed.hpp"

namespace quorvale::link::sealed {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Both values are 64 hex digits, so they pass the form check until a test changes them. The device
// id has to stay in lower case, because that check refuses 'A' there; the tag accepts either case.
const std::string kDevice(64, 'a');
const std::string kTag(64, 'b');

// The names are spelled in three different casings so that a lookup comparing case exactly would
// find no device and fail the test. The timestamp alone varies between callers.
HeaderList headers_with_ts(std::string ts) {
    return {{"x-quorlink-device", kDevice}, {"X-QUORLINK-TAG", kTag}, {"X-QuorLink-Nonce", "n1"},
            {"X-QuorLink-Enc", "v2"},       {"X-QuorLink-Ts", std::move(ts)}};
}

TEST(SealedHeaders, NamesCompareWithoutCaseAndTheTimestampReadsStrictly) {
    // A timestamp that can't be read in full gives 0 instead of failing the whole read. One
    // leading sign is allowed, so "+1700000000" reads as 1700000000 while "++1", "+" and " 1" give
    // 0. The limits are exact: 9223372036854775807 is kept, one more gives 0, and
    // -9223372036854775808 still fits although its magnitude doesn't.
    const struct {
        std::string text;
        std::int64_t ts;
    } cases[] = {
        {"1700000000", 1700000000}, {"+1700000000", 1700000000}, {"-5", -5},          {"", 0},
        {"17000x", 0},              {"++1", 0},                  {"9223372036854775807", kMax},
        {"9223372036854775808", 0}, {"-9223372036854775808", kMin}, {" 1", 0},        {"+", 0},
    };
    for (const auto& c : cases) {
        auto read = read_sealed_headers(headers_with_ts(c.text));
        ASSERT_TRUE(read) << c.text;
        EXPECT_EQ(read->ts, c.ts) << c.text;
        EXPECT_EQ(read->device, kDevice);
        EXPECT_EQ(read->enc, "v2");
    }
}

TEST(SealedHeaders, MissingDeviceOrTagOrInvisibleBytesMeanNoHeaders) {
    EXPECT_FALSE(read_sealed_headers(HeaderList{{"X-QuorLink-Tag", kTag}}));
    EXPECT_FALSE(read_sealed_headers(HeaderList{{"X-QuorLink-Device", kDevice}}));
    // A control byte or a byte outside ASCII makes a required header count as missing, and without
    // the device or the tag there is nothing to return.
    EXPECT_FALSE(read_sealed_headers(HeaderList{{"X-QuorLink-Device", kDevice + "\x01"}, {"X-QuorLink-Tag", kTag}}));
    EXPECT_FALSE(read_sealed_headers(HeaderList{{"X-QuorLink-Device", kDevice}, {"X-QuorLink-Tag", "\xc3\xa9"}}));
    // A nonce with a control byte is absent, not refused here: the form check refuses it.
    auto read = read_sealed_headers(HeaderList{{"X-QuorLink-Device", kDevice}, {"X-QuorLink-Tag", kTag},
                                               {"X-QuorLink-Nonce", "a\x7f"}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->nonce, "");
    EXPECT_FALSE(well_formed(*read));
}

TEST(SealedHeaders, FormChecks) {
    const SealedRequestHeaders good{.device = kDevice, .nonce = "abc-DEF_09", .tag = kTag, .enc = "v2", .ts = 1};
    EXPECT_TRUE(well_formed(good));
    // Works on a fresh copy of the good headers, so an expectation below depends on its own change
    // alone and not on earlier ones.
    auto with = [&](auto change) {
        SealedRequestHeaders h = good;
        change(h);
        return well_formed(h);
    };
    EXPECT_FALSE(with([](auto& h) { h.enc = "V2"; }));
    EXPECT_FALSE(with([](auto& h) { h.enc = ""; }));
    EXPECT_FALSE(with([](auto& h) { h.device = std::string(64, 'A'); }));
    EXPECT_FALSE(with([](auto& h) { h.device = std::string(63, 'a'); }));
    // The right length isn't enough: 'g' is the first letter past the hex digits.
    EXPECT_FALSE(with([](auto& h) { h.device = std::string(63, 'a') + "g"; }));
    EXPECT_FALSE(with([](auto& h) { h.nonce = ""; }));
    // The nonce may have 1 to 64 characters: 65 is refused here and 64 passes on the next line.
    EXPECT_FALSE(with([](auto& h) { h.nonce = std::string(65, 'n'); }));
    EXPECT_TRUE(with([](auto& h) { h.nonce = std::string(64, 'n'); }));
    // Letters, digits, '-' and '_' pass, as in "abc-DEF_09". A dot or base64 padding doesn't, so a
    // sender has to leave the '=' signs off.
    EXPECT_FALSE(with([](auto& h) { h.nonce = "a.b"; }));
    EXPECT_FALSE(with([](auto& h) { h.nonce = "ab=="; }));
    EXPECT_TRUE(with([](auto& h) { h.tag = std::string(64, 'F'); }));
    EXPECT_FALSE(with([](auto& h) { h.tag = std::string(63, 'f'); }));
    EXPECT_FALSE(with([](auto& h) { h.tag = std::string(63, 'f') + "x"; }));
}

TEST(ClockWindow, EdgesAndExtremesWithoutOverflow) {
    // The window includes both ends: a difference of 120 passes in either direction and 121 fails.
    EXPECT_TRUE(within_clock_window(1000, 1000 - 120));
    EXPECT_TRUE(within_clock_window(1000, 1000 + 120));
    EXPECT_FALSE(within_clock_window(1000, 1000 - 121));
    EXPECT_FALSE(within_clock_window(1000, 1000 + 121));
    // The true distance here is 2^64 - 1, which a signed 64-bit subtraction can't hold; a wrapped
    // result could look like a small difference and pass.
    EXPECT_FALSE(within_clock_window(kMax, kMin));
    EXPECT_FALSE(within_clock_window(kMin, kMax));
    // The distance from 0 to the minimum is 2^63, one more than the largest signed value, so
    // taking a plain absolute value would overflow too.
    EXPECT_FALSE(within_clock_window(0, kMin));
    // Close to the limits the window must still work: adding 120 to the maximum would overflow,
    // yet a time exactly 120 below it is inside.
    EXPECT_TRUE(within_clock_window(kMax, kMax - 120));
    EXPECT_TRUE(within_clock_window(kMin + 120, kMin));
}

TEST(ReplayExpiry, TakesTheLaterTimeAndSaturates) {
    // The expiry is the later of the two times plus 120: max(1000, 900) + 120 = 1120, and with
    // 1100 as the second time it is 1220. Counting from the later one keeps the entry for as long
    // as the clock window could still accept the request.
    EXPECT_EQ(replay_expiry(1000, 900), 1120);
    EXPECT_EQ(replay_expiry(1000, 1100), 1220);
    // The sum would pass the maximum by 110, so it stops there. A wrapped, negative expiry would
    // let the entry be pruned at once.
    EXPECT_EQ(replay_expiry(kMax - 10, 0), kMax);
    EXPECT_EQ(replay_expiry(0, kMax), kMax);
    // Here the sum is exactly the maximum, the last case that needs no clamping.
    EXPECT_EQ(replay_expiry(0, kMax - 120), kMax);
}

TEST(ReplayCache, RefusesARepeatUntilItsExpiryAndPrunesInOrder) {
    ReplayCache cache;
    // The arguments are the key, the current time and the expiry. The first and third entries
    // share expiry 220, so equal expiries must not replace each other.
    EXPECT_TRUE(cache.check_and_insert("d:1", 100, 220));
    EXPECT_TRUE(cache.check_and_insert("d:2", 100, 230));
    EXPECT_TRUE(cache.check_and_insert("d:3", 100, 220));
    // At 219 the entry that expires at 220 still blocks. The refused call must not store its own
    // expiry 339, or the insert at 220 further down would fail.
    EXPECT_FALSE(cache.check_and_insert("d:1", 219, 339));
    EXPECT_EQ(cache.size(), 3u);
    // At its expiry an entry is gone; an entry expiring later stays.
    EXPECT_TRUE(cache.check_and_insert("d:1", 220, 340));
    EXPECT_EQ(cache.size(), 2u);  // d:3 went, d:1 is back, d:2 stays
    // The entry for d:2 lives until 230, so 229 is the last time that refuses it. Had this refusal
    // extended it to 349, the prune at 230 would leave two entries instead of one.
    EXPECT_FALSE(cache.check_and_insert("d:2", 229, 349));
    cache.prune(230);
    EXPECT_EQ(cache.size(), 1u);
    // What remains is d:1 with expiry 340, which the latest possible time removes.
    cache.prune(kMax);
    EXPECT_EQ(cache.size(), 0u);
}

TEST(SealedReplies, CarryTheirStatusesHeadersAndBodies) {
    const SealedReply sealed = sealed_reply("xyz");
    EXPECT_EQ(sealed.status, 200u);
    EXPECT_EQ(find_header(sealed.headers, "x-quorlink-enc"), std::optional<std::string_view>("v2"));
    EXPECT_EQ(find_header(sealed.headers, "content-type"), std::optional<std::string_view>("application/octet-stream"));
    EXPECT_EQ(find_header(sealed.headers, "cache-control"), std::optional<std::string_view>("no-store"));

    const SealedReply refused = reply_for(SealedRejection::unauthorized(kReasonClockSkew), 1234);
    EXPECT_EQ(refused.status, 401u);
    // Comparing parsed JSON makes the order of the members irrelevant, but an extra or missing
    // member still fails. The server time is the second argument of the call, passed through
    // unchanged.
    EXPECT_EQ(boost::json::parse(refused.body),
              (boost::json::object{{"success", false}, {"message", "unauthorized"}, {"reason", "clockSkew"}, {"serverTime", 1234}}));

    const SealedReply store = reply_for(SealedRejection::failed(link_error(LinkErrc::store, "disk gone")), 0);
    EXPECT_EQ(store.status, 500u);
    // The message is the error's display text with its prefix, so the peer sees the detail "disk
    // gone" as well.
    EXPECT_EQ(boost::json::parse(store.body).as_object().at("message"), "link store error: disk gone");

    const SealedReply bad = reply_for(SealedRejection::refused("invalid url"), 0);
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(boost::json::parse(bad.body).as_object().at("message"), "invalid url");
}

}  // namespace
}  // namespace quorvale::link::sealed
