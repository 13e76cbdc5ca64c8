// demo_file.cpp: range selection, headers and the paced writer of the demo download.
// Range parsing is deliberately narrow: one "bytes=" range, no white space, no lists.
#include "server_mode/demo_file.hpp"

#include <algorithm>
#include <charconv>

namespace quorvale::agent::server_mode::demo_file {

namespace {

// Turns a Range header into one inclusive span, then yields the status, headers and bytes that go
// with it. select_range falls back to the whole file whenever parse finds nothing usable, head_for
// describes the span, and write_body generates it piece by piece through fill. Bytes follow from
// the offset alone, so the calls share no state. The same DemoRange has to reach head_for and
// write_body, or content-length would disagree with the body.
bool is_visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

// An unsigned decimal with an optional leading "+"; nothing for anything else or an overflow.
std::optional<std::uint64_t> read_number(std::string_view text) {
    // Drops one sign only: "+5" reads as 5, while "++5" fails because from_chars takes no plus.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit, so the end check is what refuses "12x", and also
    // "0-1,5-6", whose second half arrives here as "1,5-6".
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<DemoRange> parse(std::string_view value) {
    constexpr std::string_view kPrefix = "bytes=";
    if (!is_visible_ascii(value) || !value.starts_with(kPrefix)) return std::nullopt;
    value.remove_prefix(kPrefix.size());
    const auto dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view first = value.substr(0, dash);
    const std::string_view second = value.substr(dash + 1);
    std::optional<std::uint64_t> start, end;
    // An empty side stays unset and is legal; a side with text that is no number refuses the whole
    // header.
    if (!first.empty() && !(start = read_number(first))) return std::nullopt;
    if (!second.empty() && !(end = read_number(second))) return std::nullopt;

    DemoRange range{.partial = true};
    if (!start && !end) return std::nullopt;
    if (!start) {
        if (*end == 0) return std::nullopt;
        // A suffix counts from the end: "bytes=-500" starts at 67108364 and ends at 67108863. A
        // suffix longer than the file starts at 0, which keeps the unsigned subtraction from
        // wrapping.
        range.start = *end <= kSize ? kSize - *end : 0;
        range.end = kLast;
    } else {
        range.start = *start;
        range.end = end ? std::min(*end, kLast) : kLast;
    }
    // length() subtracts unsigned values, so a reversed span must not get past this point.
    if (range.start > kLast || range.start > range.end) return std::nullopt;
    return range;
}

}  // namespace

DemoRange select_range(std::optional<std::string_view> range_header) {
    if (!range_header) return {};
    return parse(*range_header).value_or(DemoRange{});
}

DemoHead head_for(const DemoRange& range) {
    DemoHead head{.status = range.partial ? 206u : 200u};
    head.headers = {
        {"accept-ranges", "bytes"},
        {"content-type", "application/octet-stream"},
        {"content-length", std::to_string(range.length())},
        {"content-disposition", "attachment; filename=\"Quorvale-Demo.bin\""},
    };
    if (range.partial) {
        head.headers.emplace_back("content-range", "bytes " + std::to_string(range.start) + "-" +
                                                       std::to_string(range.end) + "/" + std::to_string(kSize));
    }
    return head;
}

void fill(std::uint64_t offset, std::span<std::uint8_t> out) noexcept {
    // Only the first byte needs the modulo; the loop then wraps 250 to 0. Offset 262144, the
    // second chunk of a full download, starts with 100.
    auto value = static_cast<std::uint8_t>(offset % 251);
    for (auto& byte : out) {
        byte = value;
        value = value == 250 ? 0 : static_cast<std::uint8_t>(value + 1);
    }
}

boost::asio::awaitable<void> write_body(async::Sender<std::vector<std::uint8_t>> pipe, DemoRange range,
                                        async::Clock& clock) {
    for (std::uint64_t position = range.start; position <= range.end;) {
        // The end is inclusive, hence the + 1; the last chunk may be shorter.
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, range.end - position + 1));
        std::vector<std::uint8_t> chunk(length);
        fill(position, chunk);
        auto sent = co_await pipe.send(std::move(chunk));
        if (!sent) co_return;  // the response has gone away
        position += length;
        // The whole file is 256 chunks, so the pauses alone take 64 seconds.
        co_await clock.sleep_for(kChunkPause);
    }
}

}  // namespace quorvale::agent::server_mode::demo_file
