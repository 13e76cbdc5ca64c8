// The link identity in the agent state, in the form the link store reads.
#include "link/device_link.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace quorvale::agent::link {
namespace {

// Byte i holds the value i, so the seed runs from 0 to 31 and a dropped, swapped or shifted byte
// changes the result.
LinkIdentitySeed counting_seed() {
    LinkIdentitySeed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
    return seed;
}

// The 32 bytes of counting_seed() make ten groups of three and a rest of two, hence eleven groups
// of four characters, 44 in all, with one '=' at the end.
constexpr const char* kCountingSeedB64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

TEST(LinkIdentityStorage, TheSeedIsWrittenAsAStandardBase64String) {
    const json::value written = identity_value_of(counting_seed());
    ASSERT_TRUE(written.is_string());
    EXPECT_EQ(written.as_string(), kCountingSeedB64);
    EXPECT_EQ(written.as_string().size(), 44u);
}

TEST(LinkIdentityStorage, ReadsTheFormsOfThePart) {
    // An absent part and a JSON null both read successfully as "no seed", which a caller can tell
    // apart from the error that a damaged value gives.
    EXPECT_EQ(identity_seed_of(std::nullopt).value(), std::nullopt);
    EXPECT_EQ(identity_seed_of(json::value(nullptr)).value(), std::nullopt);
    EXPECT_EQ(identity_seed_of(json::value(kCountingSeedB64)).value(), counting_seed());
    EXPECT_EQ(identity_seed_of(json::value(std::string(" ") + kCountingSeedB64 + "\n")).value(), counting_seed());
    // The object form carries the seed under secretB64, and the extra member x does not spoil the
    // reading.
    EXPECT_EQ(identity_seed_of(json::value(json::object{{"secretB64", kCountingSeedB64}, {"x", 1}})).value(),
              counting_seed());
}

TEST(LinkIdentityStorage, AnythingElseIsPresentButUnreadable) {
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
        SCOPED_TRACE(json::serialize(value));
        auto read = identity_seed_of(value);
        // error() is read only once the result is known to have failed. A row that reads
        // successfully ends the whole test here, so later rows would not run.
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().display(), "the stored link identity seed is present but unreadable");
    }
}

}  // namespace
}  // namespace quorvale::agent::link
