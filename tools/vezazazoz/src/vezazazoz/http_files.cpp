// http_files.cpp: ranges, content types and path segments of the daemon's file service.
#include "vezazazoz/http_files.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quorvale::vezazazoz::http_files {

namespace {

// Answers three independent questions for serving files over HTTP: which bytes a Range header
// selects, which content type a name suggests, and what a percent-encoded path segment spells. The
// functions work on their arguments alone, with no shared state and no I/O. Input that cannot be
// used is reported through the return value, such as nullopt for a broken escape.
std::optional<std::uint64_t> read_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    // from_chars skips no blanks, takes no plus sign and reports overflow; the end check refuses
    // trailing text, so "12x" is no number.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

RangeChoice choose_range(std::optional<std::string_view> header, std::uint64_t size) {
    using Kind = RangeChoice::Kind;
    const RangeChoice whole{Kind::whole, 0, size == 0 ? 0 : size - 1};
    constexpr std::string_view kUnit = "bytes=";
    if (!header || !header->starts_with(kUnit)) return whole;
    const std::string_view wanted = header->substr(kUnit.size());
    if (wanted.find(',') != std::string_view::npos) return whole;
    const std::size_t dash = wanted.find('-');
    if (dash == std::string_view::npos) return whole;
    const auto first = read_number(wanted.substr(0, dash));
    const auto last = read_number(wanted.substr(dash + 1));
    if (!first && !last) return whole;
    if (!first) {
        // A suffix: the last n bytes.
        if (*last == 0 || size == 0) return {Kind::unsatisfiable, 0, 0};
        // With size 1000, "-200" gives 800 to 999, and "-5000" is cut to the size and gives 0 to
        // 999.
        const std::uint64_t length = std::min(*last, size);
        return {Kind::part, size - length, size - 1};
    }
    // An empty end means open-ended, so only non-empty text that failed to parse falls back to the
    // whole file.
    if (!wanted.substr(dash + 1).empty() && !last) return whole;
    if (last && *last < *first) return whole;
    if (*first >= size) return {Kind::unsatisfiable, 0, 0};
    // With size 1000, "900-5000" gives 900 to 999. The check above means size is at least 1, so
    // size - 1 cannot wrap.
    return {Kind::part, *first, last ? std::min(*last, size - 1) : size - 1};
}

std::string_view content_type_for(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    // A name whose only dot comes first has no extension: ".mp4" gets the generic type.
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    std::string extension(file_name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"mp4", "video/mp4"},        {"mkv", "video/x-matroska"}, {"mp3", "audio/mpeg"},
        {"png", "image/png"},        {"jpg", "image/jpeg"},       {"svg", "image/svg+xml"},
        {"pdf", "application/pdf"},  {"txt", "text/plain"},       {"html", "text/html"},
        {"json", "application/json"}, {"zip", "application/zip"},
    };
    for (const auto& [known, type] : kTypes) {
        if (extension == known) return type;
    }
    return "application/octet-stream";
}

std::optional<std::string> decode_segment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out += segment[i];
            continue;
        }
        // Two characters must follow the percent sign: "%4" is refused, while "%41" gives "A".
        if (i + 2 >= segment.size()) return std::nullopt;
        const int high = hex_value(segment[i + 1]);
        const int low = hex_value(segment[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // A decoded byte can be a slash, as from "%2F", so a path has to be split into segments
        // before decoding.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

}  // namespace quorvale::vezazazoz::http_files
