// sanitize.cpp: the rules compiled with RE2, and their passes over a text.
#include "log_export/sanitize.hpp"

#include <cstring>
#include <mutex>

#include <re2/re2.h>

#include "base/ascii.hpp"
#include "log_export/log_target.hpp"

namespace quorvale::agent::log_export {

namespace {

// Unicode's word characters: letters and the other alphabetic characters, marks, decimal
// digits, connector punctuation and the two joiners.
constexpr std::string_view kWordClass =
    R"(\p{L}\p{M}\p{Nd}\p{Pc}\p{Nl}\x{200C}\x{200D}\x{24B6}-\x{24E9}\x{1F130}-\x{1F149}\x{1F150}-\x{1F169}\x{1F170}-\x{1F189})";
// Unicode's white space: tab to carriage return, next line and the separators.
constexpr std::string_view kSpaceClass = R"(\x{9}-\x{D}\x{85}\p{Z})";
constexpr std::string_view kDigitClass = R"(\p{Nd})";
// The only word boundary of the rules stands between a header name and the rest of its name.
constexpr std::string_view kBoundaryTail = R"([^:\r\n]*:)";

}  // namespace

Result<std::string, std::string> re2_pattern(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() * 4);
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char next = pattern[i + 1];
            ++i;
            switch (next) {
                case 'w':
                    if (in_class) out += kWordClass;
                    else out += "[" + std::string(kWordClass) + "]";
                    continue;
                case 's':
                    if (in_class) out += kSpaceClass;
                    else out += "[" + std::string(kSpaceClass) + "]";
                    continue;
                case 'd':
                    out += kDigitClass;
                    continue;
                case 'W':
                case 'S':
                case 'D':
                    if (in_class) return Err("\\" + std::string(1, next) + " inside a character class");
                    out += "[^";
                    out += next == 'W' ? kWordClass : next == 'S' ? kSpaceClass : kDigitClass;
                    out += "]";
                    continue;
                case 'b':
                    if (in_class) return Err(std::string("\\b inside a character class"));
                    // A boundary right after a word character: the next one is no word character.
                    if (pattern.substr(i + 1, kBoundaryTail.size()) == kBoundaryTail) {
                        out += "(?:[^" + std::string(kWordClass) + R"(:\r\n][^:\r\n]*)?:)";
                        i += kBoundaryTail.size();
                        continue;
                    }
                    return Err(std::string("\\b outside a header name"));
                default:
                    out += '\\';
                    out += next;
                    continue;
            }
        }
        if (in_class) {
            // "]" right after "[" or "[^" is a literal member, not the end of the class.
            if (c == ']' && !(out.ends_with("[") || out.ends_with("[^"))) in_class = false;
        } else if (c == '[') {
            in_class = true;
        }
        out += c;
    }
    return out;
}

std::string re2_rewrite(std::string_view replacement) {
    std::string out;
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        const char c = replacement[i];
        if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' && replacement[i + 1] <= '9') {
            out += '\\';
            out += replacement[++i];
            continue;
        }
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::vector<CompiledRule> compile_rules(std::span<const SanitizeRuleText> texts,
                                        std::span<const std::optional<RulePlace>> places) {
    std::vector<CompiledRule> rules;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& text = texts[i];
        auto translated = re2_pattern(text.pattern);
        std::string error;
        if (translated.ok()) {
            RE2::Options options;
            options.set_log_errors(false);
            // Unicode classes under case folding make large automata; with too little memory RE2
            // would fall back to its slow engine on big logs.
            options.set_max_mem(64 << 20);
            auto regex = std::make_shared<const RE2>(translated.value(), options);
            if (regex->ok()) {
                rules.push_back(CompiledRule{std::move(regex), re2_rewrite(text.replacement),
                                             i < places.size() ? places[i] : std::nullopt});
                continue;
            }
            error = regex->error();
        } else {
            error = translated.error();
        }
        kLog.error("log sanitize rule does not compile", {{"pattern", std::string(text.pattern)}, {"error", error}});
    }
    return rules;
}

const std::vector<CompiledRule>& sanitize_rules() {
    static const std::vector<CompiledRule> rules = [] {
        const std::array<std::optional<RulePlace>, kSanitizeRuleTexts.size()> places{{
            RulePlace{.starts = {}, .inside = "://"},
            RulePlace{.starts = {"/bot"}, .fold = true},
            RulePlace{.starts = {"?", "&", "#"}},
            RulePlace{.starts = {"http"}, .fold = true},
            RulePlace{.starts = {"cookie"}, .fold = true},
            RulePlace{.starts = {"authorization"}, .fold = true},
            RulePlace{.starts = {"proxy"}, .fold = true},
            RulePlace{.starts = {"/home/"}},
            RulePlace{.starts = {}, .inside = R"(:\)"},
            RulePlace{.starts = {"x-", "api", "auth", "access"}, .fold = true},
            RulePlace{.starts = {"bearer"}, .fold = true},
        }};
        return compile_rules(kSanitizeRuleTexts, places);
    }();
    return rules;
}

namespace {

// The starts of a rule's literals in one text, left to right. Each first byte (both cases of a
// letter when folding) is searched for on from where its last search stopped, never again from an
// earlier place: however many matches the text holds, every byte is looked at a bounded number of
// times.
class StartFinder {
public:
    StartFinder(std::string_view text, const RulePlace& place) : text_(text), fold_(place.fold) {
        for (const auto needle : place.starts) {
            if (needle.empty()) continue;
            const char lower = fold_ ? text::ascii_lower(needle.front()) : needle.front();
            add(lower, needle);
            if (fold_ && lower >= 'a' && lower <= 'z') add(static_cast<char>(lower - ('a' - 'A')), needle);
        }
    }

    // The first position at or after `from` where one of the literals starts, or npos.
    std::size_t next(std::size_t from) {
        for (;;) {
            Probe* chosen = nullptr;
            for (auto& probe : probes_) {
                if (probe.at < from) probe.at = search(probe.byte, from);
                if (probe.at != std::string_view::npos && (chosen == nullptr || probe.at < chosen->at)) chosen = &probe;
            }
            if (chosen == nullptr) return std::string_view::npos;
            for (const auto needle : chosen->needles) {
                if (starts_at(needle, chosen->at)) return chosen->at;
            }
            chosen->at = search(chosen->byte, chosen->at + 1);
        }
    }

private:
    // One first byte and the literals that begin with it.
    struct Probe {
        char byte;
        std::vector<std::string_view> needles;
        std::size_t at = 0;  // its next place at or after where it was last searched from (0: not searched yet)
    };

    void add(char byte, std::string_view needle) {
        for (auto& probe : probes_) {
            if (probe.byte == byte) {
                probe.needles.push_back(needle);
                return;
            }
        }
        probes_.push_back(Probe{.byte = byte, .needles = {needle}});
    }

    std::size_t search(char byte, std::size_t from) const {
        if (from >= text_.size()) return std::string_view::npos;
        const void* hit = std::memchr(text_.data() + from, byte, text_.size() - from);
        return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
    }

    bool starts_at(std::string_view needle, std::size_t at) const {
        if (at + needle.size() > text_.size()) return false;
        if (!fold_) return text_.compare(at, needle.size(), needle) == 0;
        for (std::size_t k = 0; k < needle.size(); ++k) {
            if (text::ascii_lower(text_[at + k]) != needle[k]) return false;
        }
        return true;
    }

    std::string_view text_;
    bool fold_;
    std::vector<Probe> probes_;
};

// Case-insensitive matching also pairs k with the Kelvin sign and s with the long s: where the
// text holds either, a literal with those letters no longer finds every match.
bool folds_beyond_ascii(const RulePlace& place, std::string_view text) {
    if (!place.fold) return false;
    bool has_k_or_s = false;
    for (const auto needle : place.starts) {
        for (const char c : needle) has_k_or_s = has_k_or_s || c == 'k' || c == 's';
    }
    if (!has_k_or_s) return false;
    return text.find("\xE2\x84\xAA") != std::string_view::npos || text.find("\xC5\xBF") != std::string_view::npos;
}

class Rewriter {
public:
    Rewriter(const CompiledRule& rule, std::string_view text) : rule_(rule), text_(text) {}

    // Tries the rule at [begin, end) (anchored at begin when asked); on a match appends what
    // precedes it and the rewrite, and answers where the match ended.
    std::optional<std::size_t> try_at(std::size_t begin, std::size_t end, bool anchored) {
        std::array<re2::StringPiece, 10> groups;
        const int count = std::min(1 + rule_.regex->NumberOfCapturingGroups(), static_cast<int>(groups.size()));
        const re2::StringPiece piece(text_.data(), text_.size());
        if (!rule_.regex->Match(piece, begin, end, anchored ? RE2::ANCHOR_START : RE2::UNANCHORED, groups.data(), count)) {
            return std::nullopt;
        }
        const std::size_t from = static_cast<std::size_t>(groups[0].data() - text_.data());
        const std::size_t to = from + groups[0].size();
        if (!out_) out_.emplace().reserve(text_.size() + 64);
        out_->append(text_.substr(copied_, from - copied_));
        rule_.regex->Rewrite(&*out_, rule_.rewrite, groups.data(), count);
        copied_ = to;
        return to;
    }

    std::optional<std::string> finish() {
        if (out_) out_->append(text_.substr(copied_));
        return std::move(out_);
    }

private:
    const CompiledRule& rule_;
    std::string_view text_;
    std::optional<std::string> out_;
    std::size_t copied_ = 0;
};

// Every match, left to right, not overlapping. The rules never match the empty text, but a
// pattern that did would still move on.
void scan_whole(Rewriter& rewriter, std::size_t size) {
    std::size_t pos = 0;
    while (pos <= size) {
        auto end = rewriter.try_at(pos, size, false);
        if (!end) return;
        pos = *end > pos ? *end : pos + 1;
    }
}

void scan_from_starts(Rewriter& rewriter, std::string_view text, const RulePlace& place) {
    StartFinder starts(text, place);
    std::size_t pos = 0;
    while (true) {
        const std::size_t at = starts.next(pos);
        if (at == std::string_view::npos) return;
        auto end = rewriter.try_at(at, text.size(), true);
        pos = end ? std::max(*end, at + 1) : at + 1;
    }
}

// Matches never hold a line feed, so each line that holds the literal is scanned on its own.
void scan_lines(Rewriter& rewriter, std::string_view text, std::string_view inside) {
    std::size_t pos = 0;
    while (true) {
        const std::size_t at = text.find(inside, pos);
        if (at == std::string_view::npos) return;
        const std::size_t newline_before = text.rfind('\n', at);
        const std::size_t line_start = std::max(pos, newline_before == std::string_view::npos ? 0 : newline_before + 1);
        std::size_t line_end = text.find('\n', at);
        if (line_end == std::string_view::npos) line_end = text.size();
        std::size_t scan = line_start;
        while (scan <= line_end) {
            auto end = rewriter.try_at(scan, line_end, false);
            if (!end) break;
            scan = *end > scan ? *end : scan + 1;
        }
        pos = line_end;
        if (pos >= text.size()) return;
    }
}

}  // namespace

std::optional<std::string> apply_rule(const CompiledRule& rule, std::string_view text) {
    Rewriter rewriter(rule, text);
    if (!rule.place || folds_beyond_ascii(*rule.place, text)) {
        scan_whole(rewriter, text.size());
    } else if (!rule.place->starts.empty()) {
        scan_from_starts(rewriter, text, *rule.place);
    } else {
        scan_lines(rewriter, text, rule.place->inside);
    }
    return rewriter.finish();
}

}  // namespace quorvale::agent::log_export
