/*
 * Checks the rules for reading the update status and the update check parameters: which members
 * may be missing, which wrong values are refused and which fall back. One full status text serves
 * as the base: shorter object and array forms must read equal to it, and a changed copy must
 * survive writing and reading.
 */
#include "protocol/update_status.hpp"

#include <gtest/gtest.h>

#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::both;
using record_test::expect_reads;
using record_test::expect_round_trip;

// Holds the 17 members in the order they are written, those after currentVersion at their
// defaults. manualReason and failure are written as null when unset, not left out.
constexpr const char* kMinimalStatus =
    R"({"phase":"idle","currentVersion":"1.0","channel":"","latestVersion":"","hasUpdate":false,)"
    R"("installKind":"unknown","manualReason":null,"assetName":"","assetSize":0,"downloadedBytes":0,)"
    R"("installPending":false,"downloadUrl":"","releasePageUrl":"","notes":[],"failure":null,"errorDetail":"",)"
    R"("checkedAtMs":0})";

TEST(UpdateStatusDto, PhaseAndVersionAloneWriteBackAllMembers) {
    const UpdateStatusDto status = expect_round_trip<UpdateStatusDto>(kMinimalStatus);
    // Members may come in another order. The array form below is positional, and its first two
    // elements are the ones without a default.
    EXPECT_EQ(*UpdateStatusDto::from_json(R"({"currentVersion":"1.0","phase":"idle"})"), status);
    EXPECT_EQ(*UpdateStatusDto::from_json(R"(["idle","1.0"])"), status);
    EXPECT_EQ(*UpdateStatusDto::from_json(R"({"phase":"idle","currentVersion":"1.0","manualReason":null})"), status);

    UpdateStatusDto rich = status;
    rich.phase = UpdatePhase::up_to_date;
    rich.install_kind = InstallKind::macos_app;
    rich.manual_reason = ManualUpdateReason::read_only_location;
    // The largest unsigned 64-bit value overflows a signed integer and loses digits in a double,
    // so it shows whether the size stays unsigned throughout.
    rich.asset_size = 18446744073709551615ull;
    rich.notes.push_back({"1.1", "", ""});
    rich.failure = UpdateFailureKind::install_incomplete;
    EXPECT_EQ(expect_round_trip<UpdateStatusDto>(record_test::written(rich)), rich);
    EXPECT_NE(record_test::written(rich).find(R"("notes":[{"version":"1.1","publishedAt":"","body":""}])"),
              std::string::npos);
}

// Unknown names are treated in two ways: an unknown phase refuses the status, while unknown
// installKind, manualReason and failure are accepted, failure even as an object. A note without
// its version refuses the whole status.
TEST(UpdateStatusDto, ReadingRules) {
    expect_reads<UpdateStatusDto>({
        both("without phase", R"({"currentVersion":"1"})", "missing field `phase`"),
        both("without version", R"({"phase":"idle"})", "missing field `currentVersion`"),
        both("unknown phase", R"({"phase":"paused","currentVersion":"1"})",
             "unknown variant `paused`, expected one of `idle`, `checking`, `upToDate`, `available`, `downloading`, "
             "`ready`, `installing`, `failed`"),
        both("unknown enumeration names", R"({"phase":"idle","currentVersion":"1","installKind":"beos",)"
                                          R"("manualReason":"x","failure":{"y":null}})",
             ""),
        both("channel null", R"({"phase":"idle","currentVersion":"1","channel":null})",
             "invalid type: null, expected a string"),
        both("negative size", R"({"phase":"idle","currentVersion":"1","assetSize":-1})",
             "invalid value: integer `-1`, expected u64"),
        both("fractional size", R"({"phase":"idle","currentVersion":"1","assetSize":1.5})",
             "invalid type: floating point `1.5`, expected u64"),
        both("extra member", R"({"phase":"idle","currentVersion":"1","x":{"y":[{}]}})", ""),
        {"phase twice", R"({"phase":"idle","phase":"ready","currentVersion":"1"})", "", "duplicate field `phase`"},
        both("array of one", R"(["idle"])", "invalid length 1, expected struct UpdateStatusDto with 17 elements"),
        both("note without version", R"({"phase":"idle","currentVersion":"1","notes":[{"body":"b"}]})",
             "missing field `version`"),
    });
    // The names that were let through become the unknown value, so an unrecognized failure is
    // still a failure and doesn't read as null.
    auto unknown = UpdateStatusDto::from_json(R"({"phase":"idle","currentVersion":"1","installKind":"beos","failure":"x"})");
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(unknown->install_kind, InstallKind::unknown);
    EXPECT_EQ(unknown->failure, UpdateFailureKind::unknown);
}

TEST(UpdateCheckParams, ReadingRules) {
    EXPECT_EQ(*UpdateCheckParams::from_json("{}"), UpdateCheckParams{});
    // A null channel equals a missing one here, unlike in the status, where null is refused.
    EXPECT_EQ(*UpdateCheckParams::from_json(R"({"channel":null,"other":[1]})"), UpdateCheckParams{});
    EXPECT_EQ(UpdateCheckParams::from_json(R"({"channel":"frontier"})")->channel, "frontier");
    expect_reads<UpdateCheckParams>({
        both("channel a number", R"({"channel":5})", "invalid type: integer `5`, expected a string"),
        {"channel twice", R"({"channel":"stable","channel":"frontier"})", "", "duplicate field `channel`"},
        both("a string", R"("stable")", R"(invalid type: string "stable", expected struct UpdateCheckParams)"),
    });
}

}  // namespace
}  // namespace quorvale::protocol
