/*
 * Pins down the limits of pairing: how a random word becomes a six-digit code, how long codes,
 * failures and sessions live, and when failed attempts block an address. Times are passed in as
 * offsets from one fixed start and random words come from a list, so nothing waits and expiry can
 * be checked just before and exactly at its limit. An address first goes through attempt_key, and
 * the resulting text is the key under which PairingAttempts counts failures.
 */
#include "link/pairing/codes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace quorvale::link::pairing {
namespace {

using std::chrono::seconds;
using boost::asio::ip::make_address;

const TimePoint kStart = TimePoint{} + std::chrono::hours(1);

// Each call uses up one word and writes it high byte first, repeating it if the span is longer
// than four bytes. The position sits behind a shared pointer, so copies of the source continue the
// same list. at() throws once the words run out, so an unexpected extra draw fails the test.
RandomSource fixed_words(std::vector<std::uint32_t> words) {
    auto state = std::make_shared<std::pair<std::vector<std::uint32_t>, std::size_t>>(std::move(words), 0);
    return [state](std::span<std::uint8_t> out) {
        const std::uint32_t word = state->first.at(state->second++);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(word >> (8 * (3 - i % 4)));
    };
}

TEST(PairingCodeDraw, MapsWordsUniformlyOntoSixDigits) {
    struct Row {
        std::vector<std::uint32_t> words;
        std::uint32_t number;
    };
    // The number is the high half of word times 1,000,000: 0x80000000 gives exactly 500,000. For
    // 4294 the product is 4,294,000,000, which is 967,296 short of 2^32, so the second word
    // decides: 0xFFFFFFFF adds 999,999 and carries into 1, while 0 leaves 0.
    const Row rows[] = {
        {{0}, 0},
        {{0xFFFFFFFF, 0}, 999'999},
        {{0x80000000}, 500'000},
        // A low word in the biased band takes a second draw; a large one carries.
        {{4294, 0xFFFFFFFF}, 1},
        {{4294, 0}, 0},
    };
    for (const Row& row : rows) EXPECT_EQ(draw_code_number(fixed_words(row.words)), row.number) << row.words.front();
}

TEST(PairingCodes, OneLiveCodeForUpTo119Seconds) {
    PairingCodes codes;
    // 65,536 times 1,000,000 divided by 2^32 is 15.26, so the number is 15, padded with zeros to
    // six digits.
    const std::string first = codes.issue(fixed_words({0x00010000}), kStart);
    EXPECT_EQ(first, "000015");
    EXPECT_EQ(first.size(), 6u);
    const std::string second = codes.issue(fixed_words({0x80000000}), kStart);
    EXPECT_EQ(second, "500000");
    EXPECT_FALSE(codes.position(first)) << "a new code replaces the previous one";
    EXPECT_EQ(codes.position("500000"), std::optional<std::size_t>(0));
    EXPECT_FALSE(codes.position("500000 "));

    // Age 119.999 s still counts as live; at exactly 120 s the code is gone.
    codes.prune_expired(kStart + seconds(119) + std::chrono::milliseconds(999));
    EXPECT_TRUE(codes.position(second));
    codes.prune_expired(kStart + seconds(120));
    EXPECT_FALSE(codes.position(second));
}

TEST(PairingAttemptKey, GroupsByAddressFamily) {
    struct Row {
        const char* address;
        const char* key;
    };
    // An IPv4-mapped address shares the key of its IPv4 form. Other IPv6 addresses keep their
    // first four groups, without leading zeros and with zero groups written out, so "::1" becomes
    // "0:0:0:0::/64".
    for (const Row row : {Row{"192.168.1.20", "192.168.1.20"}, Row{"::ffff:10.0.0.7", "10.0.0.7"},
                          Row{"fd12:3456:789a:1::5", "fd12:3456:789a:1::/64"},
                          Row{"fd12:3456:789a:1:ffff::9", "fd12:3456:789a:1::/64"},
                          Row{"2001:db8:0:0a::1", "2001:db8:0:a::/64"}, Row{"::1", "0:0:0:0::/64"}}) {
        EXPECT_EQ(attempt_key(make_address(row.address)), row.key) << row.address;
    }
    EXPECT_EQ(attempt_key(std::nullopt), "unknown");
}

TEST(PairingAttempts, TenPerKeyAndTwoHundredInAll) {
    PairingAttempts attempts;
    const std::string blocked = attempt_key(make_address("192.168.1.20"));
    const std::string other = attempt_key(make_address("192.168.1.21"));
    for (int i = 0; i < 9; ++i) attempts.record_failure(blocked, kStart);
    EXPECT_FALSE(attempts.is_blocked(blocked, kStart));
    attempts.record_failure(blocked, kStart);
    EXPECT_TRUE(attempts.is_blocked(blocked, kStart));
    EXPECT_FALSE(attempts.is_blocked(other, kStart));
    // Failures age out after 120 s.
    EXPECT_TRUE(attempts.is_blocked(blocked, kStart + seconds(119)));
    EXPECT_FALSE(attempts.is_blocked(blocked, kStart + seconds(120)));
    // No prune was called: is_blocked itself removed the expired key.
    EXPECT_EQ(attempts.key_count(), 0u);

    // Two hundred spread over many keys block everyone, even a key with none.
    for (int i = 0; i < 200; ++i) attempts.record_failure("10.0.0." + std::to_string(i % 50), kStart);
    EXPECT_TRUE(attempts.is_blocked(other, kStart));
    EXPECT_FALSE(attempts.is_blocked(other, kStart + seconds(120)));
}

TEST(PairingAttempts, OneSixtyFourShareAKeyAndTheMapStopsAt257Keys) {
    PairingAttempts attempts;
    // Five failures from each address add up to ten on one key, which also blocks ::77, an address
    // that never failed.
    for (const char* address : {"fd12:3456:789a:1::5", "fd12:3456:789a:1::9"}) {
        for (int i = 0; i < 5; ++i) attempts.record_failure(attempt_key(make_address(address)), kStart);
    }
    EXPECT_TRUE(attempts.is_blocked(attempt_key(make_address("fd12:3456:789a:1::77")), kStart));
    EXPECT_FALSE(attempts.is_blocked(attempt_key(make_address("fd12:3456:789a:2::5")), kStart));

    PairingAttempts many;
    for (int i = 0; i < 256; ++i) many.record_failure("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200), kStart);
    EXPECT_EQ(many.key_count(), 256u);
    // With 256 keys held, a new address gets no key of its own; its failure is counted under
    // "unknown", the key that attempt_key gives when there is no address.
    many.record_failure("172.16.0.1", kStart);
    EXPECT_EQ(many.key_count(), 257u);
    EXPECT_EQ(many.failures_of("172.16.0.1"), 0u);
    EXPECT_EQ(many.failures_of("unknown"), 1u);
    many.record_failure("172.16.0.2", kStart);
    EXPECT_EQ(many.key_count(), 257u);
    EXPECT_EQ(many.failures_of("unknown"), 2u);
}

TEST(PairingAttempts, AKeyKeepsAtMost64Points) {
    PairingAttempts attempts;
    // By second 69 no failure is 120 s old, so the drop from 70 to 64 comes from the cap alone.
    for (int i = 0; i < 70; ++i) attempts.record_failure("10.0.0.1", kStart + seconds(i));
    EXPECT_EQ(attempts.failures_of("10.0.0.1"), 64u);
    // The six oldest went first: the points of seconds 6 to 69 remain, and at 126 the one of 6 ages out.
    attempts.prune(kStart + seconds(126));
    EXPECT_EQ(attempts.failures_of("10.0.0.1"), 63u);
}

TEST(PendingPairings, SessionsLive180SecondsAndDropTheirSecrets) {
    PendingPairings pending;
    PendingPairing session;
    session.created_at = kStart;
    pending.insert("a", session);
    // insert keeps its own copy, so changing the session here leaves "a" at its earlier time. At
    // 180 s "a" expires while "b" is 170 s old.
    session.created_at = kStart + seconds(10);
    pending.insert("b", session);
    pending.prune_expired(kStart + seconds(179));
    EXPECT_EQ(pending.size(), 2u);
    pending.prune_expired(kStart + seconds(180));
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.find("a"), nullptr);
    // take hands the session over and removes it, so it works once per id.
    EXPECT_TRUE(pending.take("b").has_value());
    EXPECT_FALSE(pending.take("b").has_value());
}

TEST(BegunPairings, EntriesLive180Seconds) {
    BegunPairings begun;
    begun.insert("t", BegunPairing{.created_at = kStart});
    begun.prune_expired(kStart + seconds(179));
    EXPECT_NE(begun.find("t"), nullptr);
    // The limit is exclusive here too: an age of exactly 180 s is expired.
    begun.prune_expired(kStart + seconds(180));
    EXPECT_EQ(begun.find("t"), nullptr);
}

}  // namespace
}  // namespace quorvale::link::pairing
