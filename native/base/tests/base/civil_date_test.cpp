#include "base/civil_date.hpp"

#include <gtest/gtest.h>

namespace quorvale {
namespace {

TEST(CivilDate, KnownDaysBothWays) {
    struct Row {
        std::int64_t days;
        std::int64_t year;
        unsigned month;
        unsigned day;
    };
    const Row rows[] = {
        {0, 1970, 1, 1},
        {-1, 1969, 12, 31},
        {59, 1970, 3, 1},            // no leap day in 1970
        {3'651, 1979, 12, 31},       // the day before the earliest archive date
        {3'652, 1980, 1, 1},
        {10'956, 1999, 12, 31},
        {11'016, 2000, 2, 29},       // a year divisible by 400 has its leap day
        {11'017, 2000, 3, 1},
        {19'782, 2024, 2, 29},
        {47'540, 2100, 2, 28},       // a century not divisible by 400 has none
        {47'541, 2100, 3, 1},
        {-719'468, 0, 3, 1},         // the start of the algorithm's eras
        {-719'469, 0, 2, 29},
        {2'932'896, 9999, 12, 31},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.days);
        const CivilDate date = civil_from_days(row.days);
        EXPECT_EQ(date.year, row.year);
        EXPECT_EQ(date.month, row.month);
        EXPECT_EQ(date.day, row.day);
        EXPECT_EQ(days_from_civil(row.year, row.month, row.day), row.days);
    }
}

TEST(CivilDate, EveryDayOfFourCenturiesRoundTrips) {
    std::int64_t previous_year = 1899;
    unsigned previous_month = 12, previous_day = 31;
    for (std::int64_t days = -25'567; days < -25'567 + 146'097; ++days) {  // 1900-01-01 onwards
        const CivilDate date = civil_from_days(days);
        ASSERT_EQ(days_from_civil(date.year, date.month, date.day), days);
        // Each date follows the one before it: the next day, or the first of the next month or year.
        const bool next_day = date.year == previous_year && date.month == previous_month && date.day == previous_day + 1;
        const bool next_month = date.year == previous_year && date.month == previous_month + 1 && date.day == 1;
        const bool next_year = date.year == previous_year + 1 && date.month == 1 && date.day == 1 && previous_month == 12;
        ASSERT_TRUE(next_day || next_month || next_year) << days;
        previous_year = date.year;
        previous_month = date.month;
        previous_day = date.day;
    }
}

}  // namespace
}  // namespace quorvale
