// png.cpp: a small PNG reader for the tray icon, with its own inflate.
// The inflate follows RFC 1951 directly (canonical Huffman tables decoded bit by bit); it is
// only ever fed the program's own icon, so clarity wins over speed.
#include "platform/png.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

namespace quorvale::agent::platform {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Reads the input through one cursor: a byte position and a bit index within that byte. A copy
// would advance separately, so the inflate functions share one reader by reference and each block
// starts where the last one ended.
class BitReader {
public:
    explicit BitReader(Bytes data) : data_(data) {}

    // The next `count` bits, least significant first; false at the end of the input.
    bool bits(int count, std::uint32_t& out) {
        // Cleared first, so a count of 0 succeeds with 0 even at the end of the input; length and
        // distance codes without extra bits depend on that. From a fresh byte 0xB4, a read of 3
        // bits gives 4 and a read of the next 5 gives 22. A failed read has already consumed the
        // bits it found.
        out = 0;
        for (int i = 0; i < count; ++i) {
            if (pos_ >= data_.size()) return false;
            const std::uint32_t bit = (data_[pos_] >> bit_) & 1u;
            out |= bit << i;
            if (++bit_ == 8) {
                bit_ = 0;
                ++pos_;
            }
        }
        return true;
    }

    // Drops the rest of a partly read byte and does nothing on a byte boundary. Stored blocks need
    // this before their header is read with bytes().
    void align() {
        if (bit_ != 0) {
            bit_ = 0;
            ++pos_;
        }
    }

    // Hands out a view into the input, not a copy, so the input must outlive it. It ignores the
    // bit index, so the reader must be byte-aligned first.
    bool bytes(std::size_t count, Bytes& out) {
        // The position never passes the end of the input, so this subtraction cannot wrap, whereas
        // adding count to the position could for a huge count.
        if (data_.size() - pos_ < count) return false;
        out = data_.subspan(pos_, count);
        pos_ += count;
        return true;
    }

private:
    Bytes data_;
    std::size_t pos_ = 0;
    int bit_ = 0;
};

constexpr int kMaxBits = 15;

// A canonical Huffman code: how many codes of each length, and the symbols in code order.
struct Huffman {
    // Entry 0 counts the symbols that have no code; both the building and the decoding start at
    // length 1 and so pass over it.
    std::array<std::uint16_t, kMaxBits + 1> count{};
    std::vector<std::uint16_t> symbols;
};

// Builds the code from the code lengths; false for an over-subscribed set.
bool build(Huffman& h, const std::uint8_t* lengths, std::size_t n) {
    h.count.fill(0);
    for (std::size_t i = 0; i < n; ++i) ++h.count[lengths[i]];
    // Counts the codes still free at each length: it doubles with every extra bit and shrinks by
    // the codes used. Lengths {1, 1, 1} give 2 - 3 = -1 and fail. A positive remainder is
    // accepted, as the fixed distance code and a lone distance code need; decode rejects the
    // unused patterns.
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
        left <<= 1;
        left -= h.count[len];
        if (left < 0) return false;
    }
    // Each length gets the index of its first symbol, so the fill below sorts by length and then
    // by symbol value. Lengths {2, 1, 3, 3} give offsets 0, 1, 2 for lengths 1 to 3 and the
    // symbols 1, 0, 2, 3.
    std::array<std::uint16_t, kMaxBits + 2> offsets{};
    for (int len = 1; len < kMaxBits; ++len) offsets[len + 1] = offsets[len] + h.count[len];
    h.symbols.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (lengths[i] != 0) h.symbols[offsets[lengths[i]]++] = static_cast<std::uint16_t>(i);
    }
    return true;
}

// One symbol; -1 on running out of input or an unused code.
int decode(BitReader& in, const Huffman& h) {
    int code = 0;
    int first = 0;
    int index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
        std::uint32_t bit = 0;
        if (!in.bits(1, bit)) return -1;
        // Huffman codes arrive with their most significant bit first, unlike the other fields, so
        // they are collected one bit at a time here instead of by one longer bits() call.
        code |= static_cast<int>(bit);
        const int count = h.count[len];
        if (code - count < first) return h.symbols[static_cast<std::size_t>(index + (code - first))];
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return -1;
}

// Indexed by the length symbol minus 257; the extra bits are added to the base. Symbol 266 has
// index 9, base 13 and one extra bit, so it means 13 or 14.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by the distance symbol itself. Symbol 10 has base 33 and four extra bits, which covers
// distances 33 to 48.
constexpr std::array<std::uint16_t, 30> kDistBase = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                                     33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                                     1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Decodes one block's symbols until its end code. The output vector is shared by all blocks of the
// stream, so a copy may reach back into data from an earlier block, and the limit applies to the
// whole stream.
Result<void, std::string> inflate_codes(BitReader& in, std::vector<std::uint8_t>& out, std::size_t limit,
                                        const Huffman& lengths, const Huffman& distances) {
    for (;;) {
        const int symbol = decode(in, lengths);
        if (symbol < 0) return Err(std::string("invalid deflate code"));
        if (symbol < 256) {
            if (out.size() >= limit) return Err(std::string("inflated data exceeds its limit"));
            out.push_back(static_cast<std::uint8_t>(symbol));
            continue;
        }
        if (symbol == 256) return {};
        const int length_index = symbol - 257;
        // The fixed code also assigns patterns to symbols 286 and 287, which have no entry in the
        // length tables; this check keeps them from indexing past the end.
        if (length_index >= 29) return Err(std::string("invalid deflate length"));
        std::uint32_t extra = 0;
        if (!in.bits(kLengthExtra[length_index], extra)) return Err(std::string("truncated deflate data"));
        const std::size_t length = kLengthBase[length_index] + extra;
        const int dist_symbol = decode(in, distances);
        if (dist_symbol < 0 || dist_symbol >= 30) return Err(std::string("invalid deflate distance"));
        if (!in.bits(kDistExtra[dist_symbol], extra)) return Err(std::string("truncated deflate data"));
        const std::size_t distance = kDistBase[dist_symbol] + extra;
        // Distances count back from the end of the output, so one larger than the output would
        // read before its start. The smallest distance is 1, so the copy below never reads at the
        // end either.
        if (distance > out.size()) return Err(std::string("deflate distance too far back"));
        if (out.size() + length > limit) return Err(std::string("inflated data exceeds its limit"));
        // Copies byte by byte because source and destination may overlap: distance 1 and length 5
        // repeat the last byte five times. The size grows with each push, so the same distance
        // keeps stepping forward through the source.
        for (std::size_t i = 0; i < length; ++i) out.push_back(out[out.size() - distance]);
    }
}

// Rebuilds the two predefined codes for each such block. The build results can be ignored because
// neither constant set is over-subscribed: the literal lengths fill the code space exactly, and
// the 30 distance codes leave two of the 32 five-bit patterns unused.
Result<void, std::string> inflate_fixed(BitReader& in, std::vector<std::uint8_t>& out, std::size_t limit) {
    std::array<std::uint8_t, 288> lengths{};
    for (std::size_t i = 0; i < 144; ++i) lengths[i] = 8;
    for (std::size_t i = 144; i < 256; ++i) lengths[i] = 9;
    for (std::size_t i = 256; i < 280; ++i) lengths[i] = 7;
    for (std::size_t i = 280; i < 288; ++i) lengths[i] = 8;
    Huffman lit;
    Huffman dist;
    build(lit, lengths.data(), 288);
    std::array<std::uint8_t, 30> dist_lengths{};
    dist_lengths.fill(5);
    build(dist, dist_lengths.data(), 30);
    return inflate_codes(in, out, limit, lit, dist);
}

// Reads the block's own codes before its data, in two stages: a small code is built first, and the
// literal and distance code lengths are then decoded with it.
Result<void, std::string> inflate_dynamic(BitReader& in, std::vector<std::uint8_t>& out, std::size_t limit) {
    std::uint32_t nlen = 0;
    std::uint32_t ndist = 0;
    std::uint32_t ncode = 0;
    if (!in.bits(5, nlen) || !in.bits(5, ndist) || !in.bits(4, ncode)) return Err(std::string("truncated deflate header"));
    nlen += 257;
    ndist += 1;
    ncode += 4;
    // Five bits could give up to 288 and 32, more than the symbols in use. The bounds also make
    // 286 + 30 = 316 the most entries the lengths array must hold.
    if (nlen > 286 || ndist > 30) return Err(std::string("bad deflate code counts"));
    static constexpr std::array<std::uint8_t, 19> kOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::array<std::uint8_t, 19> code_lengths{};
    for (std::uint32_t i = 0; i < ncode; ++i) {
        std::uint32_t v = 0;
        if (!in.bits(3, v)) return Err(std::string("truncated deflate header"));
        // The 3-bit lengths arrive in this permuted order, not by symbol. Those beyond ncode are
        // not sent and stay 0, meaning unused.
        code_lengths[kOrder[i]] = static_cast<std::uint8_t>(v);
    }
    Huffman code_code;
    if (!build(code_code, code_lengths.data(), 19)) return Err(std::string("bad deflate code lengths"));
    std::array<std::uint8_t, 316> lengths{};
    std::uint32_t index = 0;
    // Both sets of lengths are read as one run, so a repeat may start among the literal lengths
    // and finish among the distance lengths. They are split at nlen only when the codes are built.
    while (index < nlen + ndist) {
        const int symbol = decode(in, code_code);
        if (symbol < 0) return Err(std::string("invalid deflate code length code"));
        if (symbol < 16) {
            lengths[index++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        std::uint8_t value = 0;
        std::uint32_t repeat = 0;
        // Symbol 16 repeats the previous length 3 to 6 times; 17 writes 3 to 10 zeros and 18
        // writes 11 to 138. For example, 18 with extra bits 5 writes 16 zeros.
        if (symbol == 16) {
            if (index == 0) return Err(std::string("deflate repeat without a previous length"));
            value = lengths[index - 1];
            if (!in.bits(2, repeat)) return Err(std::string("truncated deflate header"));
            repeat += 3;
        } else if (symbol == 17) {
            if (!in.bits(3, repeat)) return Err(std::string("truncated deflate header"));
            repeat += 3;
        } else {
            if (!in.bits(7, repeat)) return Err(std::string("truncated deflate header"));
            repeat += 11;
        }
        // Checked before writing, so a repeat can neither run past the declared counts nor leave
        // the array.
        if (index + repeat > nlen + ndist) return Err(std::string("too many deflate code lengths"));
        while (repeat-- > 0) lengths[index++] = value;
    }
    // Symbol 256 is the only way inflate_codes returns success, so a block without a code for it
    // is refused before its data is decoded.
    if (lengths[256] == 0) return Err(std::string("deflate block has no end code"));
    Huffman lit;
    Huffman dist;
    if (!build(lit, lengths.data(), nlen) || !build(dist, lengths.data() + nlen, ndist)) {
        return Err(std::string("bad deflate code lengths"));
    }
    return inflate_codes(in, out, limit, lit, dist);
}

// Takes two parts so that a chunk's type and data are checksummed as one sequence without being
// joined in a new buffer. Either part may be empty. The table is built once, on the first call.
std::uint32_t crc32(Bytes a, Bytes b) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (Bytes part : {a, b}) {
        for (std::uint8_t byte : part) c = table[(c ^ byte) & 0xFFu] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// PNG fields and the zlib checksum are stored most significant byte first, while the lengths in
// stored deflate blocks are least significant first and are written by hand.
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The array parameter fixes the type at four letters plus the terminating NUL, which is not
// written. The length counts the data alone, while the CRC covers type and data.
void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], Bytes data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const Bytes type_bytes(reinterpret_cast<const std::uint8_t*>(type), 4);
    out.insert(out.end(), type_bytes.begin(), type_bytes.end());
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, crc32(type_bytes, data));
}

// A zlib stream of stored deflate blocks: icons are small, so compressing them is not worth code.
std::vector<std::uint8_t> zlib_stored(Bytes data) {
    // A stored block holds its length in 16 bits, so longer data is split: 70000 bytes become
    // blocks of 65535 and 4465.
    constexpr std::size_t kMaxStored = 65535;
    std::vector<std::uint8_t> out = {0x78, 0x01};
    // Adler-32 of the uncompressed data: a starts at 1 and sums the bytes, b sums the successive
    // values of a. Reducing at every step keeps both within 16 bits, so they can be packed
    // together below.
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (std::uint8_t byte : data) {
        a = (a + byte) % 65521u;
        b = (b + a) % 65521u;
    }
    std::size_t pos = 0;
    // The body runs at least once, so empty data still yields one final block of length 0 and a
    // complete stream.
    do {
        const std::size_t length = std::min(kMaxStored, data.size() - pos);
        const bool last = pos + length == data.size();
        // Each block starts on a byte boundary, so one byte holds the final-block bit, the two
        // zero type bits and the padding.
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<std::uint8_t>(length & 0xFF));
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(~length & 0xFF));
        out.push_back(static_cast<std::uint8_t>((~length >> 8) & 0xFF));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                   data.begin() + static_cast<std::ptrdiff_t>(pos + length));
        pos += length;
    } while (pos < data.size());
    put_be32(out, (b << 16) | a);
    return out;
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Picks whichever of left (a), above (b) and above-left (c) is nearest to a + b - c. With 10, 20
// and 12 the estimate is 18, so 20 wins. Ties go to a, then b, and this order must match the
// encoder's or the pixels come out wrong.
int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Undoes the per-row filters in place; `stride` is bytes per row, `bpp` bytes per pixel.
Result<std::vector<std::uint8_t>, std::string> unfilter(const std::vector<std::uint8_t>& data, std::uint32_t height,
                                                        std::size_t stride, std::size_t bpp) {
    // The result omits the filter bytes, so rows are stride + 1 apart in the input and stride
    // apart here. With a stride of 4, row 1 has its filter at data[5] and its samples from
    // data[6], and lands at out[4]. The caller must already have checked that data holds (stride +
    // 1) * height bytes.
    std::vector<std::uint8_t> out(stride * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t filter = data[y * (stride + 1)];
        const std::uint8_t* src = &data[y * (stride + 1) + 1];
        std::uint8_t* row = &out[y * stride];
        const std::uint8_t* prev = y == 0 ? nullptr : &out[(y - 1) * stride];
        for (std::size_t x = 0; x < stride; ++x) {
            // Neighbours come from the reconstructed output, not the filtered input, so rows and
            // bytes must be handled in this order. Those outside the image count as 0. They are
            // ints so that the average does not wrap: 200 and 100 give 150.
            const int a = x >= bpp ? row[x - bpp] : 0;
            const int b = prev != nullptr ? prev[x] : 0;
            const int c = (prev != nullptr && x >= bpp) ? prev[x - bpp] : 0;
            int predicted = 0;
            switch (filter) {
                case 0: predicted = 0; break;
                case 1: predicted = a; break;
                case 2: predicted = b; break;
                case 3: predicted = (a + b) / 2; break;
                case 4: predicted = paeth(a, b, c); break;
                default: return Err("unknown PNG filter type " + std::to_string(filter));
            }
            // The sum is meant to wrap modulo 256: 200 + 100 is stored as 44.
            row[x] = static_cast<std::uint8_t>(src[x] + predicted);
        }
    }
    return out;
}

}  // namespace

// Handles the blocks one after another into a single output. The limit caps the total size, and
// exceeding it is an error, not a truncation.
Result<std::vector<std::uint8_t>, std::string> zlib_inflate(Bytes stream, std::size_t limit) {
    if (stream.size() < 2) return Err(std::string("truncated zlib header"));
    const unsigned cmf = stream[0];
    const unsigned flg = stream[1];
    // Accepts only deflate with a window of at most 32 KiB, a header that is a multiple of 31 when
    // read as a 16-bit number, and no preset dictionary. The bytes 0x78 0x01 written by
    // zlib_stored pass: 30721 is 31 * 991.
    if ((cmf & 0x0Fu) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20u) != 0) {
        return Err(std::string("invalid zlib header"));
    }
    BitReader in(stream.subspan(2));
    std::vector<std::uint8_t> out;
    for (;;) {
        std::uint32_t last = 0;
        std::uint32_t type = 0;
        if (!in.bits(1, last) || !in.bits(2, type)) return Err(std::string("truncated deflate data"));
        if (type == 0) {
            // The header of a stored block starts at the next byte boundary, and the three bits
            // just read usually end inside a byte.
            in.align();
            Bytes header;
            if (!in.bytes(4, header)) return Err(std::string("truncated stored block"));
            const unsigned len = header[0] | (header[1] << 8);
            const unsigned nlen = header[2] | (header[3] << 8);
            // The second length is the bitwise complement of the first, so a damaged length or a
            // misaligned reader is noticed before any data is copied.
            if ((len ^ 0xFFFFu) != nlen) return Err(std::string("corrupt stored block length"));
            Bytes body;
            if (!in.bytes(len, body)) return Err(std::string("truncated stored block"));
            if (out.size() + len > limit) return Err(std::string("inflated data exceeds its limit"));
            out.insert(out.end(), body.begin(), body.end());
        } else if (type == 1) {
            if (auto r = inflate_fixed(in, out, limit); !r) return Err(std::move(r).error());
        } else if (type == 2) {
            if (auto r = inflate_dynamic(in, out, limit); !r) return Err(std::move(r).error());
        } else {
            return Err(std::string("invalid deflate block type"));
        }
        if (last != 0) break;
    }
    return out;
}

// Works in three stages: walks the chunks to collect the header fields and compressed data,
// inflates and unfilters the rows, then widens every pixel to four channels.
Result<RgbaImage, std::string> decode_png_rgba(Bytes file) {
    if (file.size() < kSignature.size() || std::memcmp(file.data(), kSignature.data(), kSignature.size()) != 0) {
        return Err(std::string("not a PNG file"));
    }
    std::size_t pos = kSignature.size();
    bool have_header = false;
    bool ended = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t color_type = 0;
    std::vector<std::uint8_t> compressed;
    while (!ended) {
        // A chunk has 12 bytes besides its data: length, type and CRC. Each pass consumes at least
        // that many, so a file without IEND ends in this error and the loop cannot run forever.
        if (file.size() - pos < 12) return Err(std::string("truncated PNG chunk"));
        const std::uint32_t length = be32(&file[pos]);
        // The declared length is compared with what remains, not added to the position, so a huge
        // value cannot overflow. This must precede the subspans and the CRC read below.
        if (length > file.size() - pos - 12) return Err(std::string("truncated PNG chunk"));
        const Bytes type = file.subspan(pos + 4, 4);
        const Bytes data = file.subspan(pos + 8, length);
        if (crc32(type, data) != be32(&file[pos + 8 + length])) return Err(std::string("PNG chunk CRC mismatch"));
        const std::string name(type.begin(), type.end());
        pos += 12 + length;
        // With the header forced to come first, the size and colour type are set before the loop
        // can end.
        if (!have_header && name != "IHDR") return Err(std::string("PNG does not start with IHDR"));
        if (name == "IHDR") {
            if (length != 13) return Err(std::string("bad IHDR chunk"));
            width = be32(&data[0]);
            height = be32(&data[4]);
            const std::uint8_t depth = data[8];
            color_type = data[9];
            if (width == 0 || height == 0) return Err(std::string("PNG has no pixels"));
            if (width > kMaxPngSide || height > kMaxPngSide) return Err(std::string("PNG exceeds the decoder's limits"));
            // With one byte per sample, the channel count is also the number of bytes per pixel,
            // which the stride and the unfiltering rely on.
            if (depth != 8) return Err("unsupported PNG bit depth " + std::to_string(depth));
            if (color_type != 0 && color_type != 2 && color_type != 4 && color_type != 6) {
                return Err("unsupported PNG colour type " + std::to_string(color_type));
            }
            if (data[10] != 0 || data[11] != 0) return Err(std::string("unsupported PNG compression or filter method"));
            if (data[12] != 0) return Err(std::string("interlaced PNG is not supported"));
            have_header = true;
        } else if (name == "IDAT") {
            // The zlib stream may be split across several IDAT chunks at arbitrary points, so the
            // pieces are joined in file order and inflated only after the loop.
            compressed.insert(compressed.end(), data.begin(), data.end());
        } else if (name == "IEND") {
            ended = true;
        } else if ((type[0] & 0x20u) == 0) {
            return Err("unknown critical PNG chunk " + name);
        }
    }
    const std::size_t channels = color_type == 0 ? 1 : color_type == 2 ? 3 : color_type == 4 ? 2 : 4;
    const std::size_t stride = std::size_t{width} * channels;
    // Every row carries one filter byte, so a 2 by 2 RGBA image needs (8 + 1) * 2 = 18 bytes. As
    // the inflate limit this stops oversized data early; the equality check below catches short
    // data, which unfilter would read past.
    const std::size_t expected = (stride + 1) * height;
    auto inflated = zlib_inflate(compressed, expected);
    if (!inflated) return Err("PNG image data: " + inflated.error());
    if (inflated->size() != expected) return Err(std::string("PNG image data has the wrong size"));
    auto pixels = unfilter(*inflated, height, stride, channels);
    if (!pixels) return Err(std::move(pixels).error());

    RgbaImage image{width, height, {}};
    image.rgba.resize(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
        const std::uint8_t* p = &(*pixels)[i * channels];
        std::uint8_t* q = &image.rgba[i * 4];
        // Grey is copied to red, green and blue, and colour types without alpha become fully
        // opaque.
        switch (channels) {
            case 1: q[0] = q[1] = q[2] = p[0]; q[3] = 255; break;
            case 2: q[0] = q[1] = q[2] = p[0]; q[3] = p[1]; break;
            case 3: q[0] = p[0]; q[1] = p[1]; q[2] = p[2]; q[3] = 255; break;
            default: std::memcpy(q, p, 4); break;
        }
    }
    return image;
}

// Writes each row unfiltered and the data uncompressed, so the output is slightly larger than the
// pixels. image.rgba must hold width * height * 4 bytes, because the rows are cut from it by that
// arithmetic.
std::vector<std::uint8_t> encode_png_rgba(const RgbaImage& image) {
    const std::size_t row = static_cast<std::size_t>(image.width) * 4;
    std::vector<std::uint8_t> scanlines;
    scanlines.reserve((row + 1) * image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        scanlines.push_back(0);  // filter type None
        const auto first = image.rgba.begin() + static_cast<std::ptrdiff_t>(y * row);
        scanlines.insert(scanlines.end(), first, first + static_cast<std::ptrdiff_t>(row));
    }
    std::vector<std::uint8_t> header;
    put_be32(header, image.width);
    put_be32(header, image.height);
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits per sample, RGBA, no interlace

    std::vector<std::uint8_t> out(kSignature.begin(), kSignature.end());
    put_chunk(out, "IHDR", header);
    put_chunk(out, "IDAT", zlib_stored(scanlines));
    // An empty chunk still takes 12 bytes with its length and CRC, and decode_png_rgba needs this
    // one to finish.
    put_chunk(out, "IEND", {});
    return out;
}

}  // namespace quorvale::agent::platform
