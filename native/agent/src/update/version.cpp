// version.cpp: version parsing, precedence and checksum-list lookup.
#include "update/version.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/text.hpp"

namespace quorvale::agent::update::version {

namespace {

// Parses version texts into three numbers and an optional list of prerelease identifiers, orders
// two of them, and finds a file's digest in a checksum list. A comparison parses both texts first
// and fails with the first error, so the ordering code sees only well-formed versions. The strict
// number reader is shared: a core part it refuses is an error, while a prerelease identifier it
// refuses is kept as text. The checksum lookup is independent of the version code and skips lines
// it cannot use.
std::optional<std::uint64_t> number_of(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// -1, 0 or 1.
int compare_identifiers(const PrereleaseIdentifier& a, const PrereleaseIdentifier& b) {
    const auto* a_number = std::get_if<std::uint64_t>(&a);
    const auto* b_number = std::get_if<std::uint64_t>(&b);
    if (a_number && b_number) return *a_number == *b_number ? 0 : (*a_number < *b_number ? -1 : 1);
    // A numeric identifier ranks below a textual one, so 1.0.0-2 comes before 1.0.0-beta.
    if (a_number) return -1;
    if (b_number) return 1;
    // std::string compares as unsigned bytes through char_traits<char>::compare.
    const int order = std::get<std::string>(a).compare(std::get<std::string>(b));
    return order == 0 ? 0 : (order < 0 ? -1 : 1);
}

// Returns -1, 0 or 1. The first differing number among major, minor and patch decides; the
// prerelease counts only when all three are equal.
int compare_versions(const Version& a, const Version& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.pre.empty() || b.pre.empty()) {
        if (a.pre.empty() == b.pre.empty()) return 0;
        // The side without a prerelease is the later one: 1.2.0 ranks above 1.2.0-rc.1.
        return a.pre.empty() ? 1 : -1;
    }
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        // Numbers compare by value, not as text, so beta.2 comes before beta.11.
        if (const int order = compare_identifiers(a.pre[i], b.pre[i]); order != 0) return order;
    }
    if (a.pre.size() == b.pre.size()) return 0;
    // With all shared identifiers equal, the shorter list is the earlier: rc comes before rc.1.
    return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace

Result<std::uint64_t, UpdateError> parse_part(std::optional<std::string_view> part, std::string_view name,
                                             std::string_view shown) {
    if (!part) return Err(UpdateError::invalid_response(fmt::format("missing {} in version: {}", name, shown)));
    const auto value = number_of(*part);
    if (!value) return Err(UpdateError::invalid_response(fmt::format("invalid {} in version: {}", name, shown)));
    return *value;
}

PrereleaseIdentifier parse_identifier(std::string_view text) {
    // Digits too large for 64 bits are refused by number_of() and so stay text.
    if (const auto value = number_of(text)) return *value;
    return std::string(text);
}

std::vector<PrereleaseIdentifier> parse_prerelease(std::string_view text) {
    std::vector<PrereleaseIdentifier> identifiers;
    for (;;) {
        const auto dot = text.find('.');
        identifiers.push_back(parse_identifier(text.substr(0, dot)));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return identifiers;
}

Result<Version, UpdateError> parse(std::string_view text) {
    text = text::trim_white_space(text);
    // Removes a single "v", unlike without_v_prefix(): "vv1.2.3" fails with an invalid major.
    if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    // Build metadata goes before the search for a dash; otherwise the dash in "1.2.3+a-b" would
    // start a prerelease.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    const std::string_view shown = text;

    std::string_view core = text;
    std::optional<std::string_view> pre;
    // Only the first dash splits, so "1.0.0-rc-1" has the prerelease "rc-1".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        pre = text.substr(dash + 1);
    }
    std::vector<std::string_view> parts;
    for (std::string_view rest = core;;) {
        const auto dot = rest.find('.');
        // An empty segment is kept as a part: "1..3" reports an invalid minor, while "1.2" has
        // only two parts and reports a missing patch.
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    Version version;
    const auto part = [&parts](std::size_t i) -> std::optional<std::string_view> {
        return i < parts.size() ? std::optional(parts[i]) : std::nullopt;
    };
    auto major = parse_part(part(0), "major", shown);
    if (!major) return Err(std::move(major).error());
    auto minor = parse_part(part(1), "minor", shown);
    if (!minor) return Err(std::move(minor).error());
    auto patch = parse_part(part(2), "patch", shown);
    if (!patch) return Err(std::move(patch).error());
    // Checked after the three numbers, so "1.x.3.4" reports its minor rather than the extra part.
    if (parts.size() > 3) return Err(UpdateError::invalid_response(fmt::format("invalid version: {}", shown)));
    if (pre && pre->empty()) return Err(UpdateError::invalid_response(fmt::format("empty prerelease: {}", shown)));
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    if (pre) version.pre = parse_prerelease(*pre);
    return version;
}

Result<bool, UpdateError> compare(std::string_view a, std::string_view b) {
    auto first = parse(a);
    if (!first) return Err(std::move(first).error());
    auto second = parse(b);
    if (!second) return Err(std::move(second).error());
    // True only when `a` is strictly later than `b`.
    return compare_versions(*first, *second) > 0;
}

}  // namespace quorvale::agent::update::version

namespace quorvale::agent::update::checksum {

namespace {

bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        const bool hex = text::is_ascii_hex_digit(c);
        if (!hex) return false;
    }
    return true;
}

// The position of the first Unicode white-space character, with its length.
std::pair<std::size_t, std::size_t> first_white_space(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        // The length matters because a white-space character may take several bytes, and the
        // caller has to skip all of them.
        if (const auto length = text::white_space_at(text, pos); length > 0) return {pos, length};
    }
    return {std::string_view::npos, 0};
}

}  // namespace

// Reads lines of a digest, white space and a name, where the name may carry leading "*"
// characters. The first line with a well-formed digest and exactly this name wins.
std::optional<std::string> find_asset_digest(std::string_view list, std::string_view asset_name) {
    while (!list.empty()) {
        const auto feed = list.find('\n');
        std::string_view line = list.substr(0, feed);
        // Advanced before any `continue`, so each pass consumes a line; a last line without a line
        // feed is still read.
        list = feed == std::string_view::npos ? std::string_view() : list.substr(feed + 1);
        // Also removes the carriage return of a CRLF line, which would otherwise stay in the name
        // and prevent a match.
        line = text::trim_white_space(line);
        if (line.empty()) continue;
        const auto [space, length] = first_white_space(line);
        if (space == std::string_view::npos) continue;
        const std::string_view digest = line.substr(0, space);
        std::string_view name = text::trim_white_space(line.substr(space + length));
        // Only leading white space goes: the line was trimmed at its end already.
        while (!name.empty() && name.front() == '*') name.remove_prefix(1);
        if (!is_hex_digest(digest) || name != asset_name) continue;
        // Lower case gives one spelling of the digest, however the list writes it.
        return text::to_ascii_lower(digest);
    }
    return std::nullopt;
}

}  // namespace quorvale::agent::update::checksum
