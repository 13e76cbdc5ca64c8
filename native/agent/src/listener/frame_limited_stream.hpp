// frame_limited_stream.hpp: the TCP layer under the listener's server WebSocket, which limits the
// size of each incoming frame, puts a deadline on every socket write and can gather frames into one.
// Internal to the listener's WebSocket source; Beast drives it as the WebSocket's next layer.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <string_view>

#include "listener/beast_io.hpp"
#include "listener/transport.hpp"

namespace quorvale::agent::listener::detail {

// FrameHeaders: follows the frame headers of the bytes a WebSocket reads from its peer, to apply
// the frame limit that the WebSocket layer lacks (it limits whole messages only).
class FrameHeaders {
public:
    explicit FrameHeaders(std::uint64_t limit) : limit_(limit) {}

    // Takes the next `size` bytes of the stream; false once a frame header announces a payload
    // over the limit (the bytes after it are not looked at).
    bool take(const unsigned char* bytes, std::size_t size) {
        while (size > 0) {
            if (payload_left_ > 0) {
                const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
                bytes += step;
                size -= step;
                payload_left_ -= step;
                continue;
            }
            header_[have_++] = *bytes++;
            --size;
            if (have_ < 2) continue;
            const unsigned length7 = header_[1] & 0x7Fu;
            const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
            const std::size_t mask = (header_[1] & 0x80u) != 0 ? 4 : 0;
            if (have_ < 2 + extended + mask) continue;
            std::uint64_t length = length7;
            if (extended > 0) {
                length = 0;
                for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | header_[2 + i];
            }
            have_ = 0;
            if (length > limit_) return false;
            payload_left_ = length;
        }
        return true;
    }

private:
    std::uint64_t limit_;
    std::uint64_t payload_left_ = 0;
    std::array<unsigned char, 14> header_{};
    std::size_t have_ = 0;
};

// FrameLimitedStream: the TCP stream under the server's WebSocket. Reads pass through and their
// bytes are followed by FrameHeaders; a frame over kMaxWsFrame fails the read (message too big),
// which ends the WebSocket's read and so the session, without its payload being buffered.
// Every socket write gets the write-stall limit afresh: a write that moves no byte for that long
// is reported to the stall callback, and one that still moves none after a short grace fails, and
// the TCP stream closes the socket, which ends the pending read as well. Reads have no deadline (a
// quiet client is no fault).
class FrameLimitedStream {
public:
    using next_layer_type = beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;

    // The grace a stalled write still gets, at most.
    static constexpr std::chrono::seconds kStallGrace{5};

    FrameLimitedStream(beast::tcp_stream stream, std::chrono::steady_clock::duration write_stall)
        : next_(std::move(stream)), write_stall_(write_stall), stall_timer_(next_.get_executor()) {}
    FrameLimitedStream(FrameLimitedStream&&) = default;

    // What runs when a write stalls; called on the stream's executor.
    void on_stall(std::function<void()> stalled) { on_stall_ = std::move(stalled); }

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }

    template <typename Buffers, typename Handler>
    class ReadOp : public beast::async_base<Handler, executor_type> {
    public:
        ReadOp(Handler&& handler, FrameLimitedStream& stream, const Buffers& buffers)
            : beast::async_base<Handler, executor_type>(std::move(handler), stream.get_executor()),
              stream_(stream),
              buffers_(buffers) {
            // A deadline left by a write (the TCP stream sets both directions) must not reach a read.
            stream_.next_.expires_never();
            stream_.next_.async_read_some(buffers_, std::move(*this));
        }
        ReadOp(ReadOp&&) = default;

        void operator()(beast::error_code error, std::size_t size) {
            if (!error && !stream_.inspect(buffers_, size)) error = websocket::error::message_too_big;
            this->complete_now(error, size);
        }

    private:
        FrameLimitedStream& stream_;
        Buffers buffers_;
    };

    template <typename Buffers, typename Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return net::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [this](auto&& completion, const Buffers& target) {
                using Completion = std::decay_t<decltype(completion)>;
                ReadOp<Buffers, Completion>(std::forward<decltype(completion)>(completion), *this, target);
            },
            handler, buffers);
    }

    // While gathering, writes are kept and complete at once; the first write after it ends sends
    // what was kept together with its own bytes in one gathered write. The WebSocket writes whole
    // frames, so every frame stays whole and in order; a frame it writes by itself (a pong) in the
    // meantime is kept in its place as well.
    void gather(bool on) { gathering_ = on; }
    // Forgets what was kept, for a WebSocket that failed before it could send it.
    void drop_kept() { kept_.clear(); }
    // Keeps a whole text message as the one unmasked, uncompressed frame the server's WebSocket
    // writes for a message that fits its write buffer: the same bytes, without a write of its own.
    void keep_text_frame(std::string_view text) {
        unsigned char head[10];
        std::size_t size = 0;
        head[size++] = 0x81;  // FIN, text
        const std::uint64_t length = text.size();
        if (length <= 125) {
            head[size++] = static_cast<unsigned char>(length);
        } else if (length <= 0xFFFF) {
            head[size++] = 126;
            for (int shift = 8; shift >= 0; shift -= 8) head[size++] = static_cast<unsigned char>(length >> shift);
        } else {
            head[size++] = 127;
            for (int shift = 56; shift >= 0; shift -= 8) head[size++] = static_cast<unsigned char>(length >> shift);
        }
        kept_.append(reinterpret_cast<const char*>(head), size);
        kept_.append(text);
    }

    // Writes the kept bytes and then the caller's, one socket write at a time, each under the
    // write-stall limit.
    template <typename Buffers, typename Handler>
    class FlushOp : public beast::async_base<Handler, executor_type> {
        using Joined = beast::buffers_cat_view<net::const_buffer, Buffers>;

    public:
        FlushOp(Handler&& handler, FrameLimitedStream& stream, const Buffers& buffers)
            : beast::async_base<Handler, executor_type>(std::move(handler), stream.get_executor()),
              stream_(stream),
              kept_size_(stream.kept_.size()),
              rest_(Joined(net::const_buffer(stream.kept_.data(), kept_size_), buffers)) {
            write_next();
        }
        FlushOp(FlushOp&&) = default;

        // The caller learns of its own bytes only; the kept ones went first.
        void operator()(beast::error_code error, std::size_t size) {
            stream_.write_ended();
            written_ += size;
            rest_.consume(size);
            if (!error && net::buffer_size(rest_) > 0) {
                write_next();
                return;
            }
            stream_.kept_.clear();
            this->complete_now(error, written_ > kept_size_ ? written_ - kept_size_ : 0);
        }

    private:
        void write_next() {
            // Copied first: the operation is moved into the handler below.
            const beast::buffers_suffix<Joined> rest = rest_;
            stream_.arm_write();
            stream_.next_.async_write_some(rest, std::move(*this));
        }

        FrameLimitedStream& stream_;
        std::size_t kept_size_;
        beast::buffers_suffix<Joined> rest_;
        std::size_t written_ = 0;
    };

    // One socket write under the write-stall limit, whose end the stall watch hears.
    template <typename Buffers, typename Handler>
    class WriteOp : public beast::async_base<Handler, executor_type> {
    public:
        WriteOp(Handler&& handler, FrameLimitedStream& stream, const Buffers& buffers)
            : beast::async_base<Handler, executor_type>(std::move(handler), stream.get_executor()), stream_(stream) {
            stream_.arm_write();
            stream_.next_.async_write_some(buffers, std::move(*this));
        }
        WriteOp(WriteOp&&) = default;

        void operator()(beast::error_code error, std::size_t size) {
            stream_.write_ended();
            this->complete_now(error, size);
        }

    private:
        FrameLimitedStream& stream_;
    };

    template <typename Buffers, typename Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        if (!gathering_ && kept_.empty()) {
            return net::async_initiate<Handler, void(beast::error_code, std::size_t)>(
                [this](auto&& completion, const Buffers& source) {
                    using Completion = std::decay_t<decltype(completion)>;
                    WriteOp<Buffers, Completion>(std::forward<decltype(completion)>(completion), *this, source);
                },
                handler, buffers);
        }
        return net::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [this](auto&& completion, const Buffers& source) {
                using Completion = std::decay_t<decltype(completion)>;
                if (!gathering_) {
                    FlushOp<Buffers, Completion>(std::forward<decltype(completion)>(completion), *this, source);
                    return;
                }
                const std::size_t size = net::buffer_size(source);
                const std::size_t at = kept_.size();
                kept_.resize(at + size);
                net::buffer_copy(net::buffer(kept_.data() + at, size), source);
                net::post(get_executor(), beast::bind_front_handler(std::forward<decltype(completion)>(completion),
                                                                    beast::error_code(), size));
            },
            handler, buffers);
    }

private:
    void arm_write() {
        if (write_stall_ <= std::chrono::steady_clock::duration::zero()) return;
        const auto grace = std::min<std::chrono::steady_clock::duration>(write_stall_, kStallGrace);
        next_.expires_after(write_stall_ + grace);
        if (!on_stall_) return;
        const std::uint64_t generation = ++write_generation_;
        stall_timer_.expires_after(write_stall_);
        stall_timer_.async_wait([this, generation](const beast::error_code& error) {
            // Checked before `this` is touched: a stream that is gone cancels its timer.
            if (error || generation != write_generation_ || !on_stall_) return;
            std::exchange(on_stall_, nullptr)();
        });
    }
    void write_ended() {
        ++write_generation_;
        if (on_stall_) stall_timer_.cancel();
    }

    template <typename Buffers>
    bool inspect(const Buffers& buffers, std::size_t size) {
        if (refused_) return false;
        for (auto it = net::buffer_sequence_begin(buffers); size > 0 && it != net::buffer_sequence_end(buffers); ++it) {
            const net::const_buffer piece(*it);
            const std::size_t used = std::min(size, piece.size());
            if (!headers_.take(static_cast<const unsigned char*>(piece.data()), used)) {
                refused_ = true;
                return false;
            }
            size -= used;
        }
        return true;
    }

    beast::tcp_stream next_;
    std::chrono::steady_clock::duration write_stall_;
    net::steady_timer stall_timer_;
    std::function<void()> on_stall_;
    std::uint64_t write_generation_ = 0;
    FrameHeaders headers_{kMaxWsFrame};
    bool refused_ = false;
    bool gathering_ = false;
    // Bytes of frames written while gathering, not yet on the socket.
    std::string kept_;
};

// The WebSocket's closing handshake ends in the TCP stream's own teardown.
inline void teardown(beast::role_type role, FrameLimitedStream& stream, beast::error_code& error) {
    using websocket::teardown;
    teardown(role, stream.next_layer(), error);
}

template <typename Handler>
void async_teardown(beast::role_type role, FrameLimitedStream& stream, Handler&& handler) {
    using websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace quorvale::agent::listener::detail
