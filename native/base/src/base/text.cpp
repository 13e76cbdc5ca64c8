// text.cpp: UTF-8 validity, repair and Unicode white space.
// Decoding follows the Unicode "maximal subpart" practice: each broken sequence becomes one U+FFFD.
#include "base/text.hpp"

#include <optional>

namespace quorvale::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// Decodes the sequence at `pos`; nullopt with `bad_length` set to the bytes of the broken sequence.
std::optional<Decoded> decode_at(std::string_view text, std::size_t pos, std::size_t& bad_length) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    bad_length = 1;
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length;
    char32_t cp;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= text.size()) return std::nullopt;
        const unsigned char next = byte(pos + i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return std::nullopt;
        cp = (cp << 6) | (next & 0x3F);
        bad_length = i + 1;
    }
    return Decoded{cp, length};
}

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The code point that ends at `end`, and where it starts; U+FFFD of one byte when the bytes
// before `end` are no complete sequence.
Decoded last_code_point(std::string_view text, std::size_t end) noexcept {
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(text[start]) && end - start < 4) --start;
    std::size_t ignored = 0;
    if (auto decoded = decode_at(text, start, ignored); decoded && start + decoded->length == end) {
        return Decoded{decoded->code_point, decoded->length};
    }
    return Decoded{0xFFFD, 1};
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        std::size_t bad = 0;
        auto decoded = decode_at(text, pos, bad);
        if (!decoded) return false;
        pos += decoded->length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t bad = 0;
        if (auto decoded = decode_at(text, pos, bad)) {
            out.append(text.substr(pos, decoded->length));
            pos += decoded->length;
        } else {
            out.append(kReplacement);
            pos += bad;
        }
    }
    return out;
}

bool is_white_space(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::size_t white_space_at(std::string_view text, std::size_t pos) noexcept {
    if (pos >= text.size()) return 0;
    std::size_t bad = 0;
    auto decoded = decode_at(text, pos, bad);
    return decoded && is_white_space(decoded->code_point) ? decoded->length : 0;
}

std::string_view trim_end_white_space(std::string_view text) noexcept {
    std::size_t end = text.size();
    while (end > 0) {
        const unsigned char last = static_cast<unsigned char>(text[end - 1]);
        if (last < 0x80) {
            if (!is_white_space(last)) break;
            --end;
            continue;
        }
        const Decoded decoded = last_code_point(text, end);
        if (!is_white_space(decoded.code_point)) break;
        end -= decoded.length;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) noexcept {
    text = trim_end_white_space(text);
    std::size_t pos = 0;
    while (const std::size_t n = white_space_at(text, pos)) pos += n;
    return text.substr(pos);
}

bool is_blank(std::string_view text) noexcept { return trim_white_space(text).empty(); }

bool contains_white_space(std::string_view text) noexcept {
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (white_space_at(text, pos) != 0) return true;
    }
    return false;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    while (cut > 0 && is_continuation(text[cut])) --cut;
    return text.substr(0, cut);
}

namespace {

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int high = hex_digit(text[i + 1]);
            const int low = hex_digit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += plus_is_blank && c == '+' ? ' ' : c;
    }
    return out;
}

}  // namespace quorvale::text
