// sanitize.hpp: the rules that clean log text, and their translation into RE2's dialect.
// The rules are written with Unicode \w, \d, \s and \b; RE2 reads those as ASCII classes, so each
// pattern is rewritten with explicit Unicode classes before it is compiled.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace re2 {
class RE2;
}

namespace quorvale::agent::log_export {

struct SanitizeRuleText {
    std::string_view pattern;
    std::string_view replacement;  // "$1" is the first group, everything else literal
};

inline constexpr std::array<SanitizeRuleText, 15> kSanitizeRuleTexts{{
    // user and password in a URL; the password may hold "@", the host never does
    {R"((?i)([\w+.-]+://)[^:/\s@]+:[^\s/?]+@)", "$1***@"},
    // bot tokens in URL paths
    {R"((?i)(/bot)\d+:[\w-]+)", "$1[REDACTED]"},
    // values of query and fragment parameters with secret-looking names
    {R"((?i)([?&#](?:[\w.-]*(?:token|key|secret|password|passwd|pwd|sig|signature|auth|credential)[\w.-]*|code|sid|session)=)[^&#\s,)\]}>]+)",
     "$1[REDACTED]"},
    // query strings of 50 characters or more
    {R"((?i)(https?://[^?\s]{3,})\?[^\s,)\]}>"]{50,})", "$1?[QUERY_REDACTED]"},
    // cookie header values
    {R"((?i)(cookie\b[^:\r\n]*:\s*)\S+)", "$1[REDACTED]"},
    // authorization header values, with or without a scheme word
    {R"((?i)(authorization\b[^:\r\n]*:\s*)(?:\S+\s+)?\S+)", "$1[REDACTED]"},
    // proxy user names and passwords in settings text
    {R"((?i)(proxy[_\s]?(?:password|username)\s*[=:]\s*)\S+)", "$1[REDACTED]"},
    // user names in home-folder paths
    {R"(/home/[^/\s]+/)", "/home/***/"},
    // user names in Windows profile paths
    {R"((?i)([A-Z]:\\users\\)[^\\\s]+\\)", R"($1***\)"},
    // API key and token header values
    {R"((?i)((?:x-)?(?:api[_-]?key|auth[_-]?token|access[_-]?token)\b[^:\r\n]*:\s*)\S+)", "$1[REDACTED]"},
    // bearer tokens outside an authorization header
    {R"((?i)(bearer\s+)[\w.~+/=-]{8,})", "$1[REDACTED]"},
    // string values of JSON members with secret-looking names, also inside an escaped JSON text
    {R"((?i)((?:password|passwd|pwd|secret|token|credential)[\w.-]*\\?"\s*:\s*\\?")(?:[^"\\\r\n]|\\[^"\r\n])+)",
     "$1[REDACTED]"},
    // passwords and client or access secrets in settings text, quoted or not
    {R"((?i)((?:password|passwd|pwd|client_secret|secret_access_key)\s*[=:]\s*["']?)[^\s&"'<>]+)", "$1[REDACTED]"},
    // the lines that continue a cookie header (they begin with a blank)
    {R"((?i)(cookie\b[^:\r\n]*:[^\r\n]*\r?\n[ \t]+)\S+(?:[ \t]+\S+)*(?:\r?\n[ \t]+\S+(?:[ \t]+\S+)*)*)",
     "$1[REDACTED]"},
    // percent-encoded parameters with secret-looking names inside a query value, up to an encoded "&" or "#"
    {R"((?i)((?:%3F|%26|%23)[\w.-]*(?:token|key|secret|password|passwd|pwd|sig|signature|auth|credential)[\w.-]*%3D)(?:[^%&#\s,)\]}>]|%[013-9A-F][0-9A-F]|%2[0-24-57-9A-F])+)",
     "$1[REDACTED]"},
}};

// The pattern in RE2's syntax with the same meaning; the error names a construct it cannot carry.
Result<std::string, std::string> re2_pattern(std::string_view pattern);
// The replacement as an RE2 rewrite: "$1" as "\1", a backslash doubled.
std::string re2_rewrite(std::string_view replacement);

// Where a rule's matches can be: every match begins with one of `starts` (compared without regard
// to ASCII letter case when `fold`), or every match lies within one word (a run of characters
// other than white space) and contains `inside`. Searching for these first lets a pass skip text
// that cannot match.
struct RulePlace {
    std::vector<std::string_view> starts;
    std::string_view inside;
    bool fold = false;
};

// Where a rule's first group ends within a whole match, told by a character the pattern puts
// there: the group runs through the `occurrence`-th character of the match that is one of
// `delimiters` (or stops just before it when `before`), then on over the white space after it when
// `then_space`. Knowing it, a pass asks RE2 for the whole match only, which its automaton answers;
// RE2's capture engine costs many times as much on these patterns.
struct GroupEnd {
    std::string_view delimiters;
    int occurrence = 1;
    bool before = false;
    bool then_space = false;
};

// What is known of a rule beyond its pattern. Neither changes what the rule matches or writes.
struct RuleHints {
    std::optional<RulePlace> place;      // none: scan the whole text
    std::optional<GroupEnd> group_end;   // none: RE2's capture engine finds the groups
};

// A replacement that is literal text, after the first group when `keeps_group`.
struct PlainReplacement {
    bool keeps_group = false;
    std::string literal;
};

// The replacement in that form, or none when it refers to other groups or not at its start.
std::optional<PlainReplacement> plain_replacement(std::string_view replacement);

class LiteralFinder;

struct CompiledRule {
    std::shared_ptr<const re2::RE2> regex;
    std::string rewrite;
    RuleHints hints;
    std::shared_ptr<const LiteralFinder> literals;  // of hints.place; none: scan the whole text
    // Set when the pass can write a match's replacement without RE2's capture engine.
    std::optional<PlainReplacement> plain;
};

// Compiles the rules in order; one that does not compile is logged and left out.
std::vector<CompiledRule> compile_rules(std::span<const SanitizeRuleText> texts, std::span<const RuleHints> hints);

// The process's rule list, built on first use.
const std::vector<CompiledRule>& sanitize_rules();

// One rule over valid UTF-8 text: the rewritten text, or none when nothing matched.
std::optional<std::string> apply_rule(const CompiledRule& rule, std::string_view text);
// The same into `out`, which is only written (replaced) when something matched, so that one
// buffer serves many passes.
bool apply_rule(const CompiledRule& rule, std::string_view text, std::string& out);

// Whether a match of the built-in rules may hold the line feed that ends `before`, judged from
// `before` alone: white space runs on over a line end only after a header's or setting's ":" or
// "=", after "proxy", the secret setting names ("password", "pwd", "client_secret", ...),
// "username" and "bearer", after a quoted JSON member name that holds a secret-looking name,
// between an authorization header's scheme word and its credential (a word after white space
// after a ":", or holding the ":"), and after a cookie header's line or a line that continues
// one (a match takes the lines that begin with a blank after the header). No
// match starts or ends with white space, so cleaning the text before a line end that none holds
// and the text after it one by one gives what cleaning the whole gives. When one may: where what
// holds it starts (the ":" or "=", or the word before the line end), since every line end from
// there on is held the same way; npos when none may.
std::size_t held_from(std::string_view before);

// The last place in (floor, end] after a line end that no match holds, else `floor`.
std::size_t last_cut(std::string_view text, std::size_t end, std::size_t floor);
// The first place after a line end at or after `at` that no match holds, else the text's end.
std::size_t next_cut(std::string_view text, std::size_t at);

// The built-in rules over valid UTF-8 text, appended to `out`: what one apply_rule per rule in
// order over the whole text gives. The text is taken a run of lines at a time, cut where no match
// runs across, and each rule runs only on the runs that hold one of its literals.
void clean_valid_text(std::string_view text, std::string& out);

}  // namespace quorvale::agent::log_export
