// The timing rules of the linked-device upkeep on a fixed clock, and the values a user passes in.
#include "device_link/link_ops.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>

namespace quorvale::agent::device_link {
namespace {

using namespace std::chrono_literals;

// Pins down the rules that decide when linked devices are refreshed, probed and healed, and how
// user and environment values become a device name or a download folder. Each rule is a plain
// function that is handed the current time or an Environment, so nothing here sleeps or reads the
// real machine. Most tests walk through a table of labelled rows placed on both sides of a limit.
// Times are offsets from this point, which lies far enough from the clock's zero for a row to step
// back before it.
const TimePoint kStart = TimePoint{} + 1'000'000s;

class FakeEnvironment final : public Environment {
public:
    explicit FakeEnvironment(std::map<std::string, std::string> values) : values_(std::move(values)) {}
    std::optional<std::string> get(std::string_view name) const override {
        // The map is keyed by std::string and has no lookup by string_view, hence the temporary.
        auto found = values_.find(std::string(name));
        if (found == values_.end()) return std::nullopt;
        return found->second;
    }
    // Offers no home directory from the user database, so a result can come only from the given
    // variables.
    std::optional<std::string> passwd_home() const override { return std::nullopt; }

private:
    std::map<std::string, std::string> values_;
};

TEST(LinkOpsRules, AnInformationExchangeIsDueWhenForcedNewlyOnlineOrNineHundredSecondsOld) {
    struct Row {
        const char* label;
        bool force;
        bool was_online;
        std::optional<TimePoint> last;
        TimePoint now;
        bool due;
    };
    // Each of the first three rows has a single reason to be due. The others leave age alone to
    // decide, and the limit is inclusive: 900 s less one millisecond is too early, exactly 900 s
    // is due.
    const Row rows[] = {
        {"forced, exchanged a second ago", true, true, kStart, kStart + 1s, true},
        {"newly online, exchanged a minute ago", false, false, kStart, kStart + 60s, true},
        {"online, never exchanged", false, true, std::nullopt, kStart, true},
        {"online, 10 minutes", false, true, kStart, kStart + 600s, false},
        {"online, 899.999 s", false, true, kStart, kStart + 900s - 1ms, false},
        {"online, exactly 900 s", false, true, kStart, kStart + 900s, true},
        {"online, 15 minutes", false, true, kStart, kStart + 900s + 1s, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(info_exchange_due(row.force, row.was_online, row.last, row.now), row.due) << row.label;
    }
}

TEST(LinkOpsRules, ASelfHealWaitsMoreThan299WholeSeconds) {
    struct Row {
        const char* label;
        std::optional<TimePoint> last;
        TimePoint now;
        bool due;
    };
    // Age is cut to whole seconds and must exceed 299, so 299.999 s still counts as 299 and the
    // first due moment is 300 s. A clock set back gives a negative age, which must not pass for a
    // very large one.
    const Row rows[] = {
        {"never", std::nullopt, kStart, true},
        {"just now", kStart, kStart, false},
        {"299 s", kStart, kStart + 299s, false},
        {"299.999 s are 299 whole seconds", kStart, kStart + 300s - 1ms, false},
        {"300 s", kStart, kStart + 300s, true},
        {"an hour", kStart, kStart + 3600s, true},
        {"a clock before the last one", kStart, kStart - 10s, false},
    };
    for (const Row& row : rows) EXPECT_EQ(self_heal_due(row.last, row.now), row.due) << row.label;
}

// The arguments are the planned time and the time the tick really fired. The next tick is counted
// from the second, so a delay shifts the schedule and no missed ticks are made up.
TEST(LinkOpsRules, ALateTickDelaysTheFollowingOnesInsteadOfBursting) {
    // The first tick at once, then every 45 s while rounds are short.
    EXPECT_EQ(next_probe_tick(kStart, kStart), kStart + 45s);
    EXPECT_EQ(next_probe_tick(kStart + 45s, kStart + 45s), kStart + 90s);
    // The tick planned for 45 s fired at 60 s (the round before took 60 s): the next one is 45 s
    // after the late tick, not at 90 s right after.
    EXPECT_EQ(next_probe_tick(kStart + 45s, kStart + 60s), kStart + 105s);
    // Several missed ticks give one round, not one per missed tick.
    EXPECT_EQ(next_probe_tick(kStart + 45s, kStart + 300s), kStart + 345s);
}

TEST(LinkOpsRules, ThePairingCodeExpiryAddsTwoMinutesAndSaturates) {
    using std::chrono::system_clock;
    const auto epoch = system_clock::time_point{};
    // The result is in milliseconds: 1,700,000,000,250 plus 120,000 gives 1,700,000,120,250. A
    // time before 1970 counts as zero, so five seconds before it still yields 120,000.
    EXPECT_EQ(pairing_code_expiry(epoch + 1'700'000'000s + 250ms), 1'700'000'000'250 + 120'000);
    EXPECT_EQ(pairing_code_expiry(epoch - 5s), 120'000) << "a clock before 1970";
    const auto far = system_clock::time_point(system_clock::duration::max());
    const std::int64_t expiry = pairing_code_expiry(far);
    // The system clock's range depends on its tick length, so the sum may or may not reach the
    // 64-bit limit. Both outcomes are accepted, but a sum that wrapped to a negative number fails.
    EXPECT_TRUE(expiry == std::numeric_limits<std::int64_t>::max() || expiry > 120'000) << expiry;
}

TEST(LinkOpsRules, RenameValuesAreTrimmedAndLimited) {
    struct Row {
        const char* label;
        std::optional<std::string> name;
        std::optional<std::string> value;  // none: refused with "invalid name"
    };
    // Trimming comes before the check for control characters, so outer tabs vanish while an inner
    // one is refused. The limit counts characters, not bytes: 64 two-byte characters take 128
    // bytes and still pass.
    const Row rows[] = {
        {"absent clears", std::nullopt, ""},
        {"only spaces clear", std::string("   "), ""},
        {"surrounding tabs are trimmed", std::string("\tDesk\t"), "Desk"},
        {"64 characters", std::string(64, 'a'), std::string(64, 'a')},
        {"65 characters", std::string(65, 'a'), std::nullopt},
        {"64 two-byte characters", [] { std::string s; for (int i = 0; i < 64; ++i) s += "\xC3\xA9"; return s; }(),
         [] { std::string s; for (int i = 0; i < 64; ++i) s += "\xC3\xA9"; return s; }()},
        {"a tab inside", std::string("Desk\tTop"), std::nullopt},
        {"a C1 control", std::string("Desk\xC2\x85Top"), std::nullopt},
        {"DEL", std::string("Desk\x7F"), std::nullopt},
    };
    for (const Row& row : rows) {
        auto value = rename_value(row.name);
        if (row.value) {
            ASSERT_TRUE(value.ok()) << row.label;
            EXPECT_EQ(value.value(), *row.value) << row.label;
        } else {
            ASSERT_FALSE(value.ok()) << row.label;
            EXPECT_EQ(value.error().display(), "invalid name") << row.label;
        }
    }
}

TEST(LinkOpsRules, TheDownloadFolderComesFromXdgThenHome) {
    // The XDG value wins over HOME and is trimmed. One that holds only spaces counts as unset, and
    // the slash at the end of /home/u/ is not doubled when Downloads is added.
    EXPECT_EQ(user_download_dir(FakeEnvironment({{"XDG_DOWNLOAD_DIR", " /data/dl "}, {"HOME", "/home/u"}})),
              std::optional<std::string>("/data/dl"));
    EXPECT_EQ(user_download_dir(FakeEnvironment({{"XDG_DOWNLOAD_DIR", "  "}, {"HOME", "/home/u/"}})),
              std::optional<std::string>("/home/u/Downloads"));
    EXPECT_EQ(user_download_dir(FakeEnvironment({})), std::nullopt);
}

}  // namespace
}  // namespace quorvale::agent::device_link
