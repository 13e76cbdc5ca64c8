/*
 * Checks the records the gateway sends back: the exact JSON they are written as, the base64 text
 * of icons, the reading of link probe results and the wording of listener errors. Expected JSON is
 * compared as text, so member order is part of what is tested. Large base64 inputs get tests of
 * their own, because they are encoded in chunks whose seams must not show in the output.
 */
#include "protocol/gateway_results.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/tape.hpp"
#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

// Writes a value tree to text, so that a whole record can be compared in one step, order included.
std::string value_text(const json::value& value) {
    std::string out;
    json_writer::value(out, value);
    return out;
}

TEST(GatewayResults, CloudEndpointKeepsMemberOrderAndEmptyTexts) {
    EXPECT_EQ(value_text(CloudEndpointDto{"https://c.example", "https://d.example", false}.to_value()),
              R"({"baseUrl":"https://c.example","defaultBaseUrl":"https://d.example","editable":false})");
    // Empty texts are written as members, not dropped.
    EXPECT_EQ(value_text(CloudEndpointDto{"", "", true}.to_value()), R"({"baseUrl":"","defaultBaseUrl":"","editable":true})");
}

// Lengths of one, two and three bytes give two, one and no padding signs. For 0x89 the bits 100010
// 01 make the letters i (34) and Q (16, after filling with zeros), then "==". The bytes FB FF BF
// give the values 62, 63, 62, 63, which shows the alphabet with + and / rather than the URL
// variant.
TEST(GatewayResults, FileIconIsStandardBase64WithPadding) {
    const struct {
        std::vector<std::uint8_t> bytes;
        const char* png;
    } cases[] = {
        {{}, ""},
        {{0x89}, "iQ=="},
        {{0x89, 0x50}, "iVA="},
        {{0x89, 0x50, 0x4E}, "iVBO"},
        {{0xFB, 0xFF, 0xBF}, "+/+/"},
        {{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, "iVBORw0KGgo="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.png);
        const FileIconDto icon = FileIconDto::from_png(c.bytes);
        EXPECT_EQ(icon.png, c.png);
        // The expected JSON can be glued together by hand because no base64 character needs
        // escaping.
        EXPECT_EQ(value_text(icon.to_value()), std::string(R"({"png":")") + c.png + "\"}");
    }
}

TEST(GatewayResults, LongInputsEncodeAcrossChunks) {
    // Two bytes more than 3 * 2^20, which is 3145730 bytes. They encode to 4 * 1048577 = 4194308
    // characters, and the last two bytes become "//8=".
    std::vector<std::uint8_t> bytes(3 * (1u << 20) + 2, 0xFF);
    const std::string encoded = base64::encode(bytes);
    ASSERT_EQ(encoded.size(), 4 * ((bytes.size() + 2) / 3));
    EXPECT_EQ(encoded.substr(0, 8), "////////");
    EXPECT_EQ(encoded.substr(encoded.size() - 4), "//8=");
}

// Bytes that differ from chunk to chunk, so that a chunk written at the wrong place in the text
// does not decode back to the input.
TEST(GatewayResults, LongInputsDecodeBackToEveryByte) {
    // A multiple of three, so a full chunk encodes without padding. The sizes below lie just under
    // it, on it and just over it, and the last one reaches past a second chunk by one full group.
    constexpr std::size_t kChunk = 3 * (std::size_t{1} << 20);
    for (const std::size_t size : {kChunk - 1, kChunk, kChunk + 1, kChunk + 2, 2 * kChunk + 3}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> bytes(size);
        // The product alone repeats every 256 bytes, so the shifted index is mixed in. Byte 0 is
        // 0, while byte 3145728, the first of the second chunk, is 48.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 16));
        const std::string encoded = base64::encode(bytes);
        ASSERT_EQ(encoded.size(), 4 * ((size + 2) / 3));
        // A zero character would mark a stretch of the text that was sized but never filled.
        EXPECT_EQ(encoded.find('\0'), std::string::npos);
        auto decoded = base64::decode_strict(encoded);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        // Compared as one truth value: a failure printing megabytes of text helps nobody.
        EXPECT_TRUE(*decoded == std::string(bytes.begin(), bytes.end()));
    }
}

// A verdict may be a bare name or a map whose single key is the name with a null value. Names are
// case-sensitive, and the empty map gets the same error as a map of two.
TEST(LinkProbeVerdict, ReadsNamesAndSingleKeyMaps) {
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"("notResource")", ""},
        {R"({"notResource":null})", ""},
        {R"("NotResource")", "unknown variant `NotResource`, expected one of `resource`, `notResource`, `unknown`"},
        {R"({"notResource":true})", "invalid type: boolean `true`, expected unit variant"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"resource":null,"unknown":null})", "invalid value: map, expected map with a single key"},
        {"3", "invalid type: integer `3`, expected string or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto verdict = link_probe_verdict_from_value(*json_text::parse_value(c.json));
        EXPECT_EQ(verdict.ok() ? "" : verdict.error().display(), c.error);
        if (verdict.ok()) {
            // Holds for each accepted row because those rows all name notResource; another
            // accepted verdict would need a column of its own.
            EXPECT_EQ(*verdict, LinkProbeVerdict::not_resource);
        }
    }
    EXPECT_EQ(*link_probe_verdict_from_value(json::string("unknown")), LinkProbeVerdict::unknown);
    EXPECT_EQ(wire_name(LinkProbeVerdict::not_resource), "notResource");
}

// The size is a signed number: -1 is read and written back unchanged, and a fraction is refused.
// Extra object members are ignored, but an array must have all five elements.
TEST(LinkProbeResult, ReadingRules) {
    const std::string full = R"({"verdict":"resource","finalUrl":"u","fileName":"f","mime":"m","totalBytes":-1})";
    const LinkProbeResult read = record_test::expect_round_trip<LinkProbeResult>(full);
    EXPECT_EQ(read.total_bytes, -1);
    record_test::expect_reads<LinkProbeResult>({
        record_test::both("zero size", R"({"verdict":"unknown","finalUrl":"","fileName":"","mime":"","totalBytes":0})", ""),
        record_test::both("extra member", R"({"verdict":"unknown","finalUrl":"","fileName":"","mime":"","totalBytes":0,"status":200})", ""),
        record_test::both("size 1.5", R"({"verdict":"unknown","finalUrl":"","fileName":"","mime":"","totalBytes":1.5})",
                          "invalid type: floating point `1.5`, expected i64"),
        record_test::both("mime null", R"({"verdict":"unknown","finalUrl":"","fileName":"","mime":null,"totalBytes":0})",
                          "invalid type: null, expected a string"),
        record_test::both("without size", R"({"verdict":"unknown","finalUrl":"","fileName":"","mime":""})",
                          "missing field `totalBytes`"),
        record_test::both("array of five", R"(["notResource","","","",7])", ""),
        record_test::both("array of four", R"(["notResource","","",""])",
                          "invalid length 4, expected struct LinkProbeResult with 5 elements"),
    });
}

TEST(GatewayListenerError, DisplayTexts) {
    // The braces must come out as they went in: the message is data and is not used as a format
    // string.
    EXPECT_EQ(gateway_restart_error("port {} refused").display(),
              "gateway restart failed: port {} refused");
    const auto in_use = std::make_error_code(std::errc::address_in_use);
    // The system's text differs between platforms, so the expected wording is built from the error
    // code itself.
    EXPECT_EQ(gateway_bind_error(in_use).display(), "gateway bind failed: " + in_use.message());
    // Formatting the whole chain gives the same text again, so the system error is not repeated as
    // a cause.
    EXPECT_EQ(format_error_chain(gateway_bind_error(in_use)), "gateway bind failed: " + in_use.message());
}

}  // namespace
}  // namespace quorvale::protocol
