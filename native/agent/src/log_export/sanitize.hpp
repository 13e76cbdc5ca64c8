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

inline constexpr std::array<SanitizeRuleText, 11> kSanitizeRuleTexts{{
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
}};

// The pattern in RE2's syntax with the same meaning; the error names a construct it cannot carry.
Result<std::string, std::string> re2_pattern(std::string_view pattern);
// The replacement as an RE2 rewrite: "$1" as "\1", a backslash doubled.
std::string re2_rewrite(std::string_view replacement);

// Where a rule's matches can be: every match begins with one of `starts` (compared without regard
// to ASCII letter case when `fold`), or every match lies within one line and contains `inside`.
// Searching for these first lets a pass skip text that cannot match.
struct RulePlace {
    std::vector<std::string_view> starts;
    std::string_view inside;
    bool fold = false;
};

struct CompiledRule {
    std::shared_ptr<const re2::RE2> regex;
    std::string rewrite;
    std::optional<RulePlace> place;  // none: scan the whole text
};

// Compiles the rules in order; one that does not compile is logged and left out.
std::vector<CompiledRule> compile_rules(std::span<const SanitizeRuleText> texts,
                                        std::span<const std::optional<RulePlace>> places);

// The process's rule list, built on first use.
const std::vector<CompiledRule>& sanitize_rules();

// One rule over valid UTF-8 text: the rewritten text, or none when nothing matched.
std::optional<std::string> apply_rule(const CompiledRule& rule, std::string_view text);

}  // namespace quorvale::agent::log_export
