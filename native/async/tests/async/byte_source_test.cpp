#include "async/byte_source.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace quorvale::async {
namespace {

using testing::make_runtime;
using testing::run;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Everything the source yields, read through a buffer of `size` bytes, and the count of reads.
net::awaitable<std::pair<std::string, int>> read_all(ByteSource& source, std::size_t size) {
    std::vector<std::uint8_t> buffer(size);
    std::string out;
    int reads = 0;
    while (const std::size_t read = co_await source.read_some(buffer)) {
        out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read));
        ++reads;
    }
    co_return std::make_pair(out, reads);
}

TEST(PiecesSource, HandsOutEveryByteInOrderWhateverTheReadersBufferAndEmptyPiecesDoNotEndIt) {
    struct Row {
        std::size_t buffer;
        int reads;
    };
    // Pieces of 5, 0 and 4 bytes: a 2-byte buffer takes 3 + 2 reads, a large one one per piece.
    for (const Row row : {Row{2, 5}, Row{4, 3}, Row{64, 2}}) {
        SCOPED_TRACE(row.buffer);
        auto runtime = make_runtime();
        auto [tx, rx] = channel<std::vector<std::uint8_t>>(4);
        ASSERT_TRUE(tx.try_send(bytes("hello")).ok());
        ASSERT_TRUE(tx.try_send({}).ok());
        ASSERT_TRUE(tx.try_send(bytes("wxyz")).ok());
        { auto gone = std::move(tx); }
        auto source = pieces_source(std::move(rx));
        const auto [text, reads] = run(*runtime, read_all(*source, row.buffer));
        EXPECT_EQ(text, "hellowxyz");
        EXPECT_EQ(reads, row.reads);
    }
}

}  // namespace
}  // namespace quorvale::async
