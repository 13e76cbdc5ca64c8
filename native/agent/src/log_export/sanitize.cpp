// sanitize.cpp: the rules compiled with RE2, and their passes over a text.
#include "log_export/sanitize.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include <re2/re2.h>

#include "base/ascii.hpp"
#include "base/text.hpp"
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

std::optional<PlainReplacement> plain_replacement(std::string_view replacement) {
    PlainReplacement plain;
    if (replacement.starts_with("$1")) {
        plain.keeps_group = true;
        replacement.remove_prefix(2);
    }
    for (std::size_t i = 0; i + 1 < replacement.size(); ++i) {
        if (replacement[i] == '$' && replacement[i + 1] >= '0' && replacement[i + 1] <= '9') return std::nullopt;
    }
    plain.literal = std::string(replacement);
    return plain;
}

namespace {

std::shared_ptr<const LiteralFinder> literal_finder(const RulePlace& place);

}  // namespace

std::vector<CompiledRule> compile_rules(std::span<const SanitizeRuleText> texts, std::span<const RuleHints> hints) {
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
                CompiledRule rule{.regex = std::move(regex), .rewrite = re2_rewrite(text.replacement),
                                  .hints = i < hints.size() ? hints[i] : RuleHints{}};
                if (rule.hints.place) rule.literals = literal_finder(*rule.hints.place);
                auto plain = plain_replacement(text.replacement);
                if (plain && (!plain->keeps_group || (rule.hints.group_end && rule.regex->NumberOfCapturingGroups() >= 1))) {
                    rule.plain = std::move(plain);
                }
                rules.push_back(std::move(rule));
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
        const std::array<RuleHints, kSanitizeRuleTexts.size()> hints{{
            {RulePlace{.starts = {}, .inside = "://"}, GroupEnd{.delimiters = "/", .occurrence = 2}},
            {RulePlace{.starts = {"/bot"}, .fold = true}, GroupEnd{.delimiters = "tT"}},
            {RulePlace{.starts = {"?", "&", "#"}}, GroupEnd{.delimiters = "="}},
            {RulePlace{.starts = {"http"}, .fold = true}, GroupEnd{.delimiters = "?", .before = true}},
            {RulePlace{.starts = {"cookie"}, .fold = true}, GroupEnd{.delimiters = ":", .then_space = true}},
            {RulePlace{.starts = {"authorization"}, .fold = true}, GroupEnd{.delimiters = ":", .then_space = true}},
            {RulePlace{.starts = {"proxy"}, .fold = true}, GroupEnd{.delimiters = "=:", .then_space = true}},
            {RulePlace{.starts = {"/home/"}}, std::nullopt},
            {RulePlace{.starts = {}, .inside = R"(:\)"}, GroupEnd{.delimiters = "\\", .occurrence = 2}},
            {RulePlace{.starts = {"x-", "api", "auth", "access"}, .fold = true},
             GroupEnd{.delimiters = ":", .then_space = true}},
            // the second r of "bearer"
            {RulePlace{.starts = {"bearer"}, .fold = true}, GroupEnd{.delimiters = "rR", .occurrence = 2, .then_space = true}},
            {RulePlace{.starts = {"password", "passwd", "pwd", "secret", "token", "credential"}, .fold = true}, std::nullopt},
            {RulePlace{.starts = {"password", "passwd", "pwd", "client_secret", "secret_access_key"}, .fold = true},
             std::nullopt},
            {RulePlace{.starts = {"cookie"}, .fold = true}, std::nullopt},
            {RulePlace{.starts = {"%"}}, std::nullopt},
        }};
        return compile_rules(kSanitizeRuleTexts, hints);
    }();
    return rules;
}

namespace {

// Bytes from the rarest in log text to the commonest; any other byte counts as commoner still.
constexpr std::string_view kRarestFirst = "\\#&?@zqxjkvbpygfwmucldrhsnioate";

std::size_t rarity_rank(char c) { return std::min(kRarestFirst.find(text::ascii_lower(c)), kRarestFirst.size()); }

// Where the two adjacent bytes of `needle` that are rarest together start.
std::size_t rarest_pair(std::string_view needle) {
    std::size_t best = 0;
    std::size_t best_score = std::string_view::npos;
    for (std::size_t i = 0; i + 1 < needle.size(); ++i) {
        const std::size_t score = rarity_rank(needle[i]) + rarity_rank(needle[i + 1]);
        if (score < best_score) {
            best = i;
            best_score = score;
        }
    }
    return best;
}

// Where the run of characters other than white space that ends `text` starts.
std::size_t last_word_start(std::string_view text) {
    std::size_t word = text.size();
    while (word > 0) {
        const auto byte = static_cast<unsigned char>(text[word - 1]);
        if (byte < 0x80 ? text::is_ascii_space(static_cast<char>(byte)) : text::trim_end_white_space(text.substr(0, word)).size() != word) break;
        --word;
    }
    return word;
}

// The first white space at or after `at`, or the text's end.
std::size_t word_end(std::string_view text, std::size_t at) {
    for (; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80 ? text::is_ascii_space(static_cast<char>(byte)) : text::white_space_at(text, at) != 0) break;
    }
    return at;
}

// Case-insensitive matching also pairs k with the Kelvin sign and s with the long s: a literal
// with those letters does not find every match in a text that holds either.
bool folds_beyond_ascii(const RulePlace& place) {
    if (!place.fold) return false;
    for (const auto needle : place.starts) {
        if (needle.find_first_of("ks") != std::string_view::npos) return true;
    }
    return false;
}

// The Kelvin sign and the long s, in UTF-8.
constexpr std::array<std::string_view, 2> kOddFolds{"\xE2\x84\xAA", "\xC5\xBF"};

bool holds_odd_folds(std::string_view text) {
    return std::any_of(kOddFolds.begin(), kOddFolds.end(),
                       [text](std::string_view odd) { return text.find(odd) != std::string_view::npos; });
}

std::vector<std::string_view> literals_of(const RulePlace& place) {
    return place.starts.empty() ? std::vector<std::string_view>{place.inside} : place.starts;
}

}  // namespace

// Where the literals of one or more rules are in a text, all found in one pass: each literal by
// the two adjacent bytes of it that are rarest together (both cases of a letter when folding), so
// that the pass seldom stops where no literal starts.
class LiteralFinder {
public:
    // Adds the literals of the rule with index `rule` (below 32); false when there are too many.
    bool add(std::size_t rule, const RulePlace& place) {
        const bool fold = place.fold && !place.starts.empty();
        for (const auto needle : literals_of(place)) {
            if (needle.empty() || literals_.size() == 64) return false;
            const std::size_t offset = rarest_pair(needle);
            const std::uint64_t bit = std::uint64_t{1} << literals_.size();
            literals_.push_back(Literal{.text = needle, .offset = offset, .rule = rule, .fold = fold});
            mark(first_, needle[offset], fold, bit);
            if (needle.size() == 1) {
                for (auto& entry : second_) entry |= bit;
            } else {
                mark(second_, needle[offset + 1], fold, bit);
            }
        }
        return true;
    }

    // Calls found(rule, start) for each place where a literal of one of `rules` (a bit per index)
    // starts, in the order of their rarest bytes; answers whether the text holds a byte beyond ASCII.
    template <class Found>
    bool find(std::string_view text, std::uint32_t rules, Found&& found) const {
        std::uint64_t wanted = 0;
        for (std::size_t k = 0; k < literals_.size(); ++k) {
            if (((rules >> literals_[k].rule) & 1) != 0) wanted |= std::uint64_t{1} << k;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t size = text.size();
        unsigned char high = 0;
        const auto check = [&](std::size_t at, std::uint64_t hit) {
            for (; hit != 0; hit &= hit - 1) {
                const Literal& literal = literals_[static_cast<std::size_t>(std::countr_zero(hit))];
                if (at >= literal.offset && holds_at(text, at - literal.offset, literal)) found(literal.rule, at - literal.offset);
            }
        };
        for (std::size_t at = 0; at + 1 < size; ++at) {
            high |= bytes[at];
            if (const std::uint64_t hit = first_[bytes[at]] & second_[bytes[at + 1]] & wanted; hit != 0) check(at, hit);
        }
        // The last byte, with no byte after it: only a literal of one byte starts there.
        if (size > 0) {
            high |= bytes[size - 1];
            check(size - 1, first_[bytes[size - 1]] & second_[0] & wanted);
        }
        return (high & 0x80) != 0;
    }

private:
    struct Literal {
        std::string_view text;
        std::size_t offset;  // of the two bytes it is found by
        std::size_t rule;
        bool fold;
    };

    static void mark(std::array<std::uint64_t, 256>& table, char byte, bool fold, std::uint64_t bit) {
        const char lower = fold ? text::ascii_lower(byte) : byte;
        table[static_cast<unsigned char>(lower)] |= bit;
        if (fold && lower >= 'a' && lower <= 'z') table[static_cast<unsigned char>(lower - ('a' - 'A'))] |= bit;
    }

    static bool holds_at(std::string_view text, std::size_t at, const Literal& literal) {
        if (at + literal.text.size() > text.size()) return false;
        for (std::size_t k = 0; k < literal.text.size(); ++k) {
            const char c = literal.fold ? text::ascii_lower(text[at + k]) : text[at + k];
            if (c != literal.text[k]) return false;
        }
        return true;
    }

    std::vector<Literal> literals_;
    std::array<std::uint64_t, 256> first_{};   // by byte, the literals whose first found byte it may be
    std::array<std::uint64_t, 256> second_{};  // and whose second
};

namespace {

std::shared_ptr<const LiteralFinder> literal_finder(const RulePlace& place) {
    auto finder = std::make_shared<LiteralFinder>();
    if (!finder->add(0, place)) return nullptr;
    return finder;
}

// The length of the first group of `match`, or none when the hint does not fit it.
std::optional<std::size_t> group_length(const GroupEnd& end, std::string_view match) {
    int seen = 0;
    for (std::size_t at = 0; at < match.size(); ++at) {
        if (end.delimiters.find(match[at]) == std::string_view::npos || ++seen < end.occurrence) continue;
        std::size_t length = end.before ? at : at + 1;
        if (end.then_space) {
            while (const std::size_t space = text::white_space_at(match, length)) length += space;
        }
        return length;
    }
    return std::nullopt;
}

// One match a rewrite replaced: [from, to) of the text read, of which the first `kept` bytes were
// written as they were, and `written` bytes in all.
struct Edit {
    std::size_t from;
    std::size_t to;
    std::size_t kept;
    std::size_t written;
};

class Rewriter {
public:
    Rewriter(const CompiledRule& rule, std::string_view text, std::string& out, std::vector<Edit>* edits = nullptr)
        : rule_(rule), text_(text), out_(out), edits_(edits) {}

    // Tries the rule at [begin, end) (anchored at begin when asked); on a match appends what
    // precedes it and the rewrite, and answers where the match ended.
    std::optional<std::size_t> try_at(std::size_t begin, std::size_t end, bool anchored) {
        const re2::StringPiece piece(text_.data(), text_.size());
        const auto anchor = anchored ? RE2::ANCHOR_START : RE2::UNANCHORED;
        re2::StringPiece match;
        if (!rule_.regex->Match(piece, begin, end, anchor, &match, 1)) return std::nullopt;
        const std::size_t from = static_cast<std::size_t>(match.data() - text_.data());
        const std::size_t to = from + match.size();
        start_output();
        out_.append(text_.substr(copied_, from - copied_));
        copied_ = to;
        const std::size_t written_from = out_.size();
        std::optional<std::size_t> kept;
        if (rule_.plain) {
            const std::string_view whole(match.data(), match.size());
            kept = rule_.plain->keeps_group ? group_length(*rule_.hints.group_end, whole) : std::size_t{0};
            if (kept) {
                out_.append(whole.substr(0, *kept));
                out_.append(rule_.plain->literal);
            }
        }
        if (!kept) {
            // The same match again, its groups found by the capture engine.
            std::array<re2::StringPiece, 10> groups;
            const int count = std::min(1 + rule_.regex->NumberOfCapturingGroups(), static_cast<int>(groups.size()));
            if (rule_.regex->Match(piece, from, to, RE2::ANCHOR_BOTH, groups.data(), count)) {
                rule_.regex->Rewrite(&out_, rule_.rewrite, groups.data(), count);
            }
        }
        if (edits_ != nullptr) edits_->push_back(Edit{from, to, kept.value_or(0), out_.size() - written_from});
        return to;
    }

    bool finish() {
        if (!started_) return false;
        out_.append(text_.substr(copied_));
        return true;
    }

private:
    void start_output() {
        if (started_) return;
        started_ = true;
        out_.clear();
        out_.reserve(text_.size() + 64);
    }

    const CompiledRule& rule_;
    std::string_view text_;
    std::string& out_;
    std::vector<Edit>* edits_;
    bool started_ = false;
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

// Every match, left to right, found from the places where the rule's literals are (ascending):
// anchored at each, or for a rule whose matches lie within words, anywhere in each word holding one.
void scan_from(Rewriter& rewriter, std::string_view text, const RulePlace& place, std::span<const std::size_t> literals) {
    std::size_t pos = 0;
    for (const std::size_t at : literals) {
        if (at < pos) continue;
        if (!place.starts.empty()) {
            auto end = rewriter.try_at(at, text.size(), true);
            pos = end ? std::max(*end, at + 1) : at + 1;
            continue;
        }
        const std::size_t end = word_end(text, at);
        for (std::size_t scan = std::max(pos, last_word_start(text.substr(0, at))); scan <= end;) {
            auto matched = rewriter.try_at(scan, end, false);
            if (!matched) break;
            scan = *matched > scan ? *matched : scan + 1;
        }
        pos = end;
    }
}

void sort_places(std::vector<std::size_t>& places) {
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
}

// One rule over `text` into `out`, from its literals' places (ascending); `beyond_ascii`: the text
// may hold bytes beyond ASCII.
bool rewrite(const CompiledRule& rule, std::string_view text, std::span<const std::size_t> places, bool beyond_ascii,
             std::string& out, std::vector<Edit>* edits = nullptr) {
    Rewriter rewriter(rule, text, out, edits);
    const auto& place = rule.hints.place;
    if (!rule.literals || (beyond_ascii && folds_beyond_ascii(*place) && holds_odd_folds(text))) {
        scan_whole(rewriter, text.size());
    } else {
        scan_from(rewriter, text, *place, places);
    }
    return rewriter.finish();
}

}  // namespace

bool apply_rule(const CompiledRule& rule, std::string_view text, std::string& out) {
    std::vector<std::size_t> places;
    bool beyond_ascii = true;
    if (rule.literals) {
        beyond_ascii = rule.literals->find(text, 1, [&](std::size_t, std::size_t at) { places.push_back(at); });
        sort_places(places);
    }
    return rewrite(rule, text, places, beyond_ascii, out);
}

std::optional<std::string> apply_rule(const CompiledRule& rule, std::string_view text) {
    std::string out;
    if (!apply_rule(rule, text, out)) return std::nullopt;
    return out;
}

namespace {

// Whether `word` ends with `ending`, letters compared as the rules' case folding does (the long s
// is an s, the Kelvin sign a k).
bool ends_with_folded(std::string_view word, std::string_view ending) {
    for (std::size_t i = ending.size(); i-- > 0;) {
        if (!word.empty() && text::ascii_lower(word.back()) == ending[i]) {
            word.remove_suffix(1);
        } else if (ending[i] == 's' && word.ends_with("\xC5\xBF")) {
            word.remove_suffix(2);
        } else if (ending[i] == 'k' && word.ends_with("\xE2\x84\xAA")) {
            word.remove_suffix(3);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

namespace {

// Whether `word` holds `name` anywhere, letters compared as in ends_with_folded; of a word longer
// than `looked`, only its last `looked` bytes.
bool holds_folded(std::string_view word, std::string_view name, std::size_t looked = 4096) {
    const std::size_t from = word.size() > looked ? word.size() - looked : 0;
    for (std::size_t end = word.size(); end > from; --end) {
        if (ends_with_folded(word.substr(from, end - from), name)) return true;
    }
    return false;
}

// A JSON member's name in quotes (also escaped ones) that holds a secret-looking name: its value
// may follow after a line end, behind the ":".
bool is_secret_member_name(std::string_view word) {
    if (!word.ends_with('"')) return false;
    word.remove_suffix(1);
    if (word.ends_with('\\')) word.remove_suffix(1);
    for (const std::string_view name : {"password", "passwd", "pwd", "secret", "token", "credential"}) {
        if (holds_folded(word, name)) return true;
    }
    return false;
}

// A cookie header's line, or a line that continues one (it begins with a blank), may go on over
// its line end: where the header's name starts, or npos. A long run of continuation lines is
// looked at only so far back, and held from there on.
std::size_t cookie_header_held(std::string_view before) {
    constexpr int kLooked = 64;
    std::string_view lines = before;
    if (lines.ends_with('\n')) lines.remove_suffix(1);
    for (int looked = 0;; ++looked) {
        if (lines.ends_with('\r')) lines.remove_suffix(1);
        const std::size_t newline = lines.rfind('\n');
        const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
        const std::string_view line = lines.substr(start);
        const std::size_t colon = line.rfind(':');
        if (colon != std::string_view::npos && holds_folded(line.substr(0, colon), "cookie", colon)) return start;
        if (start == 0 || line.empty() || (line.front() != ' ' && line.front() != '\t')) return std::string_view::npos;
        if (looked + 1 == kLooked) return start;
        lines = lines.substr(0, newline);
    }
}

}  // namespace

std::size_t held_from(std::string_view before) {
    const std::string_view rest = text::trim_end_white_space(before);
    if (rest.empty()) return std::string_view::npos;
    std::size_t held = std::string_view::npos;
    if (rest.back() == ':' || rest.back() == '=') {
        held = rest.size() - 1;
    } else {
        const std::size_t word = last_word_start(rest);
        const std::string_view last = rest.substr(word);
        for (const std::string_view run_on : {"proxy", "password", "passwd", "pwd", "client_secret", "secret_access_key",
                                              "username", "bearer"}) {
            if (ends_with_folded(last, run_on)) held = word;
        }
        if (last.find(':') != std::string_view::npos || is_secret_member_name(last)) held = word;
        const std::string_view earlier = text::trim_end_white_space(rest.substr(0, word));
        if (!earlier.empty() && earlier.back() == ':') held = word;
    }
    if (held == std::string_view::npos) held = cookie_header_held(before);
    return held;
}

std::size_t last_cut(std::string_view text, std::size_t end, std::size_t floor) {
    while (end > floor) {
        const void* found = ::memrchr(text.data() + floor, '\n', end - floor);
        if (found == nullptr) break;
        const auto line_end = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        const std::size_t held = held_from(text.substr(0, line_end + 1));
        if (held == std::string_view::npos) return line_end + 1;
        end = held;
    }
    return floor;
}

std::size_t next_cut(std::string_view text, std::size_t at) {
    std::size_t previous = std::string_view::npos;  // the line end before, and whether it was held
    for (std::size_t line_end = text.find('\n', at); line_end != std::string_view::npos;
         line_end = text.find('\n', line_end + 1)) {
        // Only white space since the line end before: held as that one was.
        const bool same = previous != std::string_view::npos && text::is_blank(text.substr(previous + 1, line_end - previous));
        if (!same && held_from(text.substr(0, line_end + 1)) == std::string_view::npos) return line_end + 1;
        previous = line_end;
    }
    return text.size();
}

namespace {

static_assert(kSanitizeRuleTexts.size() <= 32, "a set of rules is one bit per rule");

// The built-in rules with all their literals in one finder: a text is cleaned only around the
// places where one of them is, a run of lines at a time that no match runs out of.
class RuleSet {
public:
    explicit RuleSet(const std::vector<CompiledRule>& rules) : rules_(rules) {
        for (std::size_t r = 0; r < rules.size(); ++r) {
            const auto& place = rules[r].hints.place;
            if (!place || !rules[r].literals || !literals_.add(r, *place)) everywhere_ = true;
            if (!place) continue;
            if (folds_beyond_ascii(*place)) folding_ |= std::uint32_t{1} << r;
            for (const auto literal : literals_of(*place)) longest_ = std::max(longest_, literal.size());
        }
    }

    void clean(std::string_view text, std::string& out) const {
        Scratch scratch;
        // A rule without literals could match anywhere.
        if (everywhere_) return clean_run(text, true, out, scratch);
        std::vector<Found> found;
        const bool beyond_ascii = find_from(text, 0, 0, found);
        std::size_t copied = 0;
        for (std::size_t first = 0; first < found.size();) {
            const std::size_t begin = last_cut(text, found[first].at, copied);
            const std::size_t end = next_cut(text, found[first].at);
            std::size_t last = first;
            while (last < found.size() && found[last].at < end) ++last;
            out.append(text.substr(copied, begin - copied));
            scratch.found.assign(found.begin() + static_cast<std::ptrdiff_t>(first), found.begin() + static_cast<std::ptrdiff_t>(last));
            for (auto& each : scratch.found) each.at -= begin;
            clean_run(text.substr(begin, end - begin), beyond_ascii, out, scratch);
            copied = end;
            first = last;
        }
        out.append(text.substr(copied));
    }

private:
    struct Found {
        std::size_t at;
        std::size_t rule;
    };

    // What cleaning keeps from one run to the next.
    struct Scratch {
        std::vector<Found> found;  // in the run as it is now
        std::vector<std::size_t> places;
        std::vector<Edit> edits;
        std::array<std::string, 2> buffers;
    };

    // Appends the places (plus `offset`) of the literals of the rules from `from` on, with one for
    // each folding rule where the text holds a Kelvin sign or a long s (their literals miss those);
    // whether the text holds a byte beyond ASCII. The places appended come nearly in order (each
    // literal is found by bytes a few places into it) and are put in order among themselves.
    bool find_from(std::string_view text, std::size_t offset, std::size_t from, std::vector<Found>& found) const {
        const std::size_t first = found.size();
        const auto add = [&](std::size_t at, std::size_t rule) {
            found.push_back({at + offset, rule});
            for (std::size_t k = found.size() - 1; k > first && found[k - 1].at > found[k].at; --k) std::swap(found[k - 1], found[k]);
        };
        const std::uint32_t rules = ~std::uint32_t{0} << from;
        const bool beyond_ascii = literals_.find(text, rules, [&](std::size_t rule, std::size_t at) { add(at, rule); });
        if (beyond_ascii && (folding_ & rules) != 0) {
            for (const std::string_view odd : kOddFolds) {
                for (std::size_t at = text.find(odd); at != std::string_view::npos; at = text.find(odd, at + 1)) {
                    for (std::size_t r = from; r < rules_.size(); ++r) {
                        if (((folding_ >> r) & 1) != 0) add(at, r);
                    }
                }
            }
        }
        return beyond_ascii;
    }

    // After rule `r` rewrote a run: the places of the later rules' literals move with the text,
    // those within replaced text are dropped, and those in or next to what it wrote are looked for.
    bool follow(std::size_t r, std::string_view now, Scratch& scratch) const {
        auto& found = scratch.found;
        std::size_t left = 0;
        std::size_t edit = 0;
        std::ptrdiff_t shift = 0;  // of the text after the edits passed
        for (const Found& each : found) {
            if (each.rule <= r) continue;
            for (; edit < scratch.edits.size() && scratch.edits[edit].to <= each.at; ++edit) shift += growth(scratch.edits[edit]);
            if (edit < scratch.edits.size() && each.at >= scratch.edits[edit].from + scratch.edits[edit].kept) continue;
            found[left++] = Found{static_cast<std::size_t>(static_cast<std::ptrdiff_t>(each.at) + shift), each.rule};
        }
        found.resize(left);
        bool beyond_ascii = false;
        shift = 0;
        for (const Edit& each : scratch.edits) {
            const auto from = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(each.from) + shift);
            const std::size_t begin = from + each.kept - std::min(from + each.kept, longest_ - 1);
            const std::size_t end = std::min(now.size(), from + each.written + longest_ - 1);
            beyond_ascii = find_from(now.substr(begin, end - begin), begin, r + 1, found) || beyond_ascii;
            shift += growth(each);
        }
        std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.at < b.at; });
        return beyond_ascii;
    }

    static std::ptrdiff_t growth(const Edit& edit) {
        return static_cast<std::ptrdiff_t>(edit.written) - static_cast<std::ptrdiff_t>(edit.to - edit.from);
    }

    // The rules in order over a run that holds the places `scratch.found` (its own after each
    // rewrite), appended to `out`; when a rule has no literals, each rule over the whole run.
    void clean_run(std::string_view run, bool beyond_ascii, std::string& out, Scratch& scratch) const {
        std::string_view current = run;
        for (std::size_t r = 0; r < rules_.size(); ++r) {
            std::string& spare = current.data() == scratch.buffers[0].data() ? scratch.buffers[1] : scratch.buffers[0];
            if (everywhere_) {
                if (apply_rule(rules_[r], current, spare)) current = spare;
                continue;
            }
            scratch.places.clear();
            for (const auto& each : scratch.found) {
                if (each.rule == r) scratch.places.push_back(each.at);
            }
            if (scratch.places.empty()) continue;
            sort_places(scratch.places);
            scratch.edits.clear();
            if (!rewrite(rules_[r], current, scratch.places, beyond_ascii, spare, &scratch.edits)) continue;
            current = spare;
            beyond_ascii = follow(r, current, scratch) || beyond_ascii;
        }
        out += current;
    }

    const std::vector<CompiledRule>& rules_;
    LiteralFinder literals_;
    bool everywhere_ = false;    // a rule has no literals to find it by
    std::uint32_t folding_ = 0;  // rules whose folded literals hold k or s
    std::size_t longest_ = 1;    // literal
};

}  // namespace

void clean_valid_text(std::string_view text, std::string& out) {
    static const RuleSet rules(sanitize_rules());
    rules.clean(text, out);
}

}  // namespace quorvale::agent::log_export
