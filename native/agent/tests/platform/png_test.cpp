// The PNG decoder of the tray icon: pixel formats, filters, inflate block types and broken files.
#include "platform/png.hpp"

#include <gtest/gtest.h>

#include <array>

namespace quorvale::agent::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t crc(const Bytes& data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t byte : data) {
        c ^= byte;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

void put32(Bytes& out, std::uint32_t v) {
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void chunk(Bytes& out, const char* type, const Bytes& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    put32(out, crc(typed));
}

// A zlib stream of stored (uncompressed) blocks, with a wrong checksum we never read.
Bytes zlib_stored(const Bytes& raw) {
    Bytes z = {0x78, 0x01};
    z.push_back(0x01);  // final stored block
    const auto len = static_cast<std::uint16_t>(raw.size());
    z.push_back(len & 0xFF);
    z.push_back(len >> 8);
    z.push_back(~len & 0xFF);
    z.push_back((~len >> 8) & 0xFF);
    z.insert(z.end(), raw.begin(), raw.end());
    put32(z, 0);
    return z;
}

Bytes png(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t color, const Bytes& idat, std::uint8_t interlace = 0) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    put32(header, w);
    put32(header, h);
    header.insert(header.end(), {depth, color, 0, 0, interlace});
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", idat);
    chunk(out, "IEND", {});
    return out;
}

TEST(Png, PixelFormatsBecomeRgba) {
    struct Row {
        const char* name;
        std::uint8_t color;
        Bytes raw;  // filter byte and one pixel
        Bytes rgba;
    };
    const Row rows[] = {
        {"grey", 0, {0, 0x80}, {0x80, 0x80, 0x80, 0xFF}},
        {"grey and alpha", 4, {0, 0x10, 0x20}, {0x10, 0x10, 0x10, 0x20}},
        {"RGB", 2, {0, 1, 2, 3}, {1, 2, 3, 0xFF}},
        {"RGBA", 6, {0, 1, 2, 3, 4}, {1, 2, 3, 4}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto image = decode_png_rgba(png(1, 1, 8, row.color, zlib_stored(row.raw)));
        ASSERT_TRUE(image.ok()) << image.error();
        EXPECT_EQ(image->rgba, row.rgba);
    }
}

TEST(Png, EveryFilterIsUndone) {
    // Two rows of two grey pixels, each row with its own filter; values chosen so each predictor matters.
    const Bytes raw = {
        1, 10, 5,       // Sub: 10, 15
        4, 3,  250,     // Paeth over (10, 15): 13, 9 (250 + paeth(13, 15, 10) = 250 + 15)
    };
    auto image = decode_png_rgba(png(2, 2, 8, 0, zlib_stored(raw)));
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(image->rgba[0], 10);
    EXPECT_EQ(image->rgba[4], 15);
    EXPECT_EQ(image->rgba[8], 13);
    EXPECT_EQ(image->rgba[12], 9);

    const Bytes up_average = {
        0, 100, 200,  // None
        2, 1,   2,    // Up: 101, 202
        3, 10,  20,   // Average: 10 + 101/2 = 60, 20 + (60 + 202)/2 = 151
    };
    auto second = decode_png_rgba(png(2, 3, 8, 0, zlib_stored(up_average)));
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->rgba[8], 101);
    EXPECT_EQ(second->rgba[12], 202);
    EXPECT_EQ(second->rgba[16], 60);
    EXPECT_EQ(second->rgba[20], 151);
}

// Dynamic Huffman blocks are exercised by the tray icon itself (tray_menu_test).
TEST(Png, InflateFixedBlocksAndLimits) {
    // zlib.compress(b"hello hello hello hello", 9): fixed Huffman codes with a back-reference.
    const Bytes fixed = {0x78, 0xda, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x57, 0xc8, 0x40, 0x27, 0x01,
                         0x68, 0x03, 0x08, 0xb1};
    auto text = zlib_inflate(fixed, 1000);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(std::string(text->begin(), text->end()), "hello hello hello hello");
    EXPECT_FALSE(zlib_inflate(fixed, 10).ok());  // over the limit
    EXPECT_FALSE(zlib_inflate(Bytes{0x78, 0xda, 0x07}, 10).ok());  // reserved block type
    EXPECT_FALSE(zlib_inflate(Bytes{0x79, 0xda}, 10).ok());  // bad header check
}

TEST(Png, BrokenFilesAreRefusedWithAText) {
    const Bytes good = png(1, 1, 8, 6, zlib_stored({0, 1, 2, 3, 4}));
    Bytes bad_crc = good;
    bad_crc[30] ^= 0xFF;
    const std::pair<const char*, Bytes> rows[] = {
        {"not a PNG file", Bytes{'G', 'I', 'F', '8'}},
        {"PNG chunk CRC mismatch", bad_crc},
        {"truncated PNG chunk", Bytes(good.begin(), good.begin() + 20)},
        {"unsupported PNG bit depth 16", png(1, 1, 16, 6, zlib_stored({0, 1, 2, 3, 4}))},
        {"interlaced PNG is not supported", png(1, 1, 8, 6, zlib_stored({0, 1, 2, 3, 4}), 1)},
        {"PNG exceeds the decoder's limits", png(5000, 1, 8, 6, zlib_stored({0}))},
        {"PNG image data has the wrong size", png(2, 1, 8, 6, zlib_stored({0, 1, 2, 3, 4}))},
        {"unknown PNG filter type 9", png(1, 1, 8, 6, zlib_stored({9, 1, 2, 3, 4}))},
    };
    for (const auto& [error, file] : rows) {
        SCOPED_TRACE(error);
        auto image = decode_png_rgba(file);
        ASSERT_FALSE(image.ok());
        EXPECT_EQ(image.error(), error);
    }
}

}  // namespace
}  // namespace quorvale::agent::platform
