// base64.cpp: the encoder and the strict decoder. Errors name the first fault met, reading left to right.
#include "base/base64.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace quorvale::base64 {

namespace {

// Gives -1 for a char outside the chosen alphabet, '=' included; decode_strict rules that out
// before it casts the value to unsigned.
int symbol_value(char c, Alphabet alphabet) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    const bool url = alphabet == Alphabet::url_unpadded;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
}

// Bytes outside printable ASCII are written in hex, so a line feed reads "byte 0x0a" and the error
// text stays printable.
std::string describe_symbol(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) return fmt::format("'{}'", c);
    return fmt::format("byte 0x{:02x}", byte);
}

constexpr std::string_view kStandardSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet) {
    // The result is sized once and written in place: no scratch buffer, and no second copy of a
    // secret's text left behind in freed memory.
    const bool url = alphabet == Alphabet::url_unpadded;
    const std::string_view symbols = url ? kUrlSymbols : kStandardSymbols;
    const std::size_t whole = bytes.size() / 3;
    const std::size_t rest = bytes.size() % 3;
    // One byte left over takes two symbols and two bytes take three; the standard alphabet fills
    // the group to four. Four bytes thus give 6 chars unpadded and 8 padded.
    const std::size_t tail = rest == 0 ? 0 : (url ? rest + 1 : 4);
    std::string out(whole * 4 + tail, '\0');
    std::size_t put = 0;
    for (std::size_t at = 0; at < whole * 3; at += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[at]} << 16) | (std::uint32_t{bytes[at + 1]} << 8) | bytes[at + 2];
        out[put++] = symbols[(group >> 18) & 0x3F];
        out[put++] = symbols[(group >> 12) & 0x3F];
        out[put++] = symbols[(group >> 6) & 0x3F];
        out[put++] = symbols[group & 0x3F];
    }
    if (rest != 0) {
        const std::size_t at = whole * 3;
        // The second byte is read only when it exists. Absent bits stay zero, as decode_strict
        // demands of the last symbol.
        const std::uint32_t group = (std::uint32_t{bytes[at]} << 16) | (rest == 2 ? std::uint32_t{bytes[at + 1]} << 8 : 0);
        out[put++] = symbols[(group >> 18) & 0x3F];
        out[put++] = symbols[(group >> 12) & 0x3F];
        if (rest == 2) out[put++] = symbols[(group >> 6) & 0x3F];
        while (put < out.size()) out[put++] = '=';
    }
    return out;
}

Result<std::string, std::string> decode_strict(std::string_view text, Alphabet alphabet) {
    // Padding may only stand at the end; a '=' anywhere else is an invalid symbol.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // At most two '=' are cut off, so a third stays among the symbols and is refused there.
    const std::string_view symbols = text.substr(0, text.size() - padding);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (symbol_value(symbols[i], alphabet) < 0) {
            return Err(fmt::format("invalid symbol {} at offset {}", describe_symbol(symbols[i]), i));
        }
    }
    // A lone symbol over carries 6 bits, too few for a byte.
    if (symbols.size() % 4 == 1) return Err(fmt::format("invalid input length {}", text.size()));
    // A remainder of 2 symbols needs two '=', 3 needs one and 0 none.
    const std::size_t expected_padding =
        alphabet == Alphabet::url_unpadded ? 0 : (4 - symbols.size() % 4) % 4;
    if (padding != expected_padding || (expected_padding != 0 && text.size() % 4 != 0)) {
        return Err(std::string("invalid padding"));
    }

    std::string out;
    out.reserve(symbols.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : symbols) {
        // Older bits fall off the top of the 32 harmlessly: at most 12 unread bits are held at a
        // time.
        bits = (bits << 6) | static_cast<std::uint32_t>(symbol_value(c, alphabet));
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    // Bits left over must be zero, or several texts would decode to the same bytes. "QQ==" gives
    // 0x41 with four zero bits left; "QR==" leaves 0001 and is refused, naming 'R' at offset 1.
    if (held > 0 && (bits & ((1u << held) - 1)) != 0) {
        const std::size_t last = symbols.size() - 1;
        return Err(fmt::format("invalid last symbol {} at offset {}", describe_symbol(symbols[last]), last));
    }
    return out;
}

}  // namespace quorvale::base64
