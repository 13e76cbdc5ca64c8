// extract.hpp: finding the links in copied text.
// The pattern is built once per process; when it cannot be built no text yields links.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace quorvale::agent::clipboard_watch::extract {

// Copied text can be huge: only its start is scanned, and only this many links are taken.
inline constexpr std::size_t kScanLimit = 1'048'576;
inline constexpr std::size_t kMaxLinks = 200;

// The compiled link pattern; null when it could not be built.
const re2::RE2* link_pattern();

// A match without the punctuation that ends the sentence around it: trailing ! , . : ; ? and
// closing brackets that have no opening partner inside the match.
std::string_view trim_link_end(std::string_view match);

// The distinct links of `text`, in order of appearance.
std::vector<std::string> extract_links(std::string_view text);

}  // namespace quorvale::agent::clipboard_watch::extract
