// The agent's listener probed as a careless or hostile client would: an access key of blanks, a
// dual-stack listener whose IPv4 clients must still count one by one, /jsonrpc sessions that never
// sent the token, repeated Host and Origin lines, a page that rebinds its own name to the server
// to claim it, and control characters sent to end up in agent.log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e::listener {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::gateway::testing::Received;
using agent::gateway::testing::WsTestClient;

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kServerKey = "listener-key-42";

// A request written byte for byte: every header line as given (Host included, so a test may
// repeat or leave it out), the body's length, and a close after the answer.
std::string request_text(const std::string& method, const std::string& target, const HeaderLines& headers,
                         const std::string& body = {}) {
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "Connection: close\r\n\r\n" + body;
    return text;
}

// A WebSocket upgrade of /rpc with the access key and the extra lines.
std::string upgrade_text(const HeaderLines& headers) {
    std::string text = "GET /rpc HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    text += "Authorization: Bearer " + std::string(kServerKey) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    return text;
}

// Sends `request` from the local address `source` to `target`:`port` over a plain socket and reads
// the answer: its head, then the body its length announces (or everything up to the close), each
// send and read within `wait` seconds.
RawReply exchange(const std::string& source, const std::string& target, std::uint16_t port, const std::string& request,
                  int wait = 5) {
    RawReply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return reply;
    const timeval limit{.tv_sec = wait, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, target.c_str(), &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return reply;
    }
    std::string_view rest = request;
    while (!rest.empty()) {
        const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    reply = read_raw_reply(fd);
    ::close(fd);
    return reply;
}

// An IPv4 address of this machine that is not loopback, if it has one.
std::optional<std::string> outside_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

std::string this_host_name() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// An agent started with --server on `bind`, its port read from the listening line.
struct RawServer : ServerProcess {
    RawServer(const AgentDirs& dirs, const std::string& bind, const std::map<std::string, std::string>& extra = {})
        : ServerProcess(dirs, extra, bind) {}

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    RawReply send(const std::string& request, const std::string& source = "127.0.0.1",
                  const std::string& target = "127.0.0.1", int wait = 5) const {
        return exchange(source, target, port, request, wait);
    }
    RawReply get(const std::string& target, const HeaderLines& extra = {}, int wait = 5) const {
        HeaderLines headers{{"Host", host()}};
        headers.insert(headers.end(), extra.begin(), extra.end());
        return send(request_text("GET", target, headers), "127.0.0.1", "127.0.0.1", wait);
    }
    // The setup routes answer once the engine is linked; the client gives up sooner, so it asks again.
    RawReply wait_for_setup_status() const {
        RawReply status;
        eventually([&] { return (status = get("/api/v1/setup/status")).status == 200u; });
        return status;
    }
};

// ---- The access key ----

TEST(ListenerHardening, AKeyOfBlanksIsNoKeyInStateAndIsRefusedByTheSettings) {
    AgentDirs dirs;
    const fs::path state_file = dirs.agent_dir() / "agent-state.json";
    {
        // A first start writes the state file; the key is then blanked in it, as an older release
        // or a hand edit could leave it.
        RawServer first(dirs, "127.0.0.1:0");
        ASSERT_NE(first.port, 0) << first.process->stderr_text();
        ASSERT_EQ(first.wait_for_setup_status().status, 200u) << first.process->stderr_text();
    }
    json::value state = json::parse(read_file(state_file.string()));
    state.as_object()["gatewayUserToken"] = "   ";
    std::ofstream(state_file, std::ios::trunc) << json::serialize(state);

    {
        RawServer agent(dirs, "127.0.0.1:0");
        ASSERT_NE(agent.port, 0) << agent.process->stderr_text();
        EXPECT_EQ(agent.wait_for_setup_status().body, R"({"setupRequired":true,"minLength":8})");
        EXPECT_EQ(agent.get("/api/web/logs/export?token=%20%20%20").status, 401u) << "the blanks open nothing";
        const RawReply blank = agent.send(request_text(
            "POST", "/api/v1/setup", {{"Host", agent.host()}, {"Content-Type", "application/json"}}, R"({"token":"   "})"));
        EXPECT_EQ(blank.status, 400u);
        EXPECT_EQ(blank.body, R"({"error":"access key must not contain spaces or non-ASCII characters"})");
        const RawReply done =
            agent.send(request_text("POST", "/api/v1/setup", {{"Host", agent.host()}, {"Content-Type", "application/json"}},
                                    R"({"token":")" + std::string(kServerKey) + R"("})"));
        EXPECT_EQ(done.status, 200u) << done.body;
        EXPECT_EQ(agent.get("/api/web/logs/export?token=" + std::string(kServerKey), {}, 30).status, 200u);
    }

    // The desktop's settings call refuses a key of blanks, in the tray as in server mode.
    auto tray = dirs.start();
    auto client = dirs.client_after_hello();
    ASSERT_NE(client, nullptr) << dirs.log();
    for (const std::string blank : {"   ", "\t\r\n", "\u3000"}) {
        const json::value refused = client->call(5, "agent.gateway.patch", json::object{{"userToken", blank}});
        ASSERT_TRUE(refused.as_object().contains("error")) << json::serialize(refused);
        EXPECT_EQ(refused.at("error").at("data").at("code"), "invalidArgument") << json::serialize(refused);
        EXPECT_EQ(refused.at("error").at("data").at("field"), "userToken") << json::serialize(refused);
    }
    const json::value revealed = client->call(6, "agent.gateway.revealToken");
    EXPECT_EQ(revealed.at("result").at("userToken"), json::value(kServerKey)) << "the stored key is untouched";
    client.reset();
    tray->signal(SIGTERM);
    EXPECT_EQ(tray->wait_exit(kStartLimit), 0) << dirs.log();
}

// ---- The failure limiter on a dual-stack listener ----

TEST(ListenerHardening, IPv4ClientsOfADualStackListenerCountOneByOneAndLoopbackIsNeverLocked) {
    AgentDirs dirs;
    RawServer agent(dirs, "[::]:0", {{"QUORVALE_TOKEN", std::string(kServerKey)}});
    ASSERT_NE(agent.port, 0) << agent.process->stderr_text();
    ASSERT_EQ(agent.wait_for_setup_status().status, 200u);
    const auto logs_as = [&](const std::string& source, std::string_view key) {
        const std::string request = request_text(
            "GET", "/api/web/logs/export", {{"Host", agent.host()}, {"Authorization", "Bearer " + std::string(key)}});
        // The export gathers the logs: on a loaded machine that can take the sanitized build seconds.
        return agent.send(request, source, source.starts_with("127.") ? "127.0.0.1" : source, 30).status;
    };

    // 127.0.0.2 reaches the [::] listener as ::ffff:127.0.0.2: loopback all the same.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(logs_as("127.0.0.2", "wrong-key-1"), 401u) << "attempt " << i;
    EXPECT_EQ(logs_as("127.0.0.2", kServerKey), 200u);

    // A client from outside is locked out after ten refusals; another IPv4 client is not.
    const auto outside = outside_address();
    if (!outside) return;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(logs_as(*outside, "wrong-key-1"), 401u) << "attempt " << i;
    EXPECT_EQ(logs_as(*outside, kServerKey), 429u) << "locked out even with the right key";
    EXPECT_EQ(logs_as("127.0.0.3", kServerKey), 200u) << "one client's lockout is not every IPv4 client's";
}

// ---- /jsonrpc notifications ----

std::string token_param() { return "token:" + std::string(kServerKey); }

// Reads until the reply with `id`; the notifications read on the way, by method and GID.
std::vector<std::string> notifications_until_reply(WsTestClient& client, std::int64_t id) {
    std::vector<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const json::value message = client.read_json();
        if (!message.is_object()) break;
        if (message.as_object().contains("id") && message.at("id") == json::value(id)) break;
        seen.push_back(json::serialize(message));
    }
    return seen;
}

// Reads until a notification with `method` for `gid` arrives; false when none comes.
bool wait_for_notification(WsTestClient& client, std::string_view method, const std::string& gid) {
    const std::string wanted = R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":[{"gid":")" + gid + R"("}]})";
    for (int i = 0; i < 1000; ++i) {
        const Received message = client.read();
        if (message.kind != Received::Kind::text) return false;
        if (message.text == wanted) return true;
    }
    return false;
}

TEST(ListenerHardening, OnlyJsonRpcSessionsThatSentTheTokenHearOfDownloads) {
    JsonRpcAgent run(std::string{kServerKey});
    ASSERT_TRUE(run.ready) << run.dirs.log();
    WsTestClient owner(run.port, {}, "/jsonrpc");
    WsTestClient stranger(run.port, {}, "/jsonrpc");
    ASSERT_TRUE(owner.upgraded() && stranger.upgraded());
    // The stranger calls what needs no token, and once with a wrong one.
    stranger.send(R"({"id":1,"method":"aria2.getVersion","params":["token:guess-1"]})");
    EXPECT_EQ(json::serialize(stranger.read_json()), R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"Unauthorized"}})");

    owner.send(R"({"id":1,"method":"aria2.addUri","params":[")" + token_param() +
               R"(",["https://files.example/private-report.bin"]]})");
    const json::value added = owner.read_json();
    ASSERT_TRUE(added.as_object().contains("result")) << json::serialize(added);
    const std::string gid(added.at("result").as_string());
    ASSERT_TRUE(wait_for_notification(owner, "aria2.onDownloadStart", gid)) << run.dirs.log();

    // The event reached every session's queue before the owner saw it; the stranger's later reply
    // comes after it, and nothing came before.
    stranger.send(R"({"id":2,"method":"system.listMethods"})");
    EXPECT_EQ(notifications_until_reply(stranger, 2), std::vector<std::string>{});

    // Once the stranger sends the token it is told like any client.
    stranger.send(R"({"id":3,"method":"aria2.tellActive","params":[")" + token_param() + R"("]})");
    (void)notifications_until_reply(stranger, 3);
    owner.send(R"({"id":4,"method":"aria2.pause","params":[")" + token_param() + R"(",")" + gid + R"("]})");
    EXPECT_TRUE(wait_for_notification(stranger, "aria2.onDownloadPause", gid)) << run.dirs.log();
}

// ---- Host and Origin ----

TEST(ListenerHardening, ARepeatedHostOrOriginIsRefusedWhateverItsFirstValueSays) {
    AgentDirs dirs;
    {
        auto tray = dirs.start();
        const std::uint16_t port = dirs.wait_for_port();
        ASSERT_NE(port, 0) << dirs.log();
        const std::string host = "127.0.0.1:" + std::to_string(port);
        ASSERT_EQ(exchange("127.0.0.1", "127.0.0.1", port, request_text("GET", "/ping", {{"Host", host}})).status, 200u);
        const RawReply two_hosts =
            exchange("127.0.0.1", "127.0.0.1", port, request_text("GET", "/ping", {{"Host", host}, {"Host", "evil.example"}}));
        EXPECT_EQ(two_hosts.status, 403u);
        EXPECT_EQ(two_hosts.body, "Forbidden host");
        const RawReply two_origins = exchange(
            "127.0.0.1", "127.0.0.1", port,
            request_text("GET", "/ping", {{"Host", host}, {"Origin", "http://" + host}, {"Origin", "http://evil.example"}}));
        EXPECT_EQ(two_origins.status, 403u);
        EXPECT_EQ(two_origins.body, "Forbidden origin");
        tray->signal(SIGTERM);
        EXPECT_EQ(tray->wait_exit(kStartLimit), 0) << dirs.log();
    }

    RawServer agent(dirs, "127.0.0.1:0", {{"QUORVALE_TOKEN", std::string(kServerKey)}});
    ASSERT_NE(agent.port, 0) << agent.process->stderr_text();
    ASSERT_EQ(agent.wait_for_setup_status().status, 200u);
    const std::string own = "http://" + agent.host();
    EXPECT_EQ(agent.send(upgrade_text({{"Host", agent.host()}, {"Origin", own}})).status, 101u);
    const struct {
        const char* name;
        HeaderLines headers;
    } refused[] = {
        {"a second origin", {{"Host", agent.host()}, {"Origin", own}, {"Origin", "http://evil.example"}}},
        {"the same origin twice", {{"Host", agent.host()}, {"Origin", own}, {"Origin", own}}},
        {"a second host", {{"Host", agent.host()}, {"Host", "evil.example"}}},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(agent.send(upgrade_text(row.headers)).status, 403u);
        const HeaderLines after_own_host(row.headers.begin() + 1, row.headers.end());
        EXPECT_EQ(agent.get("/api/web/logs/export?token=" + std::string(kServerKey), after_own_host).status, 403u);
    }
}

// A page on rebound.example whose name was pointed at the server reaches it as its own origin:
// the server answers no name it does not know, and setup takes nothing a page could send alone.
TEST(ListenerHardening, AFreshServerCannotBeClaimedFromAWebPage) {
    AgentDirs dirs;
    RawServer agent(dirs, "127.0.0.1:0", {{"QUORVALE_ALLOWED_HOSTS", " downloads.example , NAS.lan ,,"}});
    ASSERT_NE(agent.port, 0) << agent.process->stderr_text();
    ASSERT_EQ(agent.wait_for_setup_status().body, R"({"setupRequired":true,"minLength":8})");
    const std::string port = std::to_string(agent.port);
    const std::string key_body = R"({"token":"page-chosen-key-1"})";

    // Names nobody outside controls, and the operator's names, are answered.
    const std::string machine = this_host_name();
    for (const std::string& host : std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "[::ffff:127.0.0.1]:" + port, machine,
                                   machine + ".local:" + port, "downloads.example", "nas.lan:" + port}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(agent.send(request_text("GET", "/api/v1/setup/status", {{"Host", host}})).status, 200u);
    }

    // Any other name is refused on every path, before any route.
    const std::string rebound = "rebound.example:" + port;
    for (const std::string target : {"/", "/api/v1/setup/status", "/api/v1/tasks", "/demo/file", "/jsonrpc"}) {
        SCOPED_TRACE(target);
        const RawReply refused = agent.send(request_text("GET", target, {{"Host", rebound}}));
        EXPECT_EQ(refused.status, 403u);
        EXPECT_EQ(refused.body, "Forbidden host");
    }
    EXPECT_EQ(agent.send(request_text("GET", "/", {})).status, 403u) << "no Host names nothing";
    EXPECT_EQ(agent.send(upgrade_text({{"Host", rebound}})).status, 403u);
    const RawReply claimed = agent.send(request_text(
        "POST", "/api/v1/setup", {{"Host", rebound}, {"Origin", "http://" + rebound}, {"Content-Type", "application/json"}},
        key_body));
    EXPECT_EQ(claimed.status, 403u);

    // On a name it answers, setup takes no body a page could send without asking first, and no
    // other origin's.
    const HeaderLines own_host{{"Host", agent.host()}};
    const struct {
        const char* name;
        HeaderLines headers;
        unsigned status;
    } refusals[] = {
        {"plain text", {{"Content-Type", "text/plain"}}, 415},
        {"a form", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
        {"no type", {}, 415},
        {"another origin", {{"Content-Type", "application/json"}, {"Origin", "http://rebound.example:" + port}}, 403},
        {"an opaque origin", {{"Content-Type", "application/json"}, {"Origin", "null"}}, 403},
    };
    for (const auto& row : refusals) {
        SCOPED_TRACE(row.name);
        HeaderLines headers = own_host;
        headers.insert(headers.end(), row.headers.begin(), row.headers.end());
        EXPECT_EQ(agent.send(request_text("POST", "/api/v1/setup", headers, key_body)).status, row.status);
    }
    EXPECT_EQ(agent.get("/api/v1/setup/status").body, R"({"setupRequired":true,"minLength":8})") << "nobody claimed it";

    const RawReply owned = agent.send(request_text(
        "POST", "/api/v1/setup",
        {{"Host", agent.host()}, {"Origin", "http://" + agent.host()}, {"Content-Type", "application/json; charset=utf-8"}},
        R"({"token":")" + std::string(kServerKey) + R"("})"));
    EXPECT_EQ(owned.status, 200u) << owned.body;
    EXPECT_EQ(agent.get("/api/v1/setup/status").body, R"({"setupRequired":false,"minLength":8})");
}

// ---- The log ----

TEST(ListenerHardening, ControlCharactersSentByAClientReachTheLogEscaped) {
    AgentDirs dirs;
    auto agent = dirs.start();
    auto client = dirs.client_after_hello();
    ASSERT_NE(client, nullptr) << dirs.log();
    // A carriage return and a forged line, a screen-clearing escape, DEL and text that must stay.
    const std::string value = "bogus\r2099-01-01T00:00:00.000Z INFO forged\n\x1b[2J\x1b]0;owned\x07\x7f Grüße 下载";
    const json::value refused = client->call(5, "agent.sound.preview", json::object{{"value", value}});
    ASSERT_TRUE(refused.as_object().contains("error")) << json::serialize(refused);
    const std::string written =
        R"(sound preview failed value=bogus\r2099-01-01T00:00:00.000Z INFO forged\n\u001b[2J\u001b]0;owned\u0007\u007f Grüße 下载 error=)";
    ASSERT_TRUE(wait_for_file_text(dirs.log_path().string(), written)) << dirs.log();
    const std::string log = dirs.log();
    for (const char raw : {'\r', '\x1b', '\x7f', '\x07'}) {
        EXPECT_EQ(log.find(raw), std::string::npos) << "raw byte " << static_cast<int>(raw) << " in agent.log";
    }
    client.reset();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(kStartLimit), 0) << dirs.log();
}

}  // namespace
}  // namespace quorvale::e2e::listener
