// The listener's plain HTTP connections from a raw socket: several requests on one connection,
// the idle time-out between requests, and what the listener's stop does to connections waiting
// for a request, sending half a request, or being served; and the answers' heads written without
// Beast, byte for byte against Beast's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "async/notify.hpp"
#include "listener/http_answers.hpp"
#include "listener/router.hpp"
#include "listener/transport.hpp"
#include "gateway/transport_test_support.hpp"

namespace quorvale::agent::listener {
namespace {

using namespace gateway::testing;

// Bytes that show a piece sent twice, left out or out of place.
std::string large_body(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i / 7 + i) % 26);
    return body;
}

// Answers every path with its target as the body; "/slow" first waits until the test opens it, and
// "/large/<n>" answers n bytes of a repeating pattern (see large_body).
class EchoRoutes final : public RouteGroup {
public:
    std::atomic<int> slow_entered{0};
    async::Notify slow_gate;

    std::string_view name() const override { return "echo"; }
    bool routes(std::string_view) const override { return true; }
    net::awaitable<RouteOutcome> handle(HttpRequest request) override {
        if (request.target == "/slow") {
            ++slow_entered;
            co_await slow_gate.notified();
        }
        if (request.target.starts_with("/large/")) co_return HttpResponse::text(200, large_body(std::stoul(request.target.substr(7))));
        co_return HttpResponse::text(200, request.target);
    }
};

// Upgrades "/batch" and "/single" and writes `texts` on the connection, as one batch or one by
// one, then lets the connection go.
class TextWriteRoutes final : public RouteGroup {
public:
    std::vector<std::string> texts;

    std::string_view name() const override { return "text writes"; }
    bool routes(std::string_view path) const override { return path == "/batch" || path == "/single"; }
    net::awaitable<RouteOutcome> handle(HttpRequest request) override {
        UpgradeAccepted accepted;
        accepted.run = [texts = texts, batch = request.target == "/batch"](std::shared_ptr<WsConnection> socket)
            -> net::awaitable<void> {
            if (batch) {
                std::vector<std::string> all = texts;
                const bool written = co_await socket->write_texts(std::move(all));
                EXPECT_TRUE(written);
            } else {
                for (const auto& text : texts) {
                    std::string one = text;
                    const bool written = co_await socket->write_text(std::move(one));
                    EXPECT_TRUE(written);
                }
            }
            socket->shutdown();
        };
        co_return accepted;
    }
};

// A blocking client socket; every read gives up after five seconds, which fails the test.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval limit{.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient() { ::close(fd_); }

    bool connected() const { return connected_; }
    void send(const std::string& text) const { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }

    // The next `count` whole answers, or fewer when the connection ended or stalled first.
    std::vector<std::string> answers(std::size_t count) {
        std::vector<std::string> out;
        while (out.size() < count) {
            const auto head_end = pending_.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const auto length_at = pending_.find("Content-Length: ");
                std::size_t length = 0;
                if (length_at != std::string::npos && length_at < head_end) length = std::stoul(pending_.substr(length_at + 16, 20));
                if (pending_.size() >= head_end + 4 + length) {
                    out.push_back(pending_.substr(0, head_end + 4 + length));
                    pending_.erase(0, head_end + 4 + length);
                    continue;
                }
            }
            if (!read_more()) break;
        }
        return out;
    }

    // True when the server closed the connection (after any bytes still to come, kept aside);
    // false when it stayed open for the five seconds of a read.
    bool ended() {
        while (read_more()) {
        }
        return closed_;
    }
    const std::string& unread() const { return pending_; }

private:
    bool read_more() {
        char chunk[4096];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got > 0) {
            pending_.append(chunk, static_cast<std::size_t>(got));
            return true;
        }
        // A reset counts as closed too: the server let go of the connection.
        closed_ = got == 0 || (got < 0 && errno == ECONNRESET);
        return false;
    }

    int fd_;
    bool connected_ = false;
    bool closed_ = false;
    std::string pending_;
};

std::string get(const std::string& target, const std::string& extra = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// The listener with the echo routes, served until the test stops it.
struct EchoListener {
    explicit EchoListener(std::chrono::steady_clock::duration idle_timeout = kConnectionIdleTimeout) {
        auto router = Router::build(nullptr, {text_routes, routes});
        if (!router.ok()) throw std::runtime_error(router.error());
        auto bound = BoundListener::bind(rt.executor(), address_of("127.0.0.1", 0));
        if (!bound.ok()) throw std::runtime_error("cannot bind: " + bound.error().message());
        port = bound->local_address().port;
        served = async::spawn(rt.executor(),
                              serve_http(std::move(bound).value(), std::move(router).value(), stop,
                                         ListenerLimits{.idle_timeout = idle_timeout}));
    }
    ~EchoListener() {
        if (joined_) return;
        stop.cancel();
        routes->slow_gate.notify_waiters();
        (void)join();
    }

    // What serving returned once it ended; may be asked once.
    async::JoinResult<Result<void, Error>> join() {
        joined_ = true;
        return rt.run(served.join(), 10s);
    }

    TestRuntime rt;
    std::shared_ptr<TextWriteRoutes> text_routes = std::make_shared<TextWriteRoutes>();
    std::shared_ptr<EchoRoutes> routes = std::make_shared<EchoRoutes>();
    async::ShutdownToken stop;
    async::JoinHandle<Result<void, Error>> served;
    std::uint16_t port = 0;

private:
    bool joined_ = false;
};

TEST(ListenerConnectionTest, RequestsOnOneConnectionAreAnsweredInOrderAndItStaysOpen) {
    EchoListener listener;
    RawClient client(listener.port);
    ASSERT_TRUE(client.connected());
    // Two requests in one write: the second waits in the connection's buffer while the first is served.
    client.send(get("/first") + get("/second"));
    auto answers = client.answers(2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(answers[0]), "/first");
    EXPECT_EQ(body_of(answers[1]), "/second");
    // A request split over two writes, the second part after the first was surely read.
    client.send("GET /thi");
    client.send("rd HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    answers = client.answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(body_of(answers[0]), "/third");
    // Asked to close, the connection ends after its answer.
    client.send(get("/last", "Connection: close\r\n"));
    answers = client.answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(body_of(answers[0]), "/last");
    EXPECT_TRUE(client.ended());
}

TEST(ListenerConnectionTest, AConnectionSilentBetweenRequestsEndsAfterTheIdleTimeOut) {
    EchoListener listener(std::chrono::milliseconds(300));
    RawClient silent(listener.port);
    RawClient served(listener.port);
    ASSERT_TRUE(silent.connected());
    ASSERT_TRUE(served.connected());
    served.send(get("/once"));
    ASSERT_EQ(served.answers(1).size(), 1u);
    // Neither sends anything more: both are closed without a byte, long before the reads give up.
    EXPECT_TRUE(silent.ended());
    EXPECT_EQ(silent.unread(), "");
    EXPECT_TRUE(served.ended());
    EXPECT_EQ(served.unread(), "");
}

TEST(ListenerConnectionTest, AConnectionAskingAgainWithinTheIdleTimeOutStaysOpenPastItsFirstWait) {
    EchoListener listener(std::chrono::milliseconds(400));
    RawClient client(listener.port);
    ASSERT_TRUE(client.connected());
    // Ten requests 100 ms apart: the connection is busy for a second, well past the idle time-out
    // counted from its first wait, but never silent for as long as the time-out.
    for (int i = 0; i < 10; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string target = "/again-" + std::to_string(i);
        client.send(get(target));
        const auto answers = client.answers(1);
        ASSERT_EQ(answers.size(), 1u) << "request " << i << " found the connection closed";
        EXPECT_EQ(body_of(answers[0]), target);
    }
    // Then silent: it ends after the time-out, without a byte.
    EXPECT_TRUE(client.ended());
    EXPECT_EQ(client.unread(), "");
}

TEST(ListenerConnectionTest, AnAnswerLargerThanTheSocketTakesAtOnceArrivesWholeAndTheConnectionGoesOn) {
    EchoListener listener;
    RawClient client(listener.port);
    ASSERT_TRUE(client.connected());
    // Far more than the socket buffers hold: most of it goes out only as the client reads.
    constexpr std::size_t kSize = 24 * 1024 * 1024 + 13;
    client.send(get("/large/" + std::to_string(kSize)) + get("/after"));
    const auto answers = client.answers(2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].substr(0, 15), "HTTP/1.1 200 OK");
    const std::string body = body_of(answers[0]);
    EXPECT_EQ(body.size(), kSize);
    EXPECT_TRUE(body == large_body(kSize));
    EXPECT_EQ(body_of(answers[1]), "/after");
}

TEST(ListenerConnectionTest, StopEndsWaitingAndHalfSentConnectionsAndLetsARequestInProgressFinish) {
    EchoListener listener;
    RawClient idle(listener.port);
    RawClient half(listener.port);
    RawClient after_answer(listener.port);
    RawClient in_progress(listener.port);
    half.send("GET /never-finished HTTP/1.1\r\nHo");
    after_answer.send(get("/one"));
    ASSERT_EQ(after_answer.answers(1).size(), 1u);
    in_progress.send(get("/slow"));
    ASSERT_TRUE(eventually([&] { return listener.routes->slow_entered.load() == 1; }));
    ASSERT_TRUE(idle.connected());

    listener.stop.cancel();
    EXPECT_TRUE(idle.ended());
    EXPECT_EQ(idle.unread(), "");
    EXPECT_TRUE(half.ended());
    EXPECT_EQ(half.unread(), "");
    EXPECT_TRUE(after_answer.ended());
    EXPECT_EQ(after_answer.unread(), "");
    // The listener waits for the request it is serving, which is answered and closes its connection.
    EXPECT_FALSE(listener.served.is_finished());
    listener.routes->slow_gate.notify_one();
    const auto answers = in_progress.answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(body_of(answers[0]), "/slow");
    EXPECT_NE(answers[0].find("Connection: close"), std::string::npos);
    EXPECT_TRUE(in_progress.ended());
    auto result = listener.join();
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result.value().ok());
}

// The bytes a WebSocket client receives on `path` after the upgrade, until the server let go.
std::string websocket_bytes(std::uint16_t port, const std::string& path) {
    RawClient client(port);
    EXPECT_TRUE(client.connected());
    client.send(get(path, "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
    EXPECT_TRUE(client.ended()) << path;
    const std::string& all = client.unread();
    EXPECT_TRUE(all.starts_with("HTTP/1.1 101")) << all.substr(0, 40);
    const auto head_end = all.find("\r\n\r\n");
    return head_end == std::string::npos ? std::string() : all.substr(head_end + 4);
}

// The messages of a server's frame stream (unmasked), reassembled from their fragments.
std::vector<std::string> messages_of(std::string_view bytes) {
    std::vector<std::string> messages;
    std::string message;
    while (bytes.size() >= 2) {
        const auto byte = [&bytes](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
        const bool fin = (byte(0) & 0x80) != 0;
        std::uint64_t length = byte(1) & 0x7F;
        std::size_t at = 2;
        const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (extended > 0) {
            length = 0;
            for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | byte(at++);
        }
        if (bytes.size() < at + length) break;
        message.append(bytes.substr(at, length));
        bytes.remove_prefix(at + length);
        if (fin) messages.push_back(std::exchange(message, {}));
    }
    EXPECT_TRUE(bytes.empty()) << bytes.size() << " bytes left over";
    return messages;
}

// Texts written as one batch reach the client as the same bytes as texts written one by one:
// short ones, lengths on both sides of each length form, and ones the WebSocket sends in fragments.
TEST(ListenerConnectionTest, TextsWrittenInOneBatchArriveAsTheSameFramesAsTextsWrittenOneByOne) {
    EchoListener listener;
    struct Row {
        const char* name;
        std::vector<std::string> texts;
    };
    const Row rows[] = {
        {"one text", {"only"}},
        {"short texts and an empty one", {"a", "", "bc", "{\"jsonrpc\":\"2.0\"}"}},
        {"around the 16-bit length", {std::string(125, 'a'), std::string(126, 'b'), std::string(127, 'c'), "d"}},
        {"around the write buffer", {std::string(4096, 'e'), std::string(4097, 'f'), "g", std::string(4095, 'h'), "i"}},
        {"a long text between short ones", {"x", std::string(70000, 'y'), "z", std::string(65536, 'w'), "v"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        listener.text_routes->texts = row.texts;
        const std::string one_by_one = websocket_bytes(listener.port, "/single");
        const std::string batched = websocket_bytes(listener.port, "/batch");
        EXPECT_EQ(messages_of(one_by_one), row.texts);
        EXPECT_EQ(batched.size(), one_by_one.size());
        EXPECT_TRUE(batched == one_by_one) << "the batch's bytes differ";
    }
}

// What Beast's serializer writes for the answer, head and body.
std::string beast_text(const HttpResponse& response, unsigned version, bool keep_alive, bool head) {
    auto message = detail::to_response(response, version, keep_alive, head);
    std::ostringstream out;
    out << message;
    return out.str();
}

TEST(ListenerAnswerHeadTest, APlainHeadIsWhatBeastWritesAndEveryOtherAnswerIsLeftToBeast) {
    HttpResponse json;
    json.headers.add("content-type", "application/json");
    json.headers.add("Cache-Control", "no-store");
    json.body = R"({"jsonrpc":"2.0","id":1,"result":"OK"})";
    HttpResponse empty = HttpResponse::bare(404);
    HttpResponse repeated = HttpResponse::text(503, "later");
    repeated.headers.add("retry-after", "5");
    repeated.headers.add("x-note", "a");
    repeated.headers.add("X-Note", "b, c");
    HttpResponse inner_space = HttpResponse::text(201, std::string(70000, 'x'));
    inner_space.headers.add("x-list", "a , b");
    for (const HttpResponse* plain : {&json, &empty, &repeated, &inner_space}) {
        for (bool keep : {true, false}) {
            SCOPED_TRACE(std::to_string(plain->status) + (keep ? " kept" : " closed"));
            const auto head = detail::plain_head(*plain, 11, keep, false);
            ASSERT_TRUE(head.has_value());
            EXPECT_EQ(*head + plain->body, beast_text(*plain, 11, keep, false));
        }
    }

    const auto with_header = [](unsigned status, std::string name, std::string value) {
        HttpResponse response = HttpResponse::text(status, "body");
        response.headers.add(std::move(name), std::move(value));
        return response;
    };
    struct Left {
        const char* why;
        HttpResponse response;
        unsigned version;
        bool head;
    };
    const Left left[] = {
        {"HTTP/1.0", json, 10, false},
        {"a HEAD request", json, 11, true},
        {"no content", HttpResponse::bare(204), 11, false},
        {"not modified", HttpResponse::bare(304), 11, false},
        {"informational", HttpResponse::bare(101), 11, false},
        {"an unknown status", HttpResponse::bare(299), 11, false},
        {"its own length", with_header(200, "Content-Length", "4"), 11, false},
        {"its own coding", with_header(200, "transfer-encoding", "chunked"), 11, false},
        {"its own connection", with_header(200, "CONNECTION", "upgrade"), 11, false},
        {"a value with a space before", with_header(200, "x-a", " v"), 11, false},
        {"a value with a tab after", with_header(200, "x-a", "v\t"), 11, false},
    };
    for (const auto& [why, response, version, head] : left) {
        SCOPED_TRACE(why);
        EXPECT_FALSE(detail::plain_head(response, version, true, head).has_value());
    }
}

}  // namespace
}  // namespace quorvale::agent::listener
