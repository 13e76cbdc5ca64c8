// repeat_table.cpp: repeat suppression: a message seen again within 60 seconds is written ten times at most.
// Summaries are never written by a timer; a closed window reports at the next record or at the drain.
#include "logfile/repeat_table.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "logfile/siphash.hpp"
#include "base/text.hpp"

namespace quorvale::logfile {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";


// A negative duration gives 0, because the cast to unsigned would otherwise wrap to a huge number.
// Fractions are dropped: 12.9 s becomes 12.
std::uint64_t whole_seconds(std::chrono::steady_clock::duration duration) {
    if (duration.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// The span ends at the last occurrence, not at the time of reporting, so repeats that all came at
// one instant report 0s.
RepeatSummary summary_of(const RepeatEntry& entry) {
    return RepeatSummary{entry.text, whole_seconds(entry.last_seen - entry.window_start), entry.suppressed,
                         entry.level};
}

// The count starts at 1 because the occurrence that opens a window is itself written.
RepeatEntry new_entry(LogLevel level, std::string_view text, std::chrono::steady_clock::time_point now) {
    return RepeatEntry{summary_text(text), now, now, 0, 1, level};
}

}  // namespace

std::string normalize_digits(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text::is_ascii_digit(text[i])) {
            out += '#';
            while (i < text.size() && text::is_ascii_digit(text[i])) ++i;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// The hasher's result depends on the byte stream and not on how it is split, so feeding pieces
// gives the digest of the normalised text. "retry 7 failed" and "retry 12 failed" share a key at
// the same level, and so does a literal "retry # failed".
std::uint64_t message_digest(LogLevel level, std::string_view text) {
    SipHasher hasher(1, 3);
    hasher.update_u64_le(static_cast<std::uint64_t>(level));
    // Hashing the runs as they are found avoids building the normalised copy.
    for (std::size_t i = 0; i < text.size();) {
        if (text::is_ascii_digit(text[i])) {
            hasher.update("#");
            while (i < text.size() && text::is_ascii_digit(text[i])) ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !text::is_ascii_digit(text[end])) ++end;
        hasher.update(text.substr(i, end - i));
        i = end;
    }
    return hasher.finish();
}

std::string summary_text(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    // The line is shorter than the text just when a line feed was found, so a carriage return at
    // the very end of a one-line text stays.
    if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() <= kSummaryTextBytes) return std::string(line);
    std::string cut(text::cut_at_char_boundary(line, kSummaryTextBytes));
    cut += kEllipsis;
    return cut;
}

std::string RepeatSummary::line() const {
    return fmt::format("[suppressed {} repeats over {}s] {}", suppressed, span_secs, text);
}

RepeatTable::RepeatTable() { entries_.reserve(kRepeatTableCapacity); }

void RepeatTable::sweep(std::chrono::steady_clock::time_point now, std::vector<RepeatSummary>& summaries) {
    if (last_sweep_) {
        // A clock that seems to go back skips the sweep.
        if (now < *last_sweep_ || now - *last_sweep_ < kSweepInterval) return;
    }
    // Set before the scan, so calls within the next second return early. On the first call there
    // is no earlier sweep and the scan runs.
    last_sweep_ = now;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->second.window_start >= kRepeatWindow) {
            if (it->second.suppressed > 0) summaries.push_back(summary_of(it->second));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

RepeatDecision RepeatTable::observe(LogLevel level, std::string_view text, std::chrono::steady_clock::time_point now) {
    RepeatDecision decision;
    // Sweeping comes before the lookup, so an expired window of this same message may be gone
    // already and the message then starts afresh below.
    sweep(now, decision.summaries);
    const std::uint64_t key = message_digest(level, text);
    if (auto it = entries_.find(key); it != entries_.end()) {
        RepeatEntry& entry = it->second;
        // The window has to be checked again, since sweeps are at least a second apart: with a
        // sweep at 59.5 s, an entry opened at 0 s is still in the table at 60.2 s.
        if (now - entry.window_start < kRepeatWindow) {
            entry.last_seen = now;
            // The count covers written occurrences and stops at 10. The tenth is written with the
            // note; the eleventh is the first suppressed.
            if (entry.count >= kRepeatsWritten) {
                ++entry.suppressed;
                decision.write = false;
            } else {
                ++entry.count;
                decision.note = entry.count == kRepeatsWritten;
            }
            return decision;
        }
        if (entry.suppressed > 0) decision.summaries.push_back(summary_of(entry));
        entry = new_entry(level, text, now);
        return decision;
    }
    // A full table gives up the entry whose window opened first, found by a scan over the whole
    // table. Its summary is taken before the erase, or its suppressed count would be lost.
    if (entries_.size() >= kRepeatTableCapacity) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.window_start < oldest->second.window_start) oldest = it;
        }
        if (oldest->second.suppressed > 0) decision.summaries.push_back(summary_of(oldest->second));
        entries_.erase(oldest);
    }
    entries_.emplace(key, new_entry(level, text, now));
    return decision;
}

// Windows that are still open are reported too. A second drain with no record in between returns
// nothing.
std::vector<RepeatSummary> RepeatTable::drain() {
    std::vector<RepeatSummary> summaries;
    for (const auto& [key, entry] : entries_) {
        if (entry.suppressed > 0) summaries.push_back(summary_of(entry));
    }
    entries_.clear();
    return summaries;
}

}  // namespace quorvale::logfile
