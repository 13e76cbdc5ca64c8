// civil_date.hpp: days since 1970-01-01 to and from a proleptic Gregorian date, for the timestamps
// this program writes and reads itself (log lines, archive entries, cloud times) without the C
// library's time zone and locale.
#pragma once

#include <cstdint>

namespace quorvale {

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1 to 12
    unsigned day;    // 1 to 31
};

// The date `days` days after 1970-01-01 (before it, when negative).
CivilDate civil_from_days(std::int64_t days) noexcept;

// The days from 1970-01-01 to the date; month 1 to 12, day 1 to the month's last.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;

}  // namespace quorvale
