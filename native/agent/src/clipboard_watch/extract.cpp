// extract.cpp: finding the links in copied text.
// The pattern stops a link at white space, quotes and angle brackets, and at the CJK punctuation
// that East Asian text puts right after an address without a blank.
#include "clipboard_watch/extract.hpp"

#include <unordered_set>

#include <re2/re2.h>

#include "base/text.hpp"
#include "clipboard_watch/log_target.hpp"

namespace quorvale::agent::clipboard_watch::extract {

namespace {

inline constexpr log::Logger kExtractLog("quorvale_agent::clipboard_watch::extract");

// Unicode White_Space written out, since RE2's \s knows only the ASCII blanks. Every ASCII control
// character ends a link too: no address holds one, and a link must never carry one to capture.
constexpr std::string_view kLinkPattern =
    "(?i)((?:(?:https?|ftps?)://|magnet:\\?|ed2k://|thunder://|quorvale:)"
    "[^\\x{0}-\\x{20}\\x{7F}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}<>\"'`，。；：！？、（）【】「」『』《》〈〉“”‘’]+)";

std::unique_ptr<const re2::RE2> build_pattern() {
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto pattern = std::make_unique<const re2::RE2>(re2::StringPiece(kLinkPattern.data(), kLinkPattern.size()), options);
    if (!pattern->ok()) {
        kExtractLog.error("clipboard link pattern invalid", {{"error", pattern->error()}});
        return nullptr;
    }
    return pattern;
}

}  // namespace

const re2::RE2* link_pattern() {
    static const std::unique_ptr<const re2::RE2> pattern = build_pattern();
    return pattern.get();
}

std::string_view trim_link_end(std::string_view match) {
    // Counted once and kept current: recounting per removed character would be quadratic on a
    // link that ends in a long run of brackets.
    std::size_t open_paren = 0, close_paren = 0, open_square = 0, close_square = 0, open_curly = 0, close_curly = 0;
    for (const char c : match) {
        open_paren += c == '(';
        close_paren += c == ')';
        open_square += c == '[';
        close_square += c == ']';
        open_curly += c == '{';
        close_curly += c == '}';
    }
    while (!match.empty()) {
        const char last = match.back();
        if (last == '!' || last == ',' || last == '.' || last == ':' || last == ';' || last == '?') {
            match.remove_suffix(1);
        } else if (last == ')' && close_paren > open_paren) {
            match.remove_suffix(1);
            --close_paren;
        } else if (last == ']' && close_square > open_square) {
            match.remove_suffix(1);
            --close_square;
        } else if (last == '}' && close_curly > open_curly) {
            match.remove_suffix(1);
            --close_curly;
        } else {
            break;
        }
    }
    return match;
}

std::vector<std::string> extract_links(std::string_view text) {
    std::vector<std::string> links;
    const re2::RE2* pattern = link_pattern();
    if (pattern == nullptr) return links;
    // Invalid bytes become U+FFFD so that every link handed on is valid UTF-8.
    const std::string scanned = text::to_valid_utf8(text::cut_at_char_boundary(text, kScanLimit));
    re2::StringPiece input(scanned);
    re2::StringPiece match;
    std::unordered_set<std::string_view> taken;
    while (links.size() < kMaxLinks && re2::RE2::FindAndConsume(&input, *pattern, &match)) {
        const std::string_view trimmed = trim_link_end(std::string_view(match.data(), match.size()));
        if (trimmed.empty() || !taken.insert(trimmed).second) continue;
        links.emplace_back(trimmed);
    }
    return links;
}

}  // namespace quorvale::agent::clipboard_watch::extract
