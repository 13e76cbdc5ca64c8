// server.cpp: the stand-in daemon's loopback listener: WebSocket JSON-RPC links on "/rpc", and the
// HTTP service of proven links: the blob store, finished task files and the diagnostics export.
// One coroutine per link; inside it a reader, a writer and an event pump share the link's strand,
// and only the writer ever writes, so frames never interleave.
#include "vezazazoz/server.hpp"

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/serialize.hpp>

#include "async/channel.hpp"
#include "async/notify.hpp"
#include "base/log.hpp"
#include "vezazazoz/http_files.hpp"
#include "vezazazoz/task_files.hpp"
#include "vezazazoz/session.hpp"

namespace quorvale::vezazazoz {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr log::Logger kServerLog("vezazazoz::server");

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// A peer that opens a connection and sends nothing must not pin it.
constexpr std::chrono::seconds kRequestTimeout{30};
// The close handshake and the upgrade may take this long before the link is given up; a peer that
// does not answer a close must not hold a stopping daemon (and its lease) for long.
constexpr std::chrono::seconds kHandshakeTimeout{2};
constexpr std::chrono::seconds kCloseWait{5};
// Matches the agent's limits for one message of the daemon link.
constexpr std::size_t kMaxMessage = 32 * 1024 * 1024;
constexpr std::size_t kOutgoingCapacity = 1024;
// The largest upload the blob store takes; a larger one is answered 413.
constexpr std::size_t kMaxBlob = 32 * 1024 * 1024;

using WebSocket = websocket::stream<beast::tcp_stream>;

// One frame for the writer: text, a close frame, or dropping the connection without one.
// g++ 12 destroys a braced aggregate passed by value to a coroutine twice: always hand one over
// as a named value, moved (see enqueue).
struct Outgoing {
    enum class Kind { text, binary, close, drop };
    Kind kind = Kind::text;
    std::string text;
    // A kept page's text that a text frame goes on with, then a closing '}' (SessionReply::frame_rest).
    std::shared_ptr<const std::string> rest;
    std::uint16_t code = 0;
};

}  // namespace

struct Server::Impl {
    Impl(const async::Executor& executor, Dependencies deps) : executor(executor), acceptor(executor), deps(std::move(deps)) {}

    async::Executor executor;
    tcp::acceptor acceptor;
    Dependencies deps;
    std::atomic<std::size_t> live_links{0};
    async::Notify links_ended;
};

namespace {

// The state of one upgraded link, shared by its reader, writer and event pump.
struct Link {
    Link(WebSocket& socket, Server::Dependencies& deps)
        : ws(socket), session(deps.engine, deps.scenario, deps.token), channel(async::channel<Outgoing>(kOutgoingCapacity)) {}

    WebSocket& ws;
    Session session;
    std::pair<async::Sender<Outgoing>, async::Receiver<Outgoing>> channel;
    std::optional<async::BroadcastReceiver<EventText>> events;
    async::Notify subscribed;
    // Set when the link plays dead: nothing is read and no event is sent any more.
    std::atomic<bool> silenced{false};
};

net::awaitable<void> enqueue(Link& link, Outgoing::Kind kind, std::string text = {}, std::uint16_t code = 0) {
    Outgoing item;
    item.kind = kind;
    item.text = std::move(text);
    item.code = code;
    (void)co_await link.channel.first.send(std::move(item));
}

net::awaitable<void> write_text(WebSocket& ws, const Outgoing& item, bool& ok) {
    if (!item.rest) {
        auto [ec, n] = co_await ws.async_write(net::buffer(item.text), kTuple);
        ok = !ec;
        co_return;
    }
    static constexpr char kClose = '}';
    const std::array<net::const_buffer, 3> pieces{net::buffer(item.text), net::buffer(*item.rest),
                                                  net::buffer(&kClose, 1)};
    auto [ec, n] = co_await ws.async_write(pieces, kTuple);
    ok = !ec;
}

net::awaitable<void> read_loop(Link& link, Server::Dependencies& deps) {
    for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await link.ws.async_read(buffer, kTuple);
        if (ec) co_return;
        if (!link.ws.got_text()) {
            // The daemon link carries text frames only.
            co_await enqueue(link, Outgoing::Kind::close, {}, 1003);
            continue;
        }
        auto reply = link.session.handle(beast::buffers_to_string(buffer.data()));
        if (reply.delay.count() > 0 && reply.frame) {
            // A delayed answer does not hold back the answers to later requests.
            Outgoing delayed;
            delayed.kind = Outgoing::Kind::text;
            delayed.text = std::move(*reply.frame);
            delayed.rest = std::move(reply.frame_rest);
            reply.frame.reset();
            async::spawn(link.ws.get_executor(), [out = link.channel.first, &clock = deps.clock, delay = reply.delay,
                                                  delayed = std::move(delayed)]() mutable -> net::awaitable<void> {
                co_await clock.sleep_for(delay);
                (void)co_await out.send(std::move(delayed));
            });
        }
        if (reply.start_events && !link.events) {
            link.events.emplace(deps.engine.subscribe());
            link.subscribed.notify_one();
        }
        if (reply.frame) {
            Outgoing answer;
            answer.text = std::move(*reply.frame);
            answer.rest = std::move(reply.frame_rest);
            (void)co_await link.channel.first.send(std::move(answer));
        }
        if (reply.binary_after) co_await enqueue(link, Outgoing::Kind::binary, "not text");
        if (reply.then_send) co_await enqueue(link, Outgoing::Kind::text, std::move(*reply.then_send));
        if (reply.stop_reading) {
            kServerLog.info("the link stops reading as the scenario asks");
            link.silenced = true;
            co_await deps.shutdown.cancelled();
            co_return;
        }
        if (reply.arm_drop) {
            kServerLog.info("dropping the link as the scenario asks", {{"after_ms", deps.scenario.drop_link_after.count()}});
            async::spawn(link.ws.get_executor(), [out = link.channel.first, &clock = deps.clock,
                                                  delay = deps.scenario.drop_link_after]() mutable -> net::awaitable<void> {
                co_await clock.sleep_for(delay);
                Outgoing drop;
                drop.kind = Outgoing::Kind::drop;
                (void)out.try_send(std::move(drop));
            });
        }
        if (reply.close_code) {
            co_await enqueue(link, Outgoing::Kind::close, {}, *reply.close_code);
        }
        if (reply.shutdown) {
            kServerLog.info("shutdown requested over the link");
            deps.shutdown.cancel();
        }
        // After a close frame is queued the reader keeps reading, so that it sees the peer's answer.
    }
}

net::awaitable<void> close_link(WebSocket& ws, std::uint16_t code) {
    websocket::close_reason reason;
    reason.code = code;
    co_await ws.async_close(reason, kTuple);
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
}

// Writes one item; false once the link is done (a close, a drop or a failed write).
net::awaitable<bool> write_item(Link& link, Outgoing item) {
    switch (item.kind) {
        case Outgoing::Kind::text: {
            bool ok = false;
            co_await write_text(link.ws, item, ok);
            co_return ok;
        }
        case Outgoing::Kind::binary: {
            link.ws.binary(true);
            auto [ec, n] = co_await link.ws.async_write(net::buffer(item.text), kTuple);
            link.ws.text(true);
            co_return !ec;
        }
        case Outgoing::Kind::close:
            co_await close_link(link.ws, item.code);
            co_return false;
        case Outgoing::Kind::drop: {
            beast::error_code ignored;
            beast::get_lowest_layer(link.ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(link.ws).socket().close(ignored);
            co_return false;
        }
    }
    co_return false;
}

net::awaitable<void> write_loop(Link& link, Server::Dependencies& deps) {
    auto& queue = link.channel.second;
    for (;;) {
        // What is already queued goes out without a race each: a race spawns both its sides,
        // which at thousands of events a second costs more than the writes themselves.
        if (!deps.shutdown.is_cancelled()) {
            auto ready = queue.try_recv();
            if (ready.ok()) {
                Outgoing item = std::move(ready).value();
                const bool going = co_await write_item(link, std::move(item));
                if (!going) co_return;
                continue;
            }
        }
        auto next = co_await (queue.recv() || deps.shutdown.cancelled());
        if (next.index() == 1) {
            // Answers already queued (the reply to "system.shutdown" among them) go out first.
            for (auto queued = queue.try_recv(); queued && queued->kind == Outgoing::Kind::text;
                 queued = queue.try_recv()) {
                bool ok = false;
                co_await write_text(link.ws, *queued, ok);
                if (!ok) co_return;
            }
            co_await close_link(link.ws, static_cast<std::uint16_t>(websocket::close_code::going_away));
            co_return;
        }
        auto received = std::move(std::get<0>(next));
        if (!received) co_return;
        Outgoing item = std::move(*received);
        const bool going = co_await write_item(link, std::move(item));
        if (!going) co_return;
    }
}

net::awaitable<void> event_loop(Link& link) {
    co_await link.subscribed.notified();
    for (;;) {
        auto next = co_await link.events->recv();
        if (!next) {
            // A link that missed events could only go on with a gap: end it, the peer reloads.
            if (next.error().kind == async::ChannelErrc::lagged) {
                kServerLog.warn("link fell behind the event stream; dropping it", {{"missed", next.error().missed}});
            }
            co_return;
        }
        if (link.silenced) continue;
        co_await enqueue(link, Outgoing::Kind::text, *next.value());
    }
}

net::awaitable<void> refuse(beast::tcp_stream& stream, unsigned version, http::status status, std::string text) {
    http::response<http::string_body> response{status, version};
    response.set(http::field::content_type, "text/plain");
    response.keep_alive(false);
    response.body() = std::move(text);
    response.prepare_payload();
    stream.expires_after(kRequestTimeout);
    co_await http::async_write(stream, response, kTuple);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

bool is_blob_target(std::string_view path) { return path == "/blobs/torrents" || path == "/blobs/plugins"; }

using RequestParser = http::request_parser<http::string_body>;

// Whether the request carries the HTTP credential of a proven link as its Bearer value.
bool http_authorized(const RequestParser& parser, const Engine& engine) {
    const auto authorization = parser.get()[http::field::authorization];
    constexpr std::string_view kBearer = "Bearer ";
    const std::string_view presented(authorization.data(), authorization.size());
    return presented.starts_with(kBearer) && engine.http_credential_known(presented.substr(kBearer.size()));
}

// POST /blobs/torrents and /blobs/plugins: the body is kept under a new id, for a later task
// creation. The credential is checked on the head, so a refused upload is never read.
net::awaitable<void> serve_blob_upload(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                       std::string_view path, Engine& engine) {
    const unsigned version = parser.get().version();
    if (parser.get().method() != http::verb::post) {
        co_await refuse(stream, version, http::status::method_not_allowed, "POST only\n");
        co_return;
    }
    if (!http_authorized(parser, engine)) {
        co_await refuse(stream, version, http::status::unauthorized, "unauthorized\n");
        co_return;
    }
    parser.body_limit(kMaxBlob);
    if (const auto announced = parser.content_length(); announced && *announced > kMaxBlob) {
        co_await refuse(stream, version, http::status::payload_too_large, "too large\n");
        co_return;
    }
    stream.expires_after(kRequestTimeout);
    auto [read_error, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (read_error == http::error::body_limit) {
        co_await refuse(stream, version, http::status::payload_too_large, "too large\n");
        co_return;
    }
    if (read_error) co_return;
    std::string body = std::move(parser.get().body());
    const std::size_t size = body.size();
    const std::string id = engine.store_blob(std::move(body));
    kServerLog.info("blob stored", {{"path", std::string(path)}, {"bytes", static_cast<std::uint64_t>(size)}});
    http::response<http::string_body> response{http::status::ok, version};
    response.set(http::field::content_type, "application/json");
    response.keep_alive(false);
    response.body() = R"({"blobId":")" + id + R"("})";
    response.prepare_payload();
    stream.expires_after(kRequestTimeout);
    co_await http::async_write(stream, response, kTuple);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

constexpr std::string_view kTaskFilesPrefix = "/files/tasks/";
constexpr std::string_view kExportsPrefix = "/exports/";
constexpr std::size_t kFilePiece = 64 * 1024;

// Sends the head, then `length` bytes of `file` from `offset` (none for HEAD).
net::awaitable<void> send_file_part(beast::tcp_stream& stream, http::response<http::empty_body>& head,
                                    std::ifstream& file, std::uint64_t offset, std::uint64_t length, bool head_only) {
    http::response_serializer<http::empty_body> serializer(head);
    stream.expires_after(kRequestTimeout);
    auto [head_error, written] = co_await http::async_write_header(stream, serializer, kTuple);
    if (head_error || head_only) co_return;
    file.seekg(static_cast<std::streamoff>(offset));
    std::vector<char> piece(kFilePiece);
    while (length > 0 && file) {
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(length, piece.size()));
        file.read(piece.data(), want);
        const auto got = file.gcount();
        if (got <= 0) break;
        stream.expires_after(kRequestTimeout);
        auto [error, sent] = co_await net::async_write(stream, net::buffer(piece.data(), static_cast<std::size_t>(got)), kTuple);
        if (error) co_return;
        length -= static_cast<std::uint64_t>(got);
    }
}

// GET /files/tasks/<task id>: the finished task's file, with one Range at most;
// GET /exports/diagnostics: the engine's diagnostics document; GET /exports/<id>: a prepared log export.
net::awaitable<void> serve_file(beast::tcp_stream& stream, const RequestParser& parser, std::string_view path,
                                Engine& engine) {
    const auto& request = parser.get();
    const unsigned version = request.version();
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        co_await refuse(stream, version, http::status::method_not_allowed, "GET only\n");
        co_return;
    }
    if (!http_authorized(parser, engine)) {
        co_await refuse(stream, version, http::status::unauthorized, "unauthorized\n");
        co_return;
    }
    const bool is_export = path.starts_with(kExportsPrefix);
    const std::string_view raw = path.substr(is_export ? kExportsPrefix.size() : kTaskFilesPrefix.size());
    const auto id = http_files::decode_segment(raw);
    if (!id || id->empty() || raw.find('/') != std::string_view::npos) {
        co_await refuse(stream, version, http::status::not_found, "not found\n");
        co_return;
    }
    if (is_export) {
        if (auto prepared = engine.log_export_document(*id)) {
            http::response<http::string_body> response{http::status::ok, version};
            response.set(http::field::content_type, "application/json");
            response.keep_alive(false);
            response.body() = std::move(*prepared);
            response.prepare_payload();
            stream.expires_after(kRequestTimeout);
            co_await http::async_write(stream, response, kTuple);
            co_return;
        }
        if (*id != "diagnostics") {
            co_await refuse(stream, version, http::status::not_found, "not found\n");
            co_return;
        }
        http::response<http::string_body> response{http::status::ok, version};
        response.set(http::field::content_type, "application/json");
        response.keep_alive(false);
        response.body() = json::serialize(json::object{{"engine", "vezazazoz"}, {"epoch", engine.epoch()},
                                                       {"sequence", engine.sequence()}});
        response.prepare_payload();
        stream.expires_after(kRequestTimeout);
        co_await http::async_write(stream, response, kTuple);
        co_return;
    }
    auto located = engine.finished_file(*id);
    if (!located) {
        const bool unfinished = located.error() == protocol::RpcErrorCode::conflict;
        co_await refuse(stream, version, unfinished ? http::status::conflict : http::status::not_found,
                        unfinished ? "not finished\n" : "not found\n");
        co_return;
    }
    std::error_code error;
    const auto file_path = located.value();
    const bool regular = std::filesystem::is_regular_file(file_path, error);
    const auto size = regular ? std::filesystem::file_size(file_path, error) : 0;
    std::ifstream file(file_path, std::ios::binary);
    if (!regular || error || !file) {
        co_await refuse(stream, version, http::status::not_found, "not found\n");
        co_return;
    }
    std::optional<std::string_view> range;
    if (auto it = request.find(http::field::range); it != request.end()) range = std::string_view(it->value().data(), it->value().size());
    const auto chosen = http_files::choose_range(range, size);
    if (chosen.kind == http_files::RangeChoice::Kind::unsatisfiable) {
        http::response<http::string_body> refused{http::status::range_not_satisfiable, version};
        refused.set(http::field::content_range, "bytes */" + std::to_string(size));
        refused.keep_alive(false);
        refused.prepare_payload();
        stream.expires_after(kRequestTimeout);
        co_await http::async_write(stream, refused, kTuple);
        co_return;
    }
    const bool part = chosen.kind == http_files::RangeChoice::Kind::part;
    const std::uint64_t length = size == 0 ? 0 : chosen.last - chosen.first + 1;
    http::response<http::empty_body> head{part ? http::status::partial_content : http::status::ok, version};
    head.set(http::field::content_type, http_files::content_type_for(file_path.filename().string()));
    head.set(http::field::content_length, std::to_string(length));
    head.set(http::field::accept_ranges, "bytes");
    head.set(http::field::etag, "\"" + std::to_string(size) + "-" + *id + "\"");
    head.set(http::field::content_disposition, task_files::attachment_disposition(file_path.filename().string()));
    if (part) {
        head.set(http::field::content_range,
                 "bytes " + std::to_string(chosen.first) + "-" + std::to_string(chosen.last) + "/" + std::to_string(size));
    }
    head.keep_alive(false);
    co_await send_file_part(stream, head, file, chosen.first, length, request.method() == http::verb::head);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

net::awaitable<void> run_link(std::shared_ptr<Server::Impl> impl, tcp::socket socket) {
    struct Count {
        Server::Impl& impl;
        explicit Count(Server::Impl& server) : impl(server) { ++impl.live_links; }
        ~Count() {
            if (--impl.live_links == 0) impl.links_ended.notify_one();
        }
    } count(*impl);
    auto& deps = impl->deps;

    try {
        // Answers leave at once instead of waiting for the peer's delayed acknowledgement.
        beast::error_code no_delay_error;
        socket.set_option(tcp::no_delay(true), no_delay_error);
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        RequestParser parser;
        parser.header_limit(16 * 1024);
        // The body's limit is the route's, set once the head has been looked at.
        parser.body_limit(boost::none);
        stream.expires_after(kRequestTimeout);
        auto [head_error, head_size] = co_await http::async_read_header(stream, buffer, parser, kTuple);
        if (head_error) co_return;

        const auto target = std::string_view(parser.get().target().data(), parser.get().target().size());
        const std::string path(target.substr(0, target.find('?')));
        if (is_blob_target(path)) {
            co_await serve_blob_upload(stream, buffer, parser, path, deps.engine);
            co_return;
        }
        if (path.starts_with(kTaskFilesPrefix) || path.starts_with(kExportsPrefix)) {
            co_await serve_file(stream, parser, path, deps.engine);
            co_return;
        }
        if (path != "/rpc") {
            co_await refuse(stream, parser.get().version(), http::status::not_found, "not found\n");
            co_return;
        }
        if (!parser.is_done()) {
            parser.body_limit(kMaxMessage);
            auto [read_error, n] = co_await http::async_read(stream, buffer, parser, kTuple);
            if (read_error) co_return;
        }
        auto request = parser.release();

        if (!websocket::is_upgrade(request)) {
            co_await refuse(stream, request.version(), http::status::upgrade_required, "WebSocket upgrade required\n");
            co_return;
        }
        if (deps.scenario.refuse_upgrade.fire()) {
            kServerLog.info("refusing the upgrade with 401 as the scenario asks");
            co_await refuse(stream, request.version(), http::status::unauthorized, "unauthorized\n");
            co_return;
        }

        stream.expires_never();
        WebSocket ws(std::move(stream));
        ws.set_option(websocket::stream_base::timeout{
            .handshake_timeout = kHandshakeTimeout, .idle_timeout = websocket::stream_base::none(), .keep_alive_pings = false});
        ws.read_message_max(kMaxMessage);
        // A table page is tens of kilobytes: sent as one frame it leaves in one write, where the
        // default 4 KiB fragments cost a write and a trip through the reactor each.
        ws.auto_fragment(false);
        ws.text(true);
        auto [accept_error] = co_await ws.async_accept(request, kTuple);
        if (accept_error) co_return;
        kServerLog.debug("link opened");

        Link link(ws, deps);
        co_await (read_loop(link, deps) || write_loop(link, deps) || event_loop(link));
        kServerLog.debug("link ended");
    } catch (const std::exception& error) {
        kServerLog.debug("link ended by an error", {{"error", error.what()}});
    }
}

}  // namespace

Result<std::unique_ptr<Server>, Error> Server::bind(const async::Executor& executor, const BindAddress& address,
                                                    Dependencies deps) {
    auto impl = std::make_shared<Impl>(executor, std::move(deps));
    beast::error_code ec;
    const auto ip = net::ip::make_address(address.host, ec);
    if (ec) return Err(Error::system(ec).context("could not read the address " + address.host));
    const tcp::endpoint endpoint(ip, address.port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Err(Error::system(ec).context("could not listen on " + address.text()));
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
}

std::uint16_t Server::port() const {
    beast::error_code ec;
    const auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

net::awaitable<void> Server::serve() {
    auto impl = impl_;
    auto& shutdown = impl->deps.shutdown;
    while (!shutdown.is_cancelled()) {
        auto next = co_await (impl->acceptor.async_accept(kTuple) || shutdown.cancelled());
        if (next.index() == 1) break;
        auto [ec, socket] = std::move(std::get<0>(next));
        if (ec) {
            if (ec == net::error::operation_aborted) break;
            kServerLog.warn("accept failed", {{"error", ec.message()}});
            continue;
        }
        async::spawn(impl->executor, [impl, socket = std::move(socket)]() mutable -> net::awaitable<void> {
            return run_link(impl, std::move(socket));
        });
    }
    beast::error_code ignored;
    impl->acceptor.close(ignored);

    // Every link sees the cancelled token and closes itself with "going away".
    const auto deadline = impl->deps.clock.now() + kCloseWait;
    while (impl->live_links.load() > 0 && impl->deps.clock.now() < deadline) {
        co_await (impl->links_ended.notified() || impl->deps.clock.sleep_until(deadline));
    }
    if (impl->live_links.load() > 0) kServerLog.warn("links still open at shutdown", {{"links", impl->live_links.load()}});
}

}  // namespace quorvale::vezazazoz
