// text.cpp: UTF-8 validity, repair and Unicode white space.
// Decoding follows the Unicode "maximal subpart" practice: each broken sequence becomes one U+FFFD.
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>

namespace quorvale::text {

namespace {

// U+FFFD written out as its three UTF-8 bytes, so replacing a one-byte fault lengthens the text by
// two.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One decoded character and the bytes it took up in the input, 1 to 4; callers step by `length`,
// so it is never zero.
struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// Decodes the sequence at `pos`; nullopt with `bad_length` set to the bytes of the broken sequence.
std::optional<Decoded> decode_at(std::string_view text, std::size_t pos, std::size_t& bad_length) noexcept {
    // Plain char may be signed, and a byte such as 0xE2 would then compare as negative in the
    // range checks below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    // A byte that cannot start a sequence, or a lead whose second byte does not fit, is broken on
    // its own. Starting at 1 also guarantees that callers which skip `bad_length` bytes move
    // forward.
    bad_length = 1;
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length;
    char32_t cp;
    // These bounds hold for the second byte only. Narrowing them for certain leads is enough to
    // refuse overlong forms, surrogates and values above U+10FFFF, so the finished code point
    // needs no check afterwards.
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 are left out because they could only spell ASCII in two bytes; they end in the
    // nullopt branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        // E0 with a second byte below A0 would spell a code point under U+0800, which has a
        // shorter form.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        // F4 90 would already be U+110000, one past the last code point.
        if (lead == 0xF4) high = 0x8F;
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= text.size()) return std::nullopt;
        const unsigned char next = byte(pos + i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return std::nullopt;
        // Each further byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC, the
        // euro sign.
        cp = (cp << 6) | (next & 0x3F);
        // Grows only after a byte was accepted, so the byte that breaks the sequence is not
        // counted. In E2 82 41 the broken part is two bytes long, and 41 is then decoded as a
        // letter of its own.
        bad_length = i + 1;
    }
    return Decoded{cp, length};
}

// Continuation bytes have 10 as their top two bits; no ASCII or lead byte does.
bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The code point that ends at `end`, and where it starts; U+FFFD of one byte when the bytes
// before `end` are no complete sequence.
Decoded last_code_point(std::string_view text, std::size_t end) noexcept {
    // Needs `end` > 0, or the subtraction wraps round. From the last byte the search steps back
    // over continuation bytes, at most three of them, to where a lead should stand.
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(text[start]) && end - start < 4) --start;
    std::size_t ignored = 0;
    // The sequence must finish exactly at `end`. For 41 80 the search stops at 41, which decodes
    // with length 1 and leaves the 80 uncovered, so the stray byte is reported as U+FFFD instead
    // of the letter.
    if (auto decoded = decode_at(text, start, ignored); decoded && start + decoded->length == end) {
        return Decoded{decoded->code_point, decoded->length};
    }
    return Decoded{0xFFFD, 1};
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Most text is ASCII: eight bytes at a time while none has its high bit set.
        for (std::uint64_t eight = 0; pos + sizeof eight <= text.size(); pos += sizeof eight) {
            // Copied because the position need not be aligned for a 64-bit read. The mask tests
            // the same bit in every byte, so byte order does not matter.
            std::memcpy(&eight, text.data() + pos, sizeof eight);
            if ((eight & 0x8080808080808080u) != 0) break;
        }
        // The block loop can end exactly at the end of the text, where text[pos] must not be read.
        if (pos == text.size()) break;
        // Reached for ASCII in a block that also holds a non-ASCII byte, or in a tail shorter than
        // eight bytes.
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
    // The extra eight bytes cover a few replacements; with more of them the string simply grows.
    out.reserve(text.size() + 8);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t bad = 0;
        if (auto decoded = decode_at(text, pos, bad)) {
            out.append(text.substr(pos, decoded->length));
            pos += decoded->length;
        } else {
            out.append(kReplacement);
            // Skips the whole broken part at once: 61 E2 82 7A becomes "a", one U+FFFD and "z",
            // not two replacements.
            pos += bad;
        }
    }
    return out;
}

// Takes a code point, not a byte: 0x85 and 0xA0 are meant as U+0085 and U+00A0, which are two
// bytes each in UTF-8. Zero-width U+200B is not in the set.
bool is_white_space(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Returns the byte length of the white space character at `pos`, and 0 for anything else,
// including a broken sequence or the end of the text. The zero is what stops the loop in
// trim_white_space.
std::size_t white_space_at(std::string_view text, std::size_t pos) noexcept {
    if (pos >= text.size()) return 0;
    std::size_t bad = 0;
    auto decoded = decode_at(text, pos, bad);
    return decoded && is_white_space(decoded->code_point) ? decoded->length : 0;
}

// Walks backwards from the end and returns a view into the caller's bytes, which must outlive it.
// With 61 C2 A0 20 the blank goes first, then C2 A0 as one two-byte character, and "a" is left.
std::string_view trim_end_white_space(std::string_view text) noexcept {
    std::size_t end = text.size();
    while (end > 0) {
        const unsigned char last = static_cast<unsigned char>(text[end - 1]);
        if (last < 0x80) {
            if (!is_white_space(last)) break;
            --end;
            continue;
        }
        // A broken tail comes back as U+FFFD, which is not white space, so trimming stops there
        // and keeps the damaged bytes.
        const Decoded decoded = last_code_point(text, end);
        if (!is_white_space(decoded.code_point)) break;
        end -= decoded.length;
    }
    return text.substr(0, end);
}

// The end goes first, so a text of nothing but white space is already empty when the front is
// scanned, and white_space_at answers 0 at once.
std::string_view trim_white_space(std::string_view text) noexcept {
    text = trim_end_white_space(text);
    std::size_t pos = 0;
    while (const std::size_t n = white_space_at(text, pos)) pos += n;
    return text.substr(pos);
}

bool is_blank(std::string_view text) noexcept { return trim_white_space(text).empty(); }

bool contains_white_space(std::string_view text) noexcept {
    // Stepping by single bytes gives no false hits: inside a character the byte is a continuation
    // byte, which decode_at refuses as a lead.
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (white_space_at(text, pos) != 0) return true;
    }
    return false;
}

bool contains_control(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (is_ascii_control(text[i])) return true;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

bool contains_spoofing_marks(std::string_view text) noexcept {
    // Each is three bytes in UTF-8, and no valid sequence holds another's bytes at a lead position.
    static constexpr std::array<char32_t, 22> kMarks = {
        0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069,  // bidirectional
        0xFF0E, 0x2024,                                                          // dots
        0x2044, 0x2215, 0x29F8, 0xFF0F, 0x2216, 0x29F5, 0x29F9, 0xFE68, 0xFF3C,  // slashes
        0x2571, 0x2572,                                                          // box drawings
    };
    // The bound leaves three readable bytes at each step; a text shorter than that holds none of
    // the marks.
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if ((lead & 0xF0) != 0xE0) continue;
        // Puts the code point together by hand: E2 80 AE gives 0x2000 | 0x000 | 0x2E = U+202E. The
        // two trailing bytes are masked but not checked, so the result is exact for valid UTF-8.
        const char32_t point = (static_cast<char32_t>(lead & 0x0F) << 12) |
                               (static_cast<char32_t>(static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                               static_cast<char32_t>(static_cast<unsigned char>(text[i + 2]) & 0x3F);
        if (std::find(kMarks.begin(), kMarks.end(), point) != kMarks.end()) return true;
    }
    return false;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept {
    // Beyond this test `max_bytes` is less than the size, so text[cut] below is a real byte.
    if (text.size() <= max_bytes) return text;
    // text[cut] is the first byte to be dropped. While it is a continuation byte the cut would
    // split a character, so it moves back to that character's lead. "a" plus the euro sign (61 E2
    // 82 AC) cut at 3 gives "a"; the euro sign alone cut at 2 gives an empty view.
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

// Decodes in one pass, so "%2541" becomes "%41" and not "A". The result is raw bytes and may be
// invalid UTF-8 or contain a NUL.
std::string percent_decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An escape needs two characters after the percent sign. An incomplete or non-hex one is
        // not an error: only its "%" is copied and the next characters are looked at afresh, so
        // "%%41" gives "%A".
        if (c == '%' && i + 2 < text.size()) {
            const int high = hex_digit(text[i + 1]);
            const int low = hex_digit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // "%41" gives 4 * 16 + 1 = 65, "A". The `continue` below keeps a decoded "%2B" a
                // plus sign even when `plus_is_blank` is set.
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += plus_is_blank && c == '+' ? ' ' : c;
    }
    return out;
}

namespace {

// One run of upper-case characters with the same distance to their lower-case forms: every
// `stride`-th code point from `first` to `last` maps to itself plus `delta` (Unicode 14).
struct LowerRun {
    // Both ends are inclusive, and simple_lower searches the table by this field.
    char32_t first;
    char32_t last;
    // Signed, since some lower-case forms come earlier: U+0178 is 376, and 376 - 121 = 255 is
    // U+00FF.
    std::int32_t delta;
    // A stride of 2 fits alphabets that alternate upper and lower case: in the run from 0x0100,
    // 0x0102 maps to 0x0103 while 0x0103 is passed over. It must not be 0, as simple_lower divides
    // by it.
    std::uint8_t stride;
};

// Sorted by `first`; runs do not overlap.
constexpr LowerRun kLowerRuns[] = {
    {0x0041, 0x005A, 32, 1}, {0x00C0, 0x00D6, 32, 1}, {0x00D8, 0x00DE, 32, 1}, {0x0100, 0x012E, 1, 2},
    {0x0132, 0x0136, 1, 2}, {0x0139, 0x0147, 1, 2}, {0x014A, 0x0176, 1, 2}, {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2}, {0x0181, 0x0181, 210, 1}, {0x0182, 0x0184, 1, 2}, {0x0186, 0x0186, 206, 1},
    {0x0187, 0x0187, 1, 1}, {0x0189, 0x018A, 205, 1}, {0x018B, 0x018B, 1, 1}, {0x018E, 0x018E, 79, 1},
    {0x018F, 0x018F, 202, 1}, {0x0190, 0x0190, 203, 1}, {0x0191, 0x0191, 1, 1}, {0x0193, 0x0193, 205, 1},
    {0x0194, 0x0194, 207, 1}, {0x0196, 0x0196, 211, 1}, {0x0197, 0x0197, 209, 1}, {0x0198, 0x0198, 1, 1},
    {0x019C, 0x019C, 211, 1}, {0x019D, 0x019D, 213, 1}, {0x019F, 0x019F, 214, 1}, {0x01A0, 0x01A4, 1, 2},
    {0x01A6, 0x01A6, 218, 1}, {0x01A7, 0x01A7, 1, 1}, {0x01A9, 0x01A9, 218, 1}, {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 218, 1}, {0x01AF, 0x01AF, 1, 1}, {0x01B1, 0x01B2, 217, 1}, {0x01B3, 0x01B5, 1, 2},
    {0x01B7, 0x01B7, 219, 1}, {0x01B8, 0x01B8, 1, 1}, {0x01BC, 0x01BC, 1, 1}, {0x01C4, 0x01C4, 2, 1},
    {0x01C5, 0x01C5, 1, 1}, {0x01C7, 0x01C7, 2, 1}, {0x01C8, 0x01C8, 1, 1}, {0x01CA, 0x01CA, 2, 1},
    {0x01CB, 0x01DB, 1, 2}, {0x01DE, 0x01EE, 1, 2}, {0x01F1, 0x01F1, 2, 1}, {0x01F2, 0x01F4, 1, 2},
    {0x01F6, 0x01F6, -97, 1}, {0x01F7, 0x01F7, -56, 1}, {0x01F8, 0x021E, 1, 2}, {0x0220, 0x0220, -130, 1},
    {0x0222, 0x0232, 1, 2}, {0x023A, 0x023A, 10795, 1}, {0x023B, 0x023B, 1, 1}, {0x023D, 0x023D, -163, 1},
    {0x023E, 0x023E, 10792, 1}, {0x0241, 0x0241, 1, 1}, {0x0243, 0x0243, -195, 1}, {0x0244, 0x0244, 69, 1},
    {0x0245, 0x0245, 71, 1}, {0x0246, 0x024E, 1, 2}, {0x0370, 0x0372, 1, 2}, {0x0376, 0x0376, 1, 1},
    {0x037F, 0x037F, 116, 1}, {0x0386, 0x0386, 38, 1}, {0x0388, 0x038A, 37, 1}, {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1}, {0x0391, 0x03A1, 32, 1}, {0x03A3, 0x03AB, 32, 1}, {0x03CF, 0x03CF, 8, 1},
    {0x03D8, 0x03EE, 1, 2}, {0x03F4, 0x03F4, -60, 1}, {0x03F7, 0x03F7, 1, 1}, {0x03F9, 0x03F9, -7, 1},
    {0x03FA, 0x03FA, 1, 1}, {0x03FD, 0x03FF, -130, 1}, {0x0400, 0x040F, 80, 1}, {0x0410, 0x042F, 32, 1},
    {0x0460, 0x0480, 1, 2}, {0x048A, 0x04BE, 1, 2}, {0x04C0, 0x04C0, 15, 1}, {0x04C1, 0x04CD, 1, 2},
    {0x04D0, 0x052E, 1, 2}, {0x0531, 0x0556, 48, 1}, {0x10A0, 0x10C5, 7264, 1}, {0x10C7, 0x10C7, 7264, 1},
    {0x10CD, 0x10CD, 7264, 1}, {0x13A0, 0x13EF, 38864, 1}, {0x13F0, 0x13F5, 8, 1}, {0x1C90, 0x1CBA, -3008, 1},
    {0x1CBD, 0x1CBF, -3008, 1}, {0x1E00, 0x1E94, 1, 2}, {0x1E9E, 0x1E9E, -7615, 1}, {0x1EA0, 0x1EFE, 1, 2},
    {0x1F08, 0x1F0F, -8, 1}, {0x1F18, 0x1F1D, -8, 1}, {0x1F28, 0x1F2F, -8, 1}, {0x1F38, 0x1F3F, -8, 1},
    {0x1F48, 0x1F4D, -8, 1}, {0x1F59, 0x1F5F, -8, 2}, {0x1F68, 0x1F6F, -8, 1}, {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1}, {0x1FA8, 0x1FAF, -8, 1}, {0x1FB8, 0x1FB9, -8, 1}, {0x1FBA, 0x1FBB, -74, 1},
    {0x1FBC, 0x1FBC, -9, 1}, {0x1FC8, 0x1FCB, -86, 1}, {0x1FCC, 0x1FCC, -9, 1}, {0x1FD8, 0x1FD9, -8, 1},
    {0x1FDA, 0x1FDB, -100, 1}, {0x1FE8, 0x1FE9, -8, 1}, {0x1FEA, 0x1FEB, -112, 1}, {0x1FEC, 0x1FEC, -7, 1},
    {0x1FF8, 0x1FF9, -128, 1}, {0x1FFA, 0x1FFB, -126, 1}, {0x1FFC, 0x1FFC, -9, 1}, {0x2126, 0x2126, -7517, 1},
    {0x212A, 0x212A, -8383, 1}, {0x212B, 0x212B, -8262, 1}, {0x2132, 0x2132, 28, 1}, {0x2160, 0x216F, 16, 1},
    {0x2183, 0x2183, 1, 1}, {0x24B6, 0x24CF, 26, 1}, {0x2C00, 0x2C2F, 48, 1}, {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1}, {0x2C64, 0x2C64, -10727, 1},
    {0x2C67, 0x2C6B, 1, 2}, {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1},
    {0x2C6F, 0x2C6F, -10783, 1}, {0x2C70, 0x2C70, -10782, 1}, {0x2C72, 0x2C72, 1, 1}, {0x2C75, 0x2C75, 1, 1},
    {0x2C7E, 0x2C7F, -10815, 1}, {0x2C80, 0x2CE2, 1, 2}, {0x2CEB, 0x2CED, 1, 2}, {0x2CF2, 0x2CF2, 1, 1},
    {0xA640, 0xA66C, 1, 2}, {0xA680, 0xA69A, 1, 2}, {0xA722, 0xA72E, 1, 2}, {0xA732, 0xA76E, 1, 2},
    {0xA779, 0xA77B, 1, 2}, {0xA77D, 0xA77D, -35332, 1}, {0xA77E, 0xA786, 1, 2}, {0xA78B, 0xA78B, 1, 1},
    {0xA78D, 0xA78D, -42280, 1}, {0xA790, 0xA792, 1, 2}, {0xA796, 0xA7A8, 1, 2}, {0xA7AA, 0xA7AA, -42308, 1},
    {0xA7AB, 0xA7AB, -42319, 1}, {0xA7AC, 0xA7AC, -42315, 1}, {0xA7AD, 0xA7AD, -42305, 1},
    {0xA7AE, 0xA7AE, -42308, 1}, {0xA7B0, 0xA7B0, -42258, 1}, {0xA7B1, 0xA7B1, -42282, 1},
    {0xA7B2, 0xA7B2, -42261, 1}, {0xA7B3, 0xA7B3, 928, 1}, {0xA7B4, 0xA7C2, 1, 2}, {0xA7C4, 0xA7C4, -48, 1},
    {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2}, {0xA7D0, 0xA7D0, 1, 1},
    {0xA7D6, 0xA7D8, 1, 2}, {0xA7F5, 0xA7F5, 1, 1}, {0xFF21, 0xFF3A, 32, 1}, {0x10400, 0x10427, 40, 1},
    {0x104B0, 0x104D3, 40, 1}, {0x10570, 0x1057A, 39, 1}, {0x1057C, 0x1058A, 39, 1}, {0x1058C, 0x10592, 39, 1},
    {0x10594, 0x10595, 39, 1}, {0x10C80, 0x10CB2, 64, 1}, {0x118A0, 0x118BF, 32, 1}, {0x16E40, 0x16E5F, 32, 1},
    {0x1E900, 0x1E921, 34, 1},
};

// Does not check `cp`: it relies on to_lower passing code points that came out of decode_at and
// the table. U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

char32_t simple_lower(char32_t cp) noexcept {
    const auto* end = std::end(kLowerRuns);
    // Finds the first run that starts after `cp`. As the runs are sorted and do not overlap, only
    // the one before it can hold `cp`.
    const auto* run = std::upper_bound(std::begin(kLowerRuns), end, cp,
                                       [](char32_t value, const LowerRun& r) { return value < r.first; });
    if (run == std::begin(kLowerRuns)) return cp;
    --run;
    // Past the run's end or between its strides the character has no mapping here: 0x0101 lies 1
    // after 0x0100, and 1 % 2 is not 0, so it stays.
    if (cp > run->last || (cp - run->first) % run->stride != 0) return cp;
    return static_cast<char32_t>(static_cast<std::int32_t>(cp) + run->delta);
}

}  // namespace

// Maps each character without regard to its neighbours, so a capital sigma at the end of a word
// becomes the ordinary small sigma. Byte lengths can change either way: U+212A shrinks from three
// bytes to "k", U+023A grows from two to three. Offsets into the input therefore do not carry over
// to the result.
std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t bad = 0;
        const auto decoded = decode_at(text, pos, bad);
        if (!decoded) {
            // Broken bytes are copied unchanged, unlike in to_valid_utf8, so invalid input gives
            // invalid output.
            out.append(text.substr(pos, bad));
            pos += bad;
            continue;
        }
        // Handled before the table, which has no run for U+0130; simple_lower would return it as
        // it is.
        if (decoded->code_point == 0x130) {
            // The one character whose lower case is two: i and a combining dot above.
            out.append("i\xCC\x87");
        } else {
            append_utf8(out, simple_lower(decoded->code_point));
        }
        pos += decoded->length;
    }
    return out;
}

}  // namespace quorvale::text
