/*
 * Checks a generated download of 67108864 bytes from the request header to the last byte sent. A
 * Range header is turned into a DemoRange, which decides the status and headers and tells the body
 * writer where to start and stop. The content is computed from the offset, so any part can be
 * checked without a stored file. The writer test runs on a manual clock, which must be advanced
 * for each further chunk to be sent.
 */
#include "server_mode/demo_file.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "async/runtime.hpp"
#include "async/task.hpp"

namespace quorvale::agent::server_mode::demo_file {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

TEST(DemoFile, RangeSelection) {
    struct Case {
        std::optional<std::string_view> header;
        DemoRange expected;
    };
    // A header that is absent, malformed or out of range gives this default, so such requests get
    // the whole file and no error.
    const DemoRange whole{};
    // Both ends are inclusive. "-100" means the last 100 bytes: 67108864 - 100 = 67108764. An end
    // past the file is cut to kLast, and a suffix longer than the file starts at 0.
    // 18446744073709551616 is 2 to the power of 64 and does not fit a 64-bit number.
    const std::vector<Case> cases = {
        {std::nullopt, whole},
        {"bytes=0-0", {0, 0, true}},
        {"bytes=251-251", {251, 251, true}},
        {"bytes=-100", {67'108'764, kLast, true}},
        {"bytes=0-99999999", {0, kLast, true}},
        {"bytes=-999999999", {0, kLast, true}},
        {"bytes=0-", {0, kLast, true}},
        {"bytes=+5-+9", {5, 9, true}},
        {"bytes=-0", whole},
        {"bytes=100-50", whole},
        {"bytes=70000000-", whole},
        {"bytes=0-1,5-6", whole},
        {"bytes= 0-1", whole},
        {"items=0-1", whole},
        {"Bytes=0-1", whole},
        {"bytes=-", whole},
        {"bytes=5", whole},
        {"bytes=+-5", whole},
        {"bytes=18446744073709551616-", whole},
        {"bytes=0-1\x01", whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header ? std::string(*c.header) : "no header");
        EXPECT_EQ(select_range(c.header), c.expected);
    }
}

TEST(DemoFile, HeadersOfWholeAndPartialAnswers) {
    const DemoHead whole = head_for(select_range(std::nullopt));
    EXPECT_EQ(whole.status, 200u);
    const std::vector<std::pair<std::string, std::string>> whole_headers = {
        {"accept-ranges", "bytes"},
        {"content-type", "application/octet-stream"},
        {"content-length", "67108864"},
        {"content-disposition", "attachment; filename=\"Quorvale-Demo.bin\""},
    };
    EXPECT_EQ(whole.headers, whole_headers);
    EXPECT_EQ(whole.headers[3].second.size(), 40u);

    // Bytes 10 to 19 are ten bytes, so the content length is 10; the range itself is added as a
    // fifth header.
    const DemoHead part = head_for(select_range("bytes=10-19"));
    EXPECT_EQ(part.status, 206u);
    ASSERT_EQ(part.headers.size(), 5u);
    EXPECT_EQ(part.headers[2].second, "10");
    EXPECT_EQ(part.headers[4], (std::pair<std::string, std::string>{"content-range", "bytes 10-19/67108864"}));
}

TEST(DemoFile, BytesFollowTheModuloPattern) {
    std::vector<std::uint8_t> bytes(600);
    fill(0, bytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], i % 251) << i;
    std::uint8_t one = 0xFF;
    // The offset counts from the start of the file, not of the buffer: 260 - 251 = 9.
    fill(260, std::span(&one, 1));
    EXPECT_EQ(one, 9);
    fill(kLast, std::span(&one, 1));
    EXPECT_EQ(one, kLast % 251);
}

TEST(DemoFile, WriterSendsPacedChunksAndStopsWhenTheReaderLeaves) {
    auto runtime = async::Runtime::create({.worker_threads = 1}).value();
    async::ManualClock clock;
    auto [sender, receiver] = async::channel<std::vector<std::uint8_t>>(1);
    // The end is inclusive, so the range holds two full chunks and 10 more bytes, which gives the
    // three sizes expected below.
    const DemoRange range{100, 100 + 2 * kChunkSize + 9, true};
    auto writer = async::spawn(runtime->executor(), write_body(std::move(sender), range, clock));

    std::vector<std::size_t> sizes;
    std::uint64_t offset = range.start;
    for (int i = 0; i < 3; ++i) {
        auto chunk = runtime->block_on(receiver.recv()).value();
        ASSERT_TRUE(chunk);
        sizes.push_back(chunk->size());
        std::vector<std::uint8_t> expected(chunk->size());
        fill(offset, expected);
        EXPECT_EQ(*chunk, expected);
        offset += chunk->size();
        // The next chunk comes only after the pause.
        while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
        // The writer is now asleep on the manual clock, so the empty channel is certain and not a
        // matter of timing.
        EXPECT_TRUE(receiver.try_recv().error() == async::ChannelErrc::empty);
        clock.advance(250ms);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{kChunkSize, kChunkSize, 10}));
    EXPECT_TRUE(runtime->block_on(writer.join()).value().ok());
    // An empty result after the writer has ended marks the end of the body.
    EXPECT_FALSE(runtime->block_on(receiver.recv()).value());

    // A reader that goes away after the first chunk ends the writer at its next write.
    auto [sender2, receiver2] = async::channel<std::vector<std::uint8_t>>(1);
    auto writer2 = async::spawn(runtime->executor(), write_body(std::move(sender2), DemoRange{}, clock));
    ASSERT_TRUE(runtime->block_on(receiver2.recv()).value());
    // Closing comes before the clock moves, so the writer meets a closed channel when it wakes.
    receiver2.close();
    while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
    clock.advance(250ms);
    for (int i = 0; i < 5000 && !writer2.is_finished(); ++i) std::this_thread::sleep_for(1ms);
    // No sleeper is left, so the writer ended instead of pausing for another chunk.
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_TRUE(runtime->block_on(writer2.join()).value().ok());
}

}  // namespace
}  // namespace quorvale::agent::server_mode::demo_file
