// file_source.cpp: the file read on the blocking pool for a streamed body.
#include "server_mode/file_source.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "async/blocking.hpp"

namespace quorvale::agent::server_mode {

namespace net = boost::asio;

namespace {

// Serves a fixed number of bytes from a descriptor it owns, with each read run on the blocking
// pool. read_some checks for the end and for a slow reader, caps the buffer, reads, and counts
// what it hands out; below_floor judges that count against a steady clock started at construction.
// Both callbacks are emptied as they are called, so neither runs twice.
class FileSource final : public async::ByteSource {
public:
    FileSource(int fd, std::uint64_t size, std::function<void()> at_end, std::optional<ReadFloor> floor,
               std::function<void()> on_cut)
        : fd_(fd),
          size_(size),
          at_end_(std::move(at_end)),
          floor_(floor),
          on_cut_(std::move(on_cut)),
          stretch_start_(std::chrono::steady_clock::now()) {}
    ~FileSource() override {
        if (fd_ >= 0) ::close(fd_);
    }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    net::awaitable<std::size_t> read_some(std::span<std::uint8_t> into) override {
        if (fd_ < 0 || into.empty() || handed_ >= size_) co_return 0;
        if (below_floor()) {
            if (on_cut_) std::exchange(on_cut_, nullptr)();
            if (at_end_) std::exchange(at_end_, nullptr)();
            ::close(std::exchange(fd_, -1));
            co_return 0;
        }
        // Bytes appended to the file after its size was taken are left out, so the body never
        // exceeds the announced length.
        if (into.size() > size_ - handed_) into = into.first(static_cast<std::size_t>(size_ - handed_));
        // The job copies the descriptor and the span, not the memory behind it: the caller's
        // buffer must stay valid until the read is done.
        auto job = [fd = fd_, into]() -> std::size_t {
            for (;;) {
                const ssize_t got = ::read(fd, into.data(), into.size());
                if (got >= 0) return static_cast<std::size_t>(got);
                // Any other read error looks like the end of the file to the caller, and the body
                // ends short.
                if (errno != EINTR) return 0;
            }
        };
        const std::size_t got = co_await async::run_blocking(std::move(job));
        handed_ += got;
        // Runs before the last piece is returned, without waiting for another read.
        if ((got == 0 || handed_ >= size_) && at_end_) std::exchange(at_end_, nullptr)();
        co_return got;
    }

private:
    // Each read comes once the last piece was written to the client: what it took over the
    // stretch tells how fast it reads.
    bool below_floor() {
        if (!floor_) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now - stretch_start_ < floor_->stretch) return false;
        const double seconds = std::chrono::duration<double>(now - stretch_start_).count();
        // Uses the time really elapsed, as reads may come late: at 65536 bytes per second, 20
        // seconds require 1310720 bytes and 30 seconds 1966080.
        if (static_cast<double>(handed_ - stretch_handed_) < seconds * static_cast<double>(floor_->bytes_per_second)) {
            return true;
        }
        // A new stretch starts from zero, so early speed cannot offset a later stall.
        stretch_start_ = now;
        stretch_handed_ = handed_;
        return false;
    }

    int fd_;
    std::uint64_t size_;
    std::uint64_t handed_ = 0;
    std::function<void()> at_end_;
    std::optional<ReadFloor> floor_;
    std::function<void()> on_cut_;
    std::chrono::steady_clock::time_point stretch_start_;
    std::uint64_t stretch_handed_ = 0;
};

}  // namespace

std::unique_ptr<async::ByteSource> file_source(int fd, std::uint64_t size, std::function<void()> at_end,
                                               std::optional<ReadFloor> floor, std::function<void()> on_cut) {
    return std::make_unique<FileSource>(fd, size, std::move(at_end), floor, std::move(on_cut));
}

}  // namespace quorvale::agent::server_mode
