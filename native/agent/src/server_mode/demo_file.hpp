// demo_file.hpp: the synthetic demo download of server mode, a virtual 64 MiB file with ranges.
// Nothing is stored: the byte at offset i is i modulo 251, so any range can be checked alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "async/clock.hpp"

namespace quorvale::agent::server_mode::demo_file {

inline constexpr std::string_view kRoute = "/demo/file";
inline constexpr std::uint64_t kSize = 67'108'864;
inline constexpr std::uint64_t kLast = kSize - 1;
inline constexpr std::size_t kChunkSize = 262'144;
inline constexpr std::chrono::milliseconds kChunkPause{250};

// DemoRange: the inclusive byte range one answer carries.
struct DemoRange {
    std::uint64_t start = 0;
    std::uint64_t end = kLast;
    bool partial = false;  // 206 with content-range; otherwise 200 with the whole file

    std::uint64_t length() const noexcept { return end - start + 1; }
    friend bool operator==(const DemoRange&, const DemoRange&) = default;
};

// The range the first Range header asks for; a missing, malformed, multi-range or unsatisfiable
// header gives the whole file (the endpoint never answers 416).
DemoRange select_range(std::optional<std::string_view> range_header);

// The status and the response headers, in the order they are sent.
struct DemoHead {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
};
DemoHead head_for(const DemoRange& range);

// Fills `out` with the bytes starting at `offset`.
void fill(std::uint64_t offset, std::span<std::uint8_t> out) noexcept;

// Streams the range as chunks of at most 256 KiB into `pipe`, pausing 250 ms after each; ends
// at the last byte or as soon as the reading side has gone away.
boost::asio::awaitable<void> write_body(async::Sender<std::vector<std::uint8_t>> pipe, DemoRange range,
                                        async::Clock& clock);

}  // namespace quorvale::agent::server_mode::demo_file
