// repeat_table.hpp: repeat suppression: a message seen again within 60 seconds is written ten times at most.
// Messages are the same when level and text match after every run of digits became "#"; the rest is counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logfile/log_level.hpp"

namespace quorvale::logfile {

inline constexpr std::size_t kRepeatTableCapacity = 256;
inline constexpr std::uint32_t kRepeatsWritten = 10;
inline constexpr std::chrono::seconds kRepeatWindow{60};
inline constexpr std::chrono::seconds kSweepInterval{1};
// Summaries show the first line of a message, cut to this many bytes.
inline constexpr std::size_t kSummaryTextBytes = 240;

// The text with every maximal run of ASCII digits replaced by one "#".
std::string normalize_digits(std::string_view text);
// The key of a message: SipHash-1-3 (zero key) over the level as 8 little-endian bytes and the normalised text.
std::uint64_t message_digest(LogLevel level, std::string_view text);
// The first line of a message as summaries show it.
std::string summary_text(std::string_view text);

struct RepeatEntry {
    std::string text;
    std::chrono::steady_clock::time_point window_start;
    std::chrono::steady_clock::time_point last_seen;
    std::uint64_t suppressed = 0;
    std::uint32_t count = 0;
    LogLevel level = LogLevel::info;
};

// RepeatSummary: what a closed window with suppressed occurrences reports.
struct RepeatSummary {
    std::string text;
    std::uint64_t span_secs = 0;
    std::uint64_t suppressed = 0;
    LogLevel level = LogLevel::info;

    // "[suppressed {} repeats over {}s] {}"
    std::string line() const;
};

// RepeatDecision: what to do with one record.
struct RepeatDecision {
    // Summaries of closed windows, to be written before the record.
    std::vector<RepeatSummary> summaries;
    bool write = true;
    // Whether the record gets the repeat note (it is the last one written in its window).
    bool note = false;
};

// RepeatTable: the recently seen messages. Not locked itself; the log file's lock guards it.
class RepeatTable {
public:
    RepeatTable();

    // Counts one record (its text already trimmed and not empty) seen at `now`.
    RepeatDecision observe(LogLevel level, std::string_view text, std::chrono::steady_clock::time_point now);
    // Empties the table; the summaries of entries with suppressed occurrences, in table order.
    std::vector<RepeatSummary> drain();

    std::size_t size() const noexcept { return entries_.size(); }

private:
    void sweep(std::chrono::steady_clock::time_point now, std::vector<RepeatSummary>& summaries);

    std::unordered_map<std::uint64_t, RepeatEntry> entries_;
    std::optional<std::chrono::steady_clock::time_point> last_sweep_;
};

}  // namespace quorvale::logfile
