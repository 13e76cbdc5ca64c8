/*
 * Checks how link request params are turned into typed records, and that a refusal gives the same
 * error whatever the cause. The text of a row goes through params_of, which keeps absent params
 * apart from a JSON null, and then through read, which reduces the outcome to a record or nothing.
 * The tables therefore state only whether a text is accepted and, where it matters, what it holds.
 */
#include "protocol/link_params.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/log_capture.hpp"

namespace quorvale::protocol {
namespace {

// The params as received: nullopt for a request without them, else the parsed text.
std::optional<json::value> params_of(const char* text) {
    if (text == nullptr) return std::nullopt;
    return json::parse(text);
}

// A refusal comes back as nullopt after its error has been compared with invalid_params_error, so
// a row that expects nullopt checks the error too. EXPECT is used because the ASSERT macros cannot
// return from a function that has a result.
template <typename T>
std::optional<T> read(const char* text) {
    auto result = read_link_params<T>(params_of(text));
    if (!result) {
        EXPECT_EQ(result.error(), invalid_params_error());
        return std::nullopt;
    }
    return std::move(result).value();
}

TEST(LinkParams, StopPairingReadsAbsentAndNullAsEmpty) {
    // An empty expected value means refused, while a default record means accepted without a code.
    // The record has one optional member, so an array may hold at most one element.
    const struct {
        const char* name;
        const char* params;
        std::optional<LinkStopPairingParams> expected;
    } rows[] = {
        {"no params", nullptr, LinkStopPairingParams{}},
        {"params null", "null", LinkStopPairingParams{}},
        {"empty object", "{}", LinkStopPairingParams{}},
        {"code null", R"({"code":null})", LinkStopPairingParams{}},
        {"code", R"({"code":"123456","other":[1]})", LinkStopPairingParams{"123456"}},
        {"empty array", "[]", LinkStopPairingParams{}},
        {"array with code", R"(["1"])", LinkStopPairingParams{"1"}},
        {"array with null", "[null]", LinkStopPairingParams{}},
        {"array too long", R"(["1",2])", std::nullopt},
        {"code a number", R"({"code":1})", std::nullopt},
        {"a text", R"("1")", std::nullopt},
        {"a boolean", "true", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read<LinkStopPairingParams>(row.params), row.expected);
    }
}

TEST(LinkParams, EveryRecordReadsByTheSameRules) {
    // Has to stand before the table, because the rows call read while the table is being built.
    log::ScopedCapture capture;
    // Since the reading happens here, a wrong error inside read is reported without the row's
    // name; only the comparison in the loop carries it.
    const struct {
        const char* name;
        bool read_ok;
        bool ok;
    } rows[] = {
        {"discovery with an unknown member", read<LinkDiscoveryParams>(R"({"enabled":true,"x":1})").has_value(), true},
        {"discovery as a text", read<LinkDiscoveryParams>(R"({"enabled":"true"})").has_value(), false},
        {"discovery without params", read<LinkDiscoveryParams>(nullptr).has_value(), false},
        {"discovery params null", read<LinkDiscoveryParams>("null").has_value(), false},
        {"discovery capital E", read<LinkDiscoveryParams>(R"({"Enabled":true})").has_value(), false},
        {"discovery one element", read<LinkDiscoveryParams>("[false]").has_value(), true},
        {"discovery two elements", read<LinkDiscoveryParams>("[false,true]").has_value(), false},
        {"pair begin of two", read<LinkPairBeginParams>(R"(["a","c"])").has_value(), true},
        {"pair begin control null", read<LinkPairBeginParams>(R"({"address":"a","code":"c","requestControl":null})").has_value(), false},
        {"finish without accept", read<LinkPairFinishParams>(R"({"token":"t"})").has_value(), false},
        {"approve", read<LinkApproveParams>(R"({"sessionId":"s","accept":false})").has_value(), true},
        {"device a number", read<LinkDeviceParams>(R"({"fingerprint":1})").has_value(), false},
        {"rename without name", read<LinkRenameParams>(R"({"fingerprint":"f"})").has_value(), true},
        {"dispatch of two", read<LinkDispatchParams>(R"(["f","u"])").has_value(), true},
        {"dispatch saveDir a number", read<LinkDispatchParams>(R"({"fingerprint":"f","url":"u","saveDir":1})").has_value(), false},
        {"probe a number", read<LinkAddressParams>("5").has_value(), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.read_ok, row.ok);
    }
    // Neither accepted nor refused params may leave a log record behind.
    EXPECT_TRUE(capture.records().empty());

    // Last value wins on this path, where the parsed value holds each name once.
    auto dispatch = read<LinkDispatchParams>(R"({"fingerprint":"f","url":"u","fileName":null,"url":"v"})");
    ASSERT_TRUE(dispatch.has_value());
    EXPECT_EQ(dispatch->url, "v");
    // A member given as null and one that is absent, like saveDir below, end up the same.
    EXPECT_EQ(dispatch->file_name, std::nullopt);
    EXPECT_EQ(dispatch->save_dir, std::nullopt);
}

}  // namespace
}  // namespace quorvale::protocol
