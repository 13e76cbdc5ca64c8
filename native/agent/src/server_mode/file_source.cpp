// file_source.cpp: the file read on the blocking pool for a streamed body.
#include "server_mode/file_source.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "async/blocking.hpp"

namespace quorvale::agent::server_mode {

namespace {

class FileSource final : public async::ByteSource {
public:
    FileSource(int fd, std::uint64_t size, std::function<void()> at_end)
        : fd_(fd), size_(size), at_end_(std::move(at_end)) {}
    ~FileSource() override {
        if (fd_ >= 0) ::close(fd_);
    }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    net::awaitable<std::size_t> read_some(std::span<std::uint8_t> into) override {
        if (fd_ < 0 || into.empty() || handed_ >= size_) co_return 0;
        if (into.size() > size_ - handed_) into = into.first(static_cast<std::size_t>(size_ - handed_));
        auto job = [fd = fd_, into]() -> std::size_t {
            for (;;) {
                const ssize_t got = ::read(fd, into.data(), into.size());
                if (got >= 0) return static_cast<std::size_t>(got);
                if (errno != EINTR) return 0;
            }
        };
        const std::size_t got = co_await async::run_blocking(std::move(job));
        handed_ += got;
        if ((got == 0 || handed_ >= size_) && at_end_) std::exchange(at_end_, nullptr)();
        co_return got;
    }

private:
    int fd_;
    std::uint64_t size_;
    std::uint64_t handed_ = 0;
    std::function<void()> at_end_;
};

}  // namespace

std::unique_ptr<async::ByteSource> file_source(int fd, std::uint64_t size, std::function<void()> at_end) {
    return std::make_unique<FileSource>(fd, size, std::move(at_end));
}

}  // namespace quorvale::agent::server_mode
