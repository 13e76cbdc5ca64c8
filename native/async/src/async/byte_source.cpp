// byte_source.cpp: the channel form of a byte source.
#include "async/byte_source.hpp"

#include <algorithm>
#include <cstring>

namespace quorvale::async {

namespace {

class PiecesSource final : public ByteSource {
public:
    explicit PiecesSource(Receiver<std::vector<std::uint8_t>> pieces) : pieces_(std::move(pieces)) {}

    net::awaitable<std::size_t> read_some(std::span<std::uint8_t> into) override {
        // An empty piece is no end: the next one is awaited.
        while (offset_ == piece_.size()) {
            auto next = co_await pieces_.recv();
            if (!next) co_return 0;
            piece_ = std::move(*next);
            offset_ = 0;
        }
        const std::size_t count = std::min(into.size(), piece_.size() - offset_);
        std::memcpy(into.data(), piece_.data() + offset_, count);
        offset_ += count;
        co_return count;
    }

private:
    Receiver<std::vector<std::uint8_t>> pieces_;
    std::vector<std::uint8_t> piece_;
    std::size_t offset_ = 0;
};

}  // namespace

std::unique_ptr<ByteSource> pieces_source(Receiver<std::vector<std::uint8_t>> pieces) {
    return std::make_unique<PiecesSource>(std::move(pieces));
}

}  // namespace quorvale::async
