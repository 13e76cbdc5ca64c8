// text.cpp: the link's text rules over UTF-8. A byte that does not start a valid sequence counts
// as one character and is kept: the rules remove only what they name.
#include "link/text.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace quorvale::link {

namespace {

// These limits count decoded characters, so a name of 64 may take up to 256 bytes in UTF-8.
constexpr std::size_t kNameLimit = 64;
constexpr std::size_t kPlatformLimit = 32;
constexpr std::size_t kVersionLimit = 64;

// The length is at least 1 even for an invalid byte, which is what guarantees that the loops
// advancing by it come to an end.
struct Decoded {
    char32_t code_point;  // U+FFFD for a byte that starts no valid sequence
    std::size_t length;
};

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Requires pos to be inside the text. The lead byte gives the length and the top bits, and each
// continuation byte adds six more: E2 82 AC starts as 2, becomes 0x82, then 0x20AC. Any failure
// consumes one byte only, so decoding resumes at the very next one.
Decoded decode_at(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return {0xFFFD, 1};
    }
    // Checked before the continuation bytes are read, as they would lie past the end. A text
    // ending in E2 82 therefore counts as two invalid characters.
    if (pos + length > text.size()) return {0xFFFD, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if (!is_continuation(byte)) return {0xFFFD, 1};
        value = (value << 6) | (byte & 0x3F);
    }
    // The minimum refuses overlong forms: C0 8A would otherwise decode to 0x0A, a line feed
    // written in two bytes. Surrogates and values above 0x10FFFF are not Unicode scalar values.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0xFFFD, 1};
    return {value, length};
}

// Takes a decoded code point, not a byte: 0x85 as a continuation byte belongs to some other
// character, while the sequence C2 85 is the control U+0085.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Characters that change the order or direction in which text is shown.
bool is_bidi_control(char32_t c) {
    // The first range holds the embeddings, the overrides and their terminator, the second the
    // isolates and theirs; the three single values are invisible direction marks.
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

// Cuts between characters, never inside a valid sequence. The result is a view into the argument
// and lives no longer than the text behind it.
std::string_view first_characters(std::string_view text, std::size_t limit) {
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < text.size() && count < limit; ++count) pos += decode_at(text, pos).length;
    return text.substr(0, pos);
}

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_at(text, pos).length;
    return count;
}

}  // namespace

std::string short_name(std::string_view fingerprint) { return std::string(first_characters(fingerprint, 12)); }

// Unwanted characters go before the trim, so white space that stood behind one is trimmed as well.
// They are removed without a replacement, so a tab between "a" and "b" leaves "ab". With limit 3,
// " ab cd" is trimmed to "ab cd", cut to "ab " and trimmed again to "ab".
std::string clean_text(std::string_view text, std::size_t limit) {
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded c = decode_at(text, pos);
        if (!is_control(c.code_point) && !is_bidi_control(c.code_point)) kept.append(text.substr(pos, c.length));
        pos += c.length;
    }
    const std::string_view cut = first_characters(text::trim_white_space(kept), limit);
    return std::string(text::trim_white_space(cut));
}

std::optional<std::string> clean_opt_text(const std::optional<std::string>& text, std::size_t limit) {
    if (!text) return std::nullopt;
    std::string cleaned = clean_text(*text, limit);
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

// The size is in bytes, which equals characters here because only ASCII is allowed. The rule
// covers both the nonce of a sealed request and the cloud device id.
bool is_identifier(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text) {
        const bool allowed = text::is_ascii_letter(c) || text::is_ascii_digit(c) || c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

// Unlike clean_text, this refuses a bad name instead of altering what the user typed. A successful
// result holding no value means the name is cleared, so callers must tell it apart from an error.
// White space around the name does not count towards the limit.
Result<std::optional<std::string>, LinkError> validate_device_name(const std::optional<std::string>& name) {
    if (!name) return std::optional<std::string>();
    const std::string_view trimmed = text::trim_white_space(*name);
    if (trimmed.empty()) return std::optional<std::string>();
    if (character_count(trimmed) > kNameLimit) return Err(invalid_payload("invalid device name"));
    for (std::size_t pos = 0; pos < trimmed.size();) {
        const Decoded c = decode_at(trimmed, pos);
        if (is_control(c.code_point)) return Err(invalid_payload("invalid device name"));
        pos += c.length;
    }
    return std::optional<std::string>(std::string(trimmed));
}

LinkProfile LinkProfile::normalize(LinkProfile profile) {
    LinkProfile out;
    out.name = clean_text(profile.name, kNameLimit);
    // Tested after cleaning, so a name made up only of control characters or white space also gets
    // the default.
    if (out.name.empty()) out.name = kDefaultDeviceName;
    out.platform = clean_opt_text(profile.platform, kPlatformLimit);
    out.app_version = clean_opt_text(profile.app_version, kVersionLimit);
    // An id is kept whole or left absent, since cleaning it would yield a different id.
    if (profile.cloud_device_id && is_identifier(*profile.cloud_device_id)) {
        out.cloud_device_id = std::move(profile.cloud_device_id);
    }
    return out;
}

}  // namespace quorvale::link
