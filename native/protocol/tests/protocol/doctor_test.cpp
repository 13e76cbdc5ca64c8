/*
 * Compares the written form of diagnostic checks, alone in a small report and inside a full
 * DiagnosticsReport, with exact JSON text. Since the comparison is by string, member order and the
 * presence of empty or null members are part of what is fixed. The full report is written in two
 * ways, through a value tree and directly, and both must give the same text.
 */
#include "protocol/doctor.hpp"

#include <gtest/gtest.h>

#include "protocol/json_writer.hpp"

namespace quorvale::protocol {
namespace {

// to_value adds a `checks` member to an object that already has one, and does not build a new
// object. Setting the timestamp first is what puts it ahead of the checks in the output.
std::string report_text(const std::vector<DoctorCheck>& checks) {
    json::object report;
    report["generatedAtUnixMs"] = 1;
    DoctorCheck::to_value(report, checks);
    std::string out;
    json_writer::value(out, report);
    return out;
}

// An absent repair is written as null, whereas a default DoctorRepair is written as an object with
// two empty strings. An empty list still gives `"checks":[]`. Entries that share an id are neither
// merged nor sorted.
TEST(DoctorCheck, ListIsWrittenWithEveryMemberInOrder) {
    const struct {
        const char* name;
        std::vector<DoctorCheck> checks;
        const char* expected;
    } cases[] = {
        {"nothing found", {}, R"({"generatedAtUnixMs":1,"checks":[]})"},
        {"no repair is null",
         {{"daemon", "vezazazoz", DoctorLevel::ok, "running", "", std::nullopt}},
         R"({"generatedAtUnixMs":1,"checks":[{"id":"daemon","target":"vezazazoz","level":"ok","detail":"running","hint":"","repair":null}]})"},
        {"warning with a repair",
         {{"permissions", "/d", DoctorLevel::warn, "not writable", "fix it", DoctorRepair{"fix_permissions", "/d"}}},
         R"({"generatedAtUnixMs":1,"checks":[{"id":"permissions","target":"/d","level":"warn","detail":"not writable","hint":"fix it","repair":{"action":"fix_permissions","target":"/d"}}]})"},
        {"same id twice keeps both in order",
         {{"dir", "a", DoctorLevel::error, "", "", std::nullopt}, {"dir", "b", DoctorLevel::info, "", "", DoctorRepair{}}},
         R"({"generatedAtUnixMs":1,"checks":[{"id":"dir","target":"a","level":"error","detail":"","hint":"","repair":null},{"id":"dir","target":"b","level":"info","detail":"","hint":"","repair":{"action":"","target":""}}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(report_text(c.checks), c.expected);
    }
}

// The timestamp, 1700000000000, is beyond 32 bits and must come out as a plain integer.
TEST(DiagnosticsReport, ChecksComeLast) {
    DiagnosticsReport report{1700000000000, "1.2.3", "macos", "/data/agent", true,
                             {{"a", "t", DoctorLevel::info, "d", "h", std::nullopt}}};
    std::string out;
    json_writer::value(out, report.to_value());
    EXPECT_EQ(out,
              R"({"generatedAtUnixMs":1700000000000,"appVersion":"1.2.3","platform":"macos","agentDataDir":"/data/agent","daemonConnected":true,"checks":[{"id":"a","target":"t","level":"info","detail":"d","hint":"h","repair":null}]})");
    std::string compact;
    report.write_json(compact);
    // Compared with the tree's output and not with a second literal, so a member added to only one
    // of the two writers shows up here.
    EXPECT_EQ(compact, out);
}

}  // namespace
}  // namespace quorvale::protocol
