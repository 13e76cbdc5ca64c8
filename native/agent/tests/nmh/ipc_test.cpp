// ipc_test.cpp: the bridge socket through a plain blocking client: exact reply bytes, frame
// limits, a parse error followed by a ping, file modes, a second listener and a stale socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "../support/fake_engine.hpp"
#include "../test_runtime.hpp"
#include "nmh/ipc.hpp"

namespace quorvale::agent::nmh {
namespace {

using agent::testing::eventually;

// A connected blocking client; every read gives up after a few seconds so no test can hang.
class FrameClient {
public:
    // Makes no assertion of its own: a failed connect is only recorded in connected_, so that
    // tests which expect a refusal can use the client too.
    explicit FrameClient(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The ten seconds apply to each recv. An expired wait returns -1, which read_exact treats
        // as the end and which closed_without_reply does not mistake for a close, since a close
        // returns 0.
        timeval limit{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and the copy stops one byte short of the array, so sun_path ends
        // in a zero byte even where a long path is cut.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~FrameClient() { ::close(fd_); }
    bool connected() const { return connected_; }

    // A stream socket may take only part of the bytes, so the loop drops what went out and sends
    // the rest. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
    // that would end the test program. Errors end the sending quietly; the next read shows what
    // became of the connection.
    void send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }
    // The header is the four bytes of the length in the machine's own byte order. It can be sent
    // without a body, which is how the limits test announces lengths that must be refused.
    void send_length(std::uint32_t length) { send_raw(std::string_view(reinterpret_cast<const char*>(&length), 4)); }
    // Header and body go out in separate sends, so the service may receive them in pieces.
    void send_frame(std::string_view body) {
        send_length(static_cast<std::uint32_t>(body.size()));
        send_raw(body);
    }
    // The body of the next reply frame; absent when the agent closed the connection instead.
    std::optional<std::string> read_frame() {
        std::uint32_t length = 0;
        // A close, a timeout and a header cut short all come back as nullopt; the caller cannot
        // tell them apart.
        if (!read_exact(reinterpret_cast<char*>(&length), 4)) return std::nullopt;
        std::string body(length, '\0');
        if (!read_exact(body.data(), length)) return std::nullopt;
        return body;
    }
    // True when the agent closed the connection without writing anything more.
    bool closed_without_reply() {
        char byte = 0;
        // Just an orderly end of the stream gives 0. A reply byte gives 1, and a timeout or a
        // reset gives -1, so each of those fails the check.
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

private:
    // One recv may return fewer bytes than asked, so this keeps on until size is used up. A size
    // of 0 succeeds without touching the socket.
    bool read_exact(char* out, std::size_t size) {
        while (size > 0) {
            const ssize_t got = ::recv(fd_, out, size, 0);
            if (got <= 0) return false;
            out += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

// Builds a ping of exactly `size` bytes by filling the pad field. The fixed text takes 35 bytes in
// front and 2 behind, so 1048576 leaves 1048539 letters of padding. A size below 37 would wrap the
// unsigned subtraction, so callers must ask for at least that.
std::string ping_body(std::size_t size) {
    std::string body = R"({"action":"ping","msg_id":1,"pad":")";
    const std::string end = "\"}";
    body.append(size - body.size() - end.size(), 'x');
    return body + end;
}

// Gives every test its own home folder and socket path, so that tests cannot meet on one socket.
// Services started through start_service are kept here and ended by the destructor, unless the
// test has joined them and taken them out of services_ itself.
class BridgeSocketTest : public ::testing::Test {
protected:
    BridgeSocketTest() {
        // mkdtemp writes the generated name into this buffer, so it has to be a writable array and
        // not a pointer to a literal. The short prefix also leaves room for the rest of the path
        // in sun_path, which holds about a hundred bytes.
        char pattern[] = "/tmp/qnmhXXXXXX";
        home_ = ::mkdtemp(pattern);
        env_.set("HOME", home_.string());
        // HOME must be in env_ before this line, because the path is derived from it and the
        // optional result is dereferenced unchecked.
        socket_path_ = *ipc_socket_path(env_);
    }
    ~BridgeSocketTest() override {
        // Cancel comes before join, since a service that was not told to stop would keep the join
        // waiting. The home folder goes last, when no service uses its socket any more.
        for (auto& service : services_) {
            service.token.cancel();
            (void)service.handle.join_blocking();
        }
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

    // What a test needs to steer one running service: cancel it, see it become ready and collect
    // its result. The join gives a result within a result, the outer one for the task and the
    // inner one for what serve_ipc returned.
    struct Service {
        async::ShutdownToken token;
        ports::NmhReadyReceiver ready;
        async::JoinHandle<Result<void, Error>> handle;
    };

    // The fake engine and a fresh task event service are all that is filled in. Requests sent by
    // these tests must therefore not depend on capture, platform or sniff rules, which are null.
    BridgeContext context() {
        return BridgeContext{.daemon = daemon_,
                             .capture = nullptr,
                             .task_events = task_events::start(runtime_->executor(),
                                                               event_hub::EventHub(event_hub::AgentStateTables{})),
                             .platform = nullptr,
                             .sniff_rules = nullptr};
    }
    // Returns before the service is listening, so callers wait with became_ready before they
    // connect. The reference stays valid when another service is started, because push_back on a
    // deque does not move existing elements.
    Service& start_service() {
        auto [sender, receiver] = ports::nmh_ready_signal();
        async::ShutdownToken token;
        auto handle = async::spawn(runtime_->executor(), serve_ipc(context(), socket_path_, token, std::move(sender)));
        services_.push_back(Service{token, std::move(receiver), std::move(handle)});
        return services_.back();
    }
    // Waits for the ready signal; false when the service ended without it.
    static bool became_ready(Service& service) {
        // Three states: empty while the signal is pending, true once it has come, false once the
        // channel closed without it. If the waiting runs out with no verdict, value_or turns that
        // into false as well.
        std::optional<bool> fired;
        eventually([&] {
            auto received = service.ready.try_receive();
            if (received.ok()) fired = true;
            else if (received.error() == async::ChannelErrc::closed) fired = false;
            return fired.has_value();
        });
        return fired.value_or(false);
    }

    std::filesystem::path home_;
    MapEnvironment env_;
    std::unique_ptr<async::Runtime> runtime_ = agent::testing::make_runtime();
    std::shared_ptr<agent::testing::FakeEngine> daemon_ = std::make_shared<agent::testing::FakeEngine>();
    std::filesystem::path socket_path_;
    // Declared last and so destroyed first, while the runtime and the engine that the services run
    // on still exist.
    std::deque<Service> services_;
};

TEST_F(BridgeSocketTest, PingIsAnsweredWithExactBytes) {
    ASSERT_TRUE(became_ready(start_service()));
    EXPECT_EQ(socket_path_, home_ / ".local/share/quorvale/ipc/quorvale.sock");
    FrameClient client(socket_path_);
    ASSERT_TRUE(client.connected());
    client.send_frame(R"({"action":"ping","msg_id":1})");
    const std::string expected = R"({"success":true,"message":"pong","msg_id":1})";
    auto reply = client.read_frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, expected);
    // Back to back, without waiting: answered in order; a missing msg_id is 0, the largest one echoed.
    client.send_frame(R"({"action":"ping"})");
    // This is 2^64 - 1. It would not survive a detour through a signed 64-bit integer or a double,
    // so the exact echo proves that the id stays unsigned all the way.
    client.send_frame(R"({"action":"ping","msg_id":18446744073709551615})");
    // Action names are matched with their case, so this one is unknown. It still gets an answer
    // with its own msg_id, and the connection goes on.
    client.send_frame(R"({"action":"PING","msg_id":3})");
    // The agent's own hand-over of command-line links is no action of the bridge.
    client.send_frame(R"({"action":"open_urls","msg_id":4,"urls":["https://files.example/a.bin"]})");
    EXPECT_EQ(client.read_frame(), R"({"success":true,"message":"pong","msg_id":0})");
    EXPECT_EQ(client.read_frame(), R"({"success":true,"message":"pong","msg_id":18446744073709551615})");
    EXPECT_EQ(client.read_frame(), R"({"success":false,"message":"unknown action: PING","msg_id":3})");
    EXPECT_EQ(client.read_frame(), R"({"success":false,"message":"unknown action: open_urls","msg_id":4})");
}

TEST_F(BridgeSocketTest, FrameLengthLimits) {
    ASSERT_TRUE(became_ready(start_service()));
    // The values just outside the accepted range, 0 and 1048577. The full 1048576 is sent further
    // down and must be answered.
    for (std::uint32_t bad : {0u, 1024u * 1024u + 1u}) {
        FrameClient client(socket_path_);
        ASSERT_TRUE(client.connected());
        // No body follows, so the service has to decide on the header alone; if it waited for the
        // body, the read below would time out and fail.
        client.send_length(bad);
        EXPECT_TRUE(client.closed_without_reply()) << bad;
    }
    FrameClient client(socket_path_);
    client.send_frame(ping_body(1024 * 1024));
    EXPECT_EQ(client.read_frame(), R"({"success":true,"message":"pong","msg_id":1})");
    // Half a header, then gone: the service keeps serving others.
    {
        // Two of the four header bytes are sent, then the end of the scope closes the socket in
        // the middle of the header.
        FrameClient half(socket_path_);
        half.send_raw(std::string_view("\x05\x00", 2));
    }
    FrameClient after(socket_path_);
    after.send_frame(R"({"action":"ping","msg_id":2})");
    EXPECT_EQ(after.read_frame(), R"({"success":true,"message":"pong","msg_id":2})");
}

TEST_F(BridgeSocketTest, UnreadableRequestsAreAnsweredAndTheConnectionStays) {
    ASSERT_TRUE(became_ready(start_service()));
    FrameClient client(socket_path_);
    // Only the start of each message is fixed here; the position at the end is checked separately
    // for all rows.
    const struct {
        const char* body;
        const char* message_start;
    } cases[] = {
        {"{\"action\":", "EOF while parsing a value"},
        {"42", "invalid type: integer `42`, expected struct PipeMessage"},
        {R"({"msg_id":1})", "missing field `action`"},
        {R"({"action":"ping","action":"ping"})", "duplicate field `action`"},
        {R"({"action":"ping","msg_id":-1})", "invalid value"},
        {R"({"action":"ping"} x)", "trailing characters"},
    };
    // All rows share one connection. An answer to one bad body must leave the stream at the start
    // of the next frame, or the following rows would read nonsense.
    for (const auto& c : cases) {
        client.send_frame(c.body);
        auto reply = client.read_frame();
        ASSERT_TRUE(reply) << c.body;
        auto parsed = boost::json::parse(*reply).as_object();
        EXPECT_EQ(parsed.at("success"), false) << c.body;
        // A request that could not be read has no id to echo, so the reply carries 0, also in the
        // row where the text held an id of -1.
        EXPECT_EQ(parsed.at("msg_id"), 0) << c.body;
        const std::string message(parsed.at("message").as_string());
        EXPECT_TRUE(message.starts_with(c.message_start)) << message;
        EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
    }
    client.send_frame(R"({"action":"ping","msg_id":9})");
    EXPECT_EQ(client.read_frame(), R"({"success":true,"message":"pong","msg_id":9})");
}

TEST_F(BridgeSocketTest, FolderAndSocketModes) {
    // The folder is made beforehand with the wider mode 0755, so the test shows that the service
    // tightens an existing folder and does not merely create a new one with the right mode.
    const auto folder = socket_path_.parent_path();
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(became_ready(start_service()));
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so
    // the comparison is exact: one extra bit fails it.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(socket_path_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(BridgeSocketTest, SecondListenerIsRefusedAndTheFirstKeepsServing) {
    ASSERT_TRUE(became_ready(start_service()));
    // This reference points at the last element of services_ and must not be used after the
    // pop_back below.
    auto& second = start_service();
    EXPECT_FALSE(became_ready(second));
    auto outcome = second.handle.join_blocking();
    // The task itself ran to its end, so the join succeeds; the refusal is in the inner result.
    ASSERT_TRUE(outcome.ok());
    ASSERT_FALSE(outcome.value().ok());
    EXPECT_EQ(outcome.value().error().display(), "native messaging socket is already active");
    services_.pop_back();  // joined already
    FrameClient client(socket_path_);
    client.send_frame(R"({"action":"ping","msg_id":4})");
    EXPECT_EQ(client.read_frame(), R"({"success":true,"message":"pong","msg_id":4})");
}

TEST_F(BridgeSocketTest, StaleSocketAndPlainFileAreReplacedAndShutdownRemovesTheSocket) {
    std::filesystem::create_directories(socket_path_.parent_path());
    // Both rounds use the same path, so the second depends on the first having removed its socket
    // at shutdown.
    for (bool plain_file : {false, true}) {
        if (plain_file) {
            // The temporary stream is closed at the end of the statement, so the file is complete
            // before the service starts.
            std::ofstream(socket_path_) << "left over";
        } else {
            // A socket bound and closed without removal, as a killed agent leaves it.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket_path_.c_str(), sizeof(address.sun_path) - 1);
            // bind creates the socket file and close does not remove it. Since nobody listens, a
            // connect to it is refused, which sets it apart from the socket of a live service.
            ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
            ::close(fd);
        }
        auto& service = start_service();
        ASSERT_TRUE(became_ready(service)) << plain_file;
        FrameClient client(socket_path_);
        client.send_frame(R"({"action":"ping","msg_id":5})");
        EXPECT_EQ(client.read_frame(), R"({"success":true,"message":"pong","msg_id":5})");
        service.token.cancel();
        // An ordered shutdown counts as success, so both the join and the inner result have to be
        // ok.
        auto outcome = service.handle.join_blocking();
        ASSERT_TRUE(outcome.ok());
        EXPECT_TRUE(outcome.value().ok());
        EXPECT_FALSE(std::filesystem::exists(socket_path_));
        // The service is joined already; it is dropped so that the destructor does not join it a
        // second time.
        services_.clear();
    }
}

TEST_F(BridgeSocketTest, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
    ASSERT_TRUE(became_ready(start_service()));
    // The peer credentials are those of the connecting process, so connect from a child with another uid.
    const pid_t child = ::fork();
    // The child leaves through _exit on each path, so it never returns into the test framework or
    // the fixture's destructor, which would remove the folder under the parent. Its codes are 0
    // for closed unanswered, 1 for answered, 2 for a failed change of user and 3 for no
    // connection.
    if (child == 0) {
        // The group has to change first: once the uid is no longer root, the process may not
        // change its gid.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        FrameClient client(socket_path_);
        if (!client.connected()) ::_exit(3);
        client.send_frame(R"({"action":"ping","msg_id":6})");
        ::_exit(client.read_frame() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 3: the folder's mode already kept the other user out; 0: connected and closed unanswered.
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << WEXITSTATUS(status);
    FrameClient client(socket_path_);
    client.send_frame(R"({"action":"ping","msg_id":7})");
    EXPECT_EQ(client.read_frame(), R"({"success":true,"message":"pong","msg_id":7})");
}

}  // namespace
}  // namespace quorvale::agent::nmh
