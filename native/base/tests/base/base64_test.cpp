// Base64: one spelling per byte string, written and read back, and a description of the first fault otherwise.
#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace quorvale::base64 {
namespace {

TEST(StrictBase64, DecodesCanonicalText) {
    const struct {
        std::string_view text;
        std::string_view bytes;
    } cases[] = {{"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYmFy", "foobar"}, {"+/+/", "\xfb\xff\xbf"}};
    for (const auto& c : cases) {
        auto decoded = decode_strict(c.text);
        ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error();
        EXPECT_EQ(decoded.value(), c.bytes) << c.text;
    }
}

TEST(StrictBase64, NamesTheFault) {
    const struct {
        std::string_view text;
        std::string_view error;
    } cases[] = {
        {"Zg", "invalid padding"},
        {"Zg=", "invalid padding"},
        {"Zm9", "invalid padding"},
        {"Zh==", "invalid last symbol 'h' at offset 1"},
        {"Zm9=", "invalid last symbol '9' at offset 2"},
        {"Z", "invalid input length 1"},
        {"Zm9vY", "invalid input length 5"},
        {"Zm9v\n", "invalid symbol byte 0x0a at offset 4"},
        {"Zm-v", "invalid symbol '-' at offset 2"},
        {"Z===", "invalid symbol '=' at offset 1"},
        {"Zg==Zg==", "invalid symbol '=' at offset 2"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_strict(c.text);
        ASSERT_FALSE(decoded.ok()) << c.text;
        EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
}

TEST(StrictBase64, UrlFormHasNoPaddingAndItsOwnTwoSymbols) {
    const struct {
        std::string_view text;
        std::string_view bytes;  // unused when `error` is set
        std::string_view error;
    } cases[] = {
        {"", "", ""},
        {"Zg", "f", ""},
        {"Zm8", "fo", ""},
        {"Zm9vYmFy", "foobar", ""},
        {"-_-_", "\xfb\xff\xbf", ""},
        {"Zg==", "", "invalid padding"},
        {"Zm8=", "", "invalid padding"},
        {"Zh", "", "invalid last symbol 'h' at offset 1"},
        {"Zm9", "", "invalid last symbol '9' at offset 2"},
        {"Z", "", "invalid input length 1"},
        {"+/+/", "", "invalid symbol '+' at offset 0"},
        {"Zm9v/", "", "invalid symbol '/' at offset 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode_strict(c.text, Alphabet::url_unpadded);
        if (c.error.empty()) {
            ASSERT_TRUE(decoded.ok()) << decoded.error();
            EXPECT_EQ(decoded.value(), c.bytes);
        } else {
            ASSERT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.error(), c.error);
        }
    }
    // The standard form still refuses the URL symbols.
    EXPECT_FALSE(decode_strict("-_-_").ok());
}

// Every tail length in both alphabets, with the bytes whose symbols differ between them.
TEST(Base64Encode, WritesTheOneSpellingTheDecoderAccepts) {
    const struct {
        std::string_view bytes;
        std::string_view standard;
        std::string_view url;
    } cases[] = {{"", "", ""},
                 {"f", "Zg==", "Zg"},
                 {"fo", "Zm8=", "Zm8"},
                 {"foo", "Zm9v", "Zm9v"},
                 {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                 {"\xfb\xff\xbf", "+/+/", "-_-_"},
                 {"\xfb\xff", "+/8=", "-_8"}};
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.bytes), c.standard);
        EXPECT_EQ(encode(c.bytes, Alphabet::url_unpadded), c.url);
        auto back = decode_strict(encode(c.bytes, Alphabet::url_unpadded), Alphabet::url_unpadded);
        ASSERT_TRUE(back.ok()) << c.url << ": " << back.error();
        EXPECT_EQ(back.value(), c.bytes);
    }
}

}  // namespace
}  // namespace quorvale::base64
