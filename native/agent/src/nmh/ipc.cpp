// ipc.cpp: the bridge socket service and its connections.
// A peer is trusted only for being the same user as the owner of the socket folder, so the
// folder's mode and the credential check are what keep other accounts out.
#include "nmh/ipc.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async/blocking.hpp"
#include "async/clock.hpp"
#include "async/task.hpp"
#include "base/close_on_exec.hpp"
#include "base/places.hpp"
#include "listener/listener_limits.hpp"
#include "nmh/log_target.hpp"

namespace quorvale::agent::nmh {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using unix_socket = net::local::stream_protocol;
constexpr auto kIpcTuple = net::as_tuple(net::use_awaitable);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(200);
// What the socket address of the platform the layout comes from holds, without its NUL.
constexpr std::size_t kMaxSocketPath = 103;

Error io_error(int code) { return Error::system(std::error_code(code, std::system_category())); }

std::optional<std::filesystem::path> home_directory(const Environment& env) {
    if (auto home = env.get("HOME"); home && !home->empty()) return std::filesystem::path(*home);
    auto home = env.passwd_home();
    if (!home || home->empty()) return std::nullopt;
    return std::filesystem::path(*home);
}

// Whether something listens on `path`; an address that cannot be formed counts as nobody.
bool socket_answers(const std::filesystem::path& path) {
    const std::string text = path.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (text.size() >= sizeof(address.sun_path) || text.find('\0') != std::string::npos) return false;
    std::memcpy(address.sun_path, text.data(), text.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

struct PreparedFolder {
    uid_t expected_uid = 0;
};

// Steps that touch the file system before the bind; run on the blocking pool.
Result<PreparedFolder, Error> prepare_socket_folder(const std::filesystem::path& folder,
                                                    const std::filesystem::path& socket_path) {
    // Every level made here is private from its first moment.
    std::filesystem::path level;
    for (const auto& component : folder) {
        level /= component;
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return Err(io_error(errno));
    }
    if (::chmod(folder.c_str(), 0700) != 0) return Err(io_error(errno));
    struct stat folder_stat {};
    if (::stat(folder.c_str(), &folder_stat) != 0) return Err(io_error(errno));
    struct stat socket_stat {};
    if (::stat(socket_path.c_str(), &socket_stat) != 0) {
        if (errno != ENOENT) return Err(io_error(errno));
        // A dangling link still occupies the name.
        if (::lstat(socket_path.c_str(), &socket_stat) != 0) return PreparedFolder{folder_stat.st_uid};
    }
    if (socket_answers(socket_path)) return Err(Error::message("native messaging socket is already active"));
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) return Err(io_error(errno));
    return PreparedFolder{folder_stat.st_uid};
}

// The job outlives an abandoned wait (the service is dropped at shutdown), so it owns what it uses.
template <typename F>
net::awaitable<std::invoke_result_t<F&>> blocking_step(F step) {
    try {
        co_return co_await async::run_blocking(std::move(step));
    } catch (...) {
        co_return Err(Error::message("background task failed"));
    }
}

bool same_user(int fd, uid_t expected) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return length == sizeof(credentials) && credentials.uid == expected;
}

net::awaitable<Result<void, Error>> accept_loop(unix_socket::acceptor& acceptor, const FrameHandler& handler,
                                                const async::ShutdownToken& shutdown, uid_t expected_uid) {
    const auto executor = co_await net::this_coro::executor;
    const std::size_t cap = listener::proven_shares().bridge_connections;
    const auto connections = listener::ConnectionTable::create(cap, cap);
    while (true) {
        auto next = co_await (acceptor.async_accept(kIpcTuple) || shutdown.cancelled());
        if (next.index() == 1) co_return Result<void, Error>{};
        auto [error, socket] = std::move(std::get<0>(next));
        if (error) {
            kLog.warn("NMH socket accept failed", {{"error", error.message()}});
            co_await async::system_clock().sleep_for(kAcceptBackoff);
            continue;
        }
        set_close_on_exec(socket.native_handle());
        if (!same_user(socket.native_handle(), expected_uid)) {
            kLog.warn("NMH socket rejected a connection from another user");
            continue;
        }
        const int fd = socket.release();
        // Every peer is this user: one share of the cap, whose longest-silent connection makes
        // room for a new one.
        std::shared_ptr<listener::ConnectionLease> lease = connections->admit(listener::IpAddress{});
        async::spawn_detached(executor, [](int connection, FrameHandler connection_handler,
                                           std::shared_ptr<listener::ConnectionLease> place) -> net::awaitable<void> {
            auto served = co_await serve_frames(connection, std::move(connection_handler), std::move(place));
            if (!served.ok()) kLog.debug("NMH socket closed", {{"error", served.error().display()}});
        }(fd, handler, std::move(lease)));
    }
}

// The descriptor of a bridge connection while it is open, for the cap's eviction to shut down.
class SocketWatch {
public:
    SocketWatch(int fd, const std::shared_ptr<listener::ConnectionLease>& lease) : open_(std::make_shared<Open>()) {
        open_->fd = fd;
        if (!lease) return;
        lease->on_evict([open = open_] {
            std::lock_guard lock(open->mutex);
            if (open->fd >= 0) ::shutdown(open->fd, SHUT_RDWR);
        });
    }
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;
    ~SocketWatch() {
        std::lock_guard lock(open_->mutex);
        open_->fd = -1;
    }

private:
    struct Open {
        std::mutex mutex;
        int fd = -1;
    };
    std::shared_ptr<Open> open_;
};

// A frame whose next byte has not come for this long is given up, and its connection with it:
// a peer that announces a megabyte and sends a few bytes holds nothing for long.
constexpr auto kFrameStallLimit = std::chrono::seconds(10);
// The body buffer grows with what arrived, never ahead of it by more than this or by what it holds.
constexpr std::size_t kBodyStep = 4 * 1024;

// Reads exactly `size` bytes into `into`, each read within the stall limit: success, eof when the
// peer closed first, timed_out when it stalled, or the read's error.
net::awaitable<boost::system::error_code> read_within_stall_limit(unix_socket::socket& stream, unsigned char* into,
                                                                  std::size_t size) {
    while (size > 0) {
        // with_timeout's timer ends quietly when the read wins, as it does for nearly every read.
        auto reading = stream.async_read_some(net::buffer(into, size), kIpcTuple);
        auto next = co_await async::with_timeout(async::system_clock(), kFrameStallLimit, std::move(reading));
        if (!next) co_return make_error_code(net::error::timed_out);
        auto [error, read] = *next;
        if (error) co_return error;
        into += read;
        size -= read;
    }
    co_return boost::system::error_code();
}

Error frame_read_error(const boost::system::error_code& error) {
    if (error == net::error::timed_out) return Error::message("native messaging frame stalled");
    return Error::system(error);
}

// Reads a frame body of `length` bytes into `body`, which grows as the bytes come.
net::awaitable<Result<void, Error>> read_body(unix_socket::socket& stream, std::string& body, std::size_t length) {
    while (body.size() < length) {
        const std::size_t have = body.size();
        const std::size_t step = std::min(length - have, std::max(kBodyStep, have));
        body.resize(have + step);
        auto error = co_await read_within_stall_limit(stream, reinterpret_cast<unsigned char*>(body.data() + have), step);
        if (error) co_return Err(frame_read_error(error));
    }
    co_return Result<void, Error>{};
}

}  // namespace

std::optional<std::filesystem::path> ipc_socket_path(const Environment& env) {
    auto home = home_directory(env);
    if (!home) return std::nullopt;
    return places::application_folder(*home, env, "quorvale") / "ipc" / "quorvale.sock";
}

net::awaitable<Result<void, Error>> serve_ipc(BridgeContext context, std::optional<std::filesystem::path> socket_path,
                                              async::ShutdownToken shutdown, ports::NmhReadySender ready) {
    if (!socket_path || !socket_path->has_parent_path()) {
        co_return Err(Error::message("native messaging IPC endpoint is unavailable (no home directory / account name)"));
    }
    // Each connection gets a copy of the handler, and with it a clone of the context.
    FrameHandler handler = [context = std::move(context)](PipeMessage request) -> net::awaitable<PipeReply> {
        co_return co_await dispatch(std::move(request), context);
    };
    auto listening = [ready = std::make_shared<ports::NmhReadySender>(std::move(ready))] {
        if (!ready->send(std::monostate{}).ok()) kLog.debug("NMH startup waiter closed before socket became ready");
    };
    co_return co_await serve_socket(std::move(*socket_path), std::move(handler), std::move(shutdown), std::move(listening));
}

net::awaitable<Result<void, Error>> serve_socket(std::filesystem::path socket_path, FrameHandler handler,
                                                 async::ShutdownToken shutdown, std::function<void()> listening) {
    if (!socket_path.has_parent_path()) co_return Err(io_error(ENOENT));
    const std::filesystem::path folder = socket_path.parent_path();
    auto prepare = [folder, path = socket_path]() -> Result<PreparedFolder, Error> {
        return prepare_socket_folder(folder, path);
    };
    auto prepared = co_await blocking_step(std::move(prepare));
    if (!prepared.ok()) co_return Err(std::move(prepared).error());
    const uid_t expected_uid = prepared.value().expected_uid;

    const std::string path_text = socket_path.string();
    if (path_text.size() > kMaxSocketPath || path_text.find('\0') != std::string::npos) {
        co_return Err(io_error(ENAMETOOLONG));
    }
    const auto executor = co_await net::this_coro::executor;
    unix_socket::acceptor acceptor(executor);
    boost::system::error_code bind_error;
    acceptor.open(unix_socket(), bind_error);
    if (!bind_error) set_close_on_exec(acceptor.native_handle());
    if (!bind_error) acceptor.bind(unix_socket::endpoint(path_text), bind_error);
    if (!bind_error) acceptor.listen(net::socket_base::max_listen_connections, bind_error);
    if (bind_error) co_return Err(io_error(bind_error.value()));
    auto restrict_mode = [path = socket_path]() -> Result<void, Error> {
        if (::chmod(path.c_str(), 0600) != 0) return Err(io_error(errno));
        return {};
    };
    auto moded = co_await blocking_step(std::move(restrict_mode));
    if (!moded.ok()) co_return moded;
    if (listening) listening();

    auto served = co_await accept_loop(acceptor, handler, shutdown, expected_uid);
    boost::system::error_code ignored;
    acceptor.close(ignored);
    auto remove_socket = [path = socket_path]() -> Result<void, Error> {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(io_error(errno));
        return {};
    };
    auto removed = co_await blocking_step(std::move(remove_socket));
    if (!served.ok()) co_return served;
    co_return removed;
}

net::awaitable<Result<void, Error>> serve_connection(int fd, BridgeContext context,
                                                     std::shared_ptr<listener::ConnectionLease> lease) {
    FrameHandler handler = [context = std::move(context)](PipeMessage request) -> net::awaitable<PipeReply> {
        co_return co_await dispatch(std::move(request), context);
    };
    co_return co_await serve_frames(fd, std::move(handler), std::move(lease));
}

net::awaitable<Result<void, Error>> serve_frames(int fd, FrameHandler handler,
                                                 std::shared_ptr<listener::ConnectionLease> lease) {
    const auto executor = co_await net::this_coro::executor;
    unix_socket::socket stream(executor);
    boost::system::error_code adopt_error;
    stream.assign(unix_socket(), fd, adopt_error);
    if (adopt_error) {
        ::close(fd);
        co_return Err(io_error(adopt_error.value()));
    }
    // Ends before the stream closes its descriptor, so that a late eviction never shuts down a
    // descriptor the process has reused.
    const SocketWatch watch(fd, lease);
    while (true) {
        std::array<unsigned char, 4> header{};
        // Between frames a connection may stay silent for as long as it likes; once a frame has
        // begun, every further byte of it must come within the stall limit.
        auto [first_error, first_read] = co_await stream.async_read_some(net::buffer(header), kIpcTuple);
        if (first_error == net::error::eof) co_return Result<void, Error>{};
        if (first_error) co_return Err(io_error(first_error.value()));
        auto header_error = co_await read_within_stall_limit(stream, header.data() + first_read, header.size() - first_read);
        if (header_error == net::error::eof) co_return Result<void, Error>{};
        if (header_error) co_return Err(frame_read_error(header_error));
        std::uint32_t length = 0;
        std::memcpy(&length, header.data(), sizeof(length));
        if (length == 0 || length > kMaxFrameBody) co_return Err(Error::message("native messaging frame is invalid"));

        std::string body;
        auto body_read = co_await read_body(stream, body, length);
        if (!body_read.ok()) co_return body_read;

        auto request = read_pipe_message(body);
        body = std::string();
        PipeReply reply;
        if (lease) {
            lease->touch();
            lease->set_busy(true);
        }
        if (request.ok()) {
            reply = co_await handler(std::move(request).value());
        } else {
            reply = unreadable_request_reply(request.error());
        }
        std::string text = write_pipe_reply(reply);
        // A browser drops a larger message from its host and closes the port: answer the request
        // with a failure the extension can read instead.
        if (text.size() > kMaxFrameBody) text = write_pipe_reply(PipeReply::failure(reply.msg_id, "reply too large"));
        const auto reply_length = static_cast<std::uint32_t>(text.size());
        std::array<unsigned char, 4> reply_header{};
        std::memcpy(reply_header.data(), &reply_length, sizeof(reply_length));
        auto [head_error, head_written] = co_await net::async_write(stream, net::buffer(reply_header), kIpcTuple);
        if (head_error) co_return Err(io_error(head_error.value()));
        auto [text_error, text_written] = co_await net::async_write(stream, net::buffer(text), kIpcTuple);
        if (text_error) co_return Err(io_error(text_error.value()));
        if (lease) lease->set_busy(false);
    }
}

}  // namespace quorvale::agent::nmh
