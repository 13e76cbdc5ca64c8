// civil_date.cpp: H. Hinnant's civil_from_days and days_from_civil, counted in 400-year eras of
// 146,097 days from 0000-03-01, so that the leap day ends its year.
#include "base/civil_date.hpp"

namespace quorvale {

CivilDate civil_from_days(std::int64_t days) noexcept {
    days += 719468;
    // C++ division rounds toward zero, so a negative count is first moved down by 146096 to get
    // the floor. Day -1 gives era -1 and day 146096 of that era, not era 0.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    // The last term matters only on the era's final day: for 146096, 145999 / 365 gives year 399,
    // where 146000 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return CivilDate{static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);
    // The -3 wraps as unsigned and still lands right: March gives 0, February 11.
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace quorvale
