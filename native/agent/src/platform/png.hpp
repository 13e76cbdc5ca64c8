// png.hpp: PNG files to and from 8-bit RGBA pixels: the tray icon's decoder and the file icons' encoder.
// Only non-interlaced images of 8 bits per sample are read (grey, grey+alpha, RGB, RGBA); anything else is an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quorvale::agent::platform {

// RgbaImage: pixels row by row, four bytes each (red, green, blue, alpha).
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;

    bool operator==(const RgbaImage&) const = default;
};

// The decoder's default limits: images larger than this are refused before any pixel is inflated.
inline constexpr std::uint32_t kMaxPngSide = 4096;

// Decodes a whole PNG file; every chunk's CRC is checked. The error is a short text for logs.
[[nodiscard]] Result<RgbaImage, std::string> decode_png_rgba(std::span<const std::uint8_t> file);

// Encodes `image` (rgba holding width * height * 4 bytes) as an RGBA PNG file, uncompressed.
std::vector<std::uint8_t> encode_png_rgba(const RgbaImage& image);

// Inflates a zlib stream (RFC 1950/1951); `limit` bounds the output. Exposed for the decoder's tests.
[[nodiscard]] Result<std::vector<std::uint8_t>, std::string> zlib_inflate(std::span<const std::uint8_t> stream,
                                                                          std::size_t limit);

}  // namespace quorvale::agent::platform
