// Two agents on this machine pair as two users would, through /rpc: one shows a code, the other
// types it, both see the same confirmation code; then one sends a download to the other, takes
// control of it and removes it. And the management routes of the device link, with and without
// the token, on a running link and on one that could not start.
#include <gtest/gtest.h>

#include <sodium.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/error_code.hpp>

#include "agent_dirs.hpp"
#include "link/crypto/sealed_crypto.hpp"
#include "support/scripted_http_server.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace lcrypto = quorvale::link::crypto;
using agent::gateway::testing::Headers;
using agent::gateway::testing::HttpReply;
using agent::gateway::testing::WsTestClient;

constexpr const char* kLinkMethodsKey = "link-methods-key-1234";

const json::value* link_methods_find(const json::value& value, std::string_view key) {
    if (value.is_object()) {
        for (const auto& member : value.as_object()) {
            if (member.key() == key) return &member.value();
            if (const auto* found = link_methods_find(member.value(), key)) return found;
        }
    } else if (value.is_array()) {
        for (const auto& element : value.as_array()) {
            if (const auto* found = link_methods_find(element, key)) return found;
        }
    }
    return nullptr;
}

json::value link_methods_parse(const std::string& text) {
    boost::system::error_code ec;
    json::value parsed = json::parse(text, ec);
    return ec ? json::value() : parsed;
}

// The listener answers before the management routes are in place; until then they are unknown.
void link_methods_wait_served(const ServerProcess& process) {
    eventually([&] {
        return process.call("GET", "/api/v1/link/discovered", {{"x-quorvale-token", kLinkMethodsKey}}).status != 404;
    });
}

// One server agent with its own engine and folders; the link advertises its loopback address and
// multicast is off, so two of them find each other only through the addresses typed in.
struct LinkMethodsAgent {
    AgentDirs dirs;
    std::unique_ptr<ServerProcess> process;
    std::unique_ptr<WsTestClient> client;
    std::string fingerprint;
    std::int64_t next_id = 10;

    std::map<std::string, std::string> extra_env;

    explicit LinkMethodsAgent(std::map<std::string, std::string> extra = {}) {
        extra.emplace("QUORVALE_TOKEN", kLinkMethodsKey);
        extra.emplace("QUORVALE_LINK_ADVERTISE_ADDR", "127.0.0.1");
        extra.emplace("QUORVALE_MDNS", "0");
        extra_env = std::move(extra);
        start();
    }

    // Stops the agent in order and starts it again on the same folders.
    void restart() {
        client.reset();
        process->process->signal(SIGTERM);
        process->process->wait_exit(kStartLimit);
        process.reset();
        fingerprint.clear();
        start();
    }

    void start() {
        process = std::make_unique<ServerProcess>(dirs, extra_env);
        eventually([&] {
            return process->process->wait_for_stderr("device link ready", std::chrono::milliseconds(100)) ||
                   process->process->wait_for_stderr("device link could not start", std::chrono::milliseconds(100));
        });
        static const std::regex ready(R"(device link ready.*fingerprint=([0-9a-f]{64}))");
        std::smatch found;
        const std::string log = process->process->stderr_text();
        if (std::regex_search(log, found, ready)) fingerprint = found[1];
        if (process->port == 0) return;
        link_methods_wait_served(*process);
        client = std::make_unique<WsTestClient>(process->port, bearer(kLinkMethodsKey));
        if (!client->upgraded()) return;
        client->read_step = std::chrono::seconds(90);
        client->hello();
    }

    std::uint16_t port() const { return process->port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

    json::value call(std::string_view method, json::value params = nullptr) { return client->call(++next_id, method, std::move(params)); }

    HttpReply route(const std::string& method, const std::string& target, const std::string& body = {},
                    const std::string& token = kLinkMethodsKey) const {
        Headers headers;
        if (!token.empty()) headers.emplace_back("x-quorvale-token", token);
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        return process->call(method, target, headers, body);
    }

    json::array stored_peers() const {
        const json::value state = link_methods_parse(read_file((dirs.agent_dir() / "agent-state.json").string()));
        const json::value* peers = state.is_object() ? state.as_object().if_contains("linkedDevices") : nullptr;
        return peers != nullptr && peers->is_array() ? peers->as_array() : json::array();
    }

    std::size_t task_count() const {
        const json::value listed = link_methods_parse(route("GET", "/api/v1/tasks").body);
        std::size_t count = 0;
        std::function<void(const json::value&)> walk = [&](const json::value& value) {
            if (value.is_object()) {
                if (value.as_object().contains("taskId") && value.as_object().contains("url")) ++count;
                for (const auto& member : value.as_object()) walk(member.value());
            } else if (value.is_array()) {
                for (const auto& element : value.as_array()) walk(element);
            }
        };
        walk(listed);
        return count;
    }
};

// The error data of a failed reply, or null.
json::value link_methods_error_data(const json::value& reply) {
    if (!reply.is_object()) return nullptr;
    const json::value* error = reply.as_object().if_contains("error");
    if (error == nullptr || !error->is_object()) return nullptr;
    const json::value* data = error->as_object().if_contains("data");
    return data == nullptr ? json::value() : *data;
}

const json::value& link_methods_result(const json::value& reply) {
    static const json::value none;
    if (!reply.is_object()) return none;
    const json::value* result = reply.as_object().if_contains("result");
    return result == nullptr ? none : *result;
}

std::string link_methods_text(const json::value& value, std::string_view key) {
    const json::value* found = value.is_object() ? value.as_object().if_contains(key) : nullptr;
    return found != nullptr && found->is_string() ? std::string(found->as_string()) : std::string();
}

std::size_t link_methods_count_events(const WsTestClient& client, std::string_view kind) {
    std::size_t count = 0;
    for (const auto& message : client.notifications) {
        if (json::serialize(message).find(kind) != std::string::npos) ++count;
    }
    return count;
}

// The pairing request the other agent's clients were told about, from the events read so far.
json::value link_methods_request_event(WsTestClient& client) {
    for (const auto& message : client.notifications) {
        const std::string text = json::serialize(message);
        if (text.find("linkPairingRequestsChanged") == std::string::npos) continue;
        const json::value* sas = link_methods_find(message, "sas");
        if (sas == nullptr) continue;
        const json::value* session = link_methods_find(message, "sessionId");
        const json::value* control = link_methods_find(message, "requestsControl");
        return json::object{{"sas", *sas},
                            {"sessionId", session ? *session : json::value()},
                            {"requestsControl", control ? *control : json::value()}};
    }
    return nullptr;
}

// A sealed POST to `path` of `to` as the device `from_fingerprint` holding `secret_b64` makes it.
struct LinkMethodsSealed {
    Headers headers;
    std::string body;
};

// The sealed request as `from_fingerprint` would make it, stamped `skew` from this clock.
LinkMethodsSealed link_methods_seal(const std::string& responder, const std::string& from_fingerprint, const std::string& secret_b64,
                                    const std::string& path, const std::string& plaintext, const std::string& nonce_text,
                                    std::int64_t skew = 0) {
    lcrypto::Secret32 secret;
    std::size_t length = 0;
    sodium_base642bin(secret.bytes().data(), secret.bytes().size(), secret_b64.data(), secret_b64.size(), nullptr, &length,
                      nullptr, sodium_base64_VARIANT_ORIGINAL);
    const std::int64_t stamp = static_cast<std::int64_t>(std::time(nullptr)) + skew;
    const lcrypto::RequestParts parts{.method = "POST", .path = path, .nonce = nonce_text,
                                      .requester = from_fingerprint, .responder = responder};
    std::array<std::uint8_t, 12> seal_nonce{};
    randombytes_buf(seal_nonce.data(), seal_nonce.size());
    LinkMethodsSealed out;
    out.body = lcrypto::seal_with_nonce(lcrypto::aead_key(secret), lcrypto::request_aad(parts), plaintext, seal_nonce);
    out.headers = {{"X-QuorLink-Device", from_fingerprint},
                   {"X-QuorLink-Ts", std::to_string(stamp)},
                   {"X-QuorLink-Nonce", nonce_text},
                   {"X-QuorLink-Tag", lcrypto::request_tag(secret, parts, stamp, out.body)},
                   {"X-QuorLink-Enc", "v2"},
                   {"Content-Type", "application/octet-stream"}};
    return out;
}

HttpReply link_methods_sealed(const LinkMethodsAgent& to, const std::string& from_fingerprint, const std::string& secret_b64,
                              const std::string& path, const std::string& plaintext) {
    const std::string nonce = "link-methods-" + std::to_string(std::time(nullptr));
    const LinkMethodsSealed sealed = link_methods_seal(to.fingerprint, from_fingerprint, secret_b64, path, plaintext, nonce);
    return to.process->call("POST", path, sealed.headers, sealed.body);
}

TEST(LinkMethods, TwoAgentsPairSendADownloadTakeControlAndUnlink) {
    ASSERT_GE(sodium_init(), 0);
    LinkMethodsAgent desk;    // the initiator: types the code
    LinkMethodsAgent laptop;  // the responder: shows the code
    ASSERT_TRUE(desk.client && desk.client->upgraded()) << desk.process->process->stderr_text();
    ASSERT_TRUE(laptop.client && laptop.client->upgraded()) << laptop.process->process->stderr_text();
    ASSERT_FALSE(desk.fingerprint.empty());
    ASSERT_FALSE(laptop.fingerprint.empty());

    // The laptop shows a code; its reply lists where it can be reached.
    const json::value shown = laptop.call("agent.link.pairingCode", json::object{{"ignored", 1}});
    const json::value& code_reply = link_methods_result(shown);
    ASSERT_TRUE(code_reply.is_object()) << json::serialize(shown);
    std::vector<std::string> keys;
    for (const auto& member : code_reply.as_object()) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "expiresAtUnixMs", "ttlMs", "addresses", "fingerprint", "deviceName"}));
    const std::string code = link_methods_text(code_reply, "code");
    ASSERT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;
    EXPECT_EQ(code_reply.at("ttlMs"), 120000);
    EXPECT_NEAR(static_cast<double>(code_reply.at("expiresAtUnixMs").as_int64()),
                static_cast<double>(std::time(nullptr)) * 1000.0 + 120000.0, 10000.0);
    EXPECT_EQ(code_reply.at("addresses"), (json::array{json::value("http://" + laptop.address())}));
    EXPECT_EQ(link_methods_text(code_reply, "fingerprint"), laptop.fingerprint);

    // The desk types it and asks to control the laptop.
    const json::value begun = desk.call("agent.link.pairBegin",
                                        json::object{{"address", laptop.address()}, {"code", code}, {"requestControl", true}});
    const json::value& start = link_methods_result(begun);
    ASSERT_TRUE(start.is_object()) << json::serialize(begun) << desk.dirs.log();
    EXPECT_EQ(link_methods_text(start, "peerFingerprint"), laptop.fingerprint);
    const std::string sas = link_methods_text(start, "sas");
    ASSERT_TRUE(std::regex_match(sas, std::regex("[0-9]{6}"))) << sas;

    // The laptop's clients are shown the request with the same confirmation code.
    json::value request;
    ASSERT_TRUE(eventually([&] {
        laptop.call("system.ping");
        request = link_methods_request_event(*laptop.client);
        return !request.is_null();
    }, std::chrono::seconds(20)));
    EXPECT_EQ(link_methods_text(request, "sas"), sas);
    EXPECT_EQ(request.at("requestsControl"), true);
    const json::value approved =
        laptop.call("agent.link.approve", json::object{{"sessionId", request.at("sessionId")}, {"accept", true}});
    EXPECT_EQ(link_methods_result(approved), (json::object{{"ok", true}})) << json::serialize(approved);

    const json::value finished =
        desk.call("agent.link.pairFinish", json::object{{"token", link_methods_text(start, "token")}, {"accept", true}});
    const json::value& outcome = link_methods_result(finished);
    ASSERT_EQ(outcome.at("paired"), true) << json::serialize(finished);
    EXPECT_EQ(link_methods_text(outcome.at("device"), "fingerprint"), laptop.fingerprint);

    // Each holds one entry for the other, with the same link secret.
    ASSERT_TRUE(eventually([&] { return desk.stored_peers().size() == 1 && laptop.stored_peers().size() == 1; }));
    const json::array desk_peers = desk.stored_peers();
    const json::array laptop_peers = laptop.stored_peers();
    EXPECT_EQ(link_methods_text(desk_peers[0], "fingerprint"), laptop.fingerprint);
    EXPECT_EQ(link_methods_text(laptop_peers[0], "fingerprint"), desk.fingerprint);
    const std::string secret = link_methods_text(desk_peers[0], "linkSecretB64");
    EXPECT_EQ(secret.size(), 44u);
    EXPECT_EQ(link_methods_text(laptop_peers[0], "linkSecretB64"), secret);

    // The information exchange after pairing stores how the other saves files.
    const std::string laptop_engine = laptop.dirs.engine_data.path().string();
    ASSERT_TRUE(eventually([&] {
        const json::array peers = desk.stored_peers();
        return peers.size() == 1 && link_methods_text(peers[0], "pathStyle") == "posix" &&
               link_methods_text(peers[0], "defaultSaveDir").starts_with(laptop_engine);
    })) << json::serialize(desk.stored_peers()) << " expected under " << laptop_engine;

    // A download sent to the laptop lands in the laptop's engine.
    const json::value sent = desk.call("agent.link.dispatch", json::object{{"fingerprint", laptop.fingerprint},
                                                                          {"url", " https://example.invalid/f.bin "}});
    const std::string task_id = link_methods_text(link_methods_result(sent), "taskId");
    ASSERT_FALSE(task_id.empty()) << json::serialize(sent);
    const json::value task = laptop.call("daemon.task.get", json::object{{"taskId", task_id}});
    EXPECT_NE(json::serialize(task).find("https://example.invalid/f.bin"), std::string::npos) << json::serialize(task);

    // A relative directory is refused before anything reaches the laptop.
    const std::size_t tasks_before = laptop.task_count();
    const json::value relative = desk.call("agent.link.dispatch", json::object{{"fingerprint", laptop.fingerprint},
                                                                              {"url", "https://example.invalid/g.bin"},
                                                                              {"saveDir", "downloads/here"}});
    const json::value refused = link_methods_error_data(relative);
    EXPECT_EQ(link_methods_text(refused, "code"), "invalidArgument") << json::serialize(relative);
    EXPECT_EQ(link_methods_text(refused, "field"), "saveDir");
    EXPECT_EQ(laptop.task_count(), tasks_before);

    // The credential opens the laptop's /rpc; that session gets no credential of its own.
    const json::value credential = desk.call("agent.link.controlCredential", json::object{{"fingerprint", laptop.fingerprint}});
    const std::string token = link_methods_text(link_methods_result(credential), "token");
    ASSERT_FALSE(token.empty()) << json::serialize(credential);
    {
        WsTestClient controller(laptop.port(), bearer(token));
        ASSERT_TRUE(controller.upgraded()) << controller.status();
        controller.hello();
        EXPECT_TRUE(link_methods_result(controller.call(2, "system.snapshot")).is_object());
        const json::value again = controller.call(3, "agent.link.controlCredential", json::object{{"fingerprint", desk.fingerprint}});
        EXPECT_EQ(link_methods_text(link_methods_error_data(again), "code"), "unsupported") << json::serialize(again);
        const json::value asks = controller.call(4, "agent.link.pairBegin",
                                                 json::object{{"address", desk.address()}, {"code", "000000"}, {"requestControl", true}});
        EXPECT_EQ(link_methods_text(link_methods_error_data(asks), "code"), "unsupported") << json::serialize(asks);
        // Nor does it admit devices of its own, which would keep their access after it is removed.
        const std::vector<std::pair<std::string, json::value>> admitting = {
            {"agent.link.pairingCode", nullptr},
            {"agent.link.stopPairing", json::object{}},
            {"agent.link.approve", json::object{{"sessionId", "any"}, {"accept", true}}},
            {"agent.link.approve", json::object{{"sessionId", "any"}, {"accept", false}}},
        };
        std::int64_t id = 10;
        for (const auto& [method, params] : admitting) {
            const json::value refused = controller.call(++id, method, params);
            EXPECT_EQ(link_methods_text(link_methods_error_data(refused), "code"), "unsupported")
                << method << " " << json::serialize(refused);
        }
        EXPECT_TRUE(laptop.call("agent.link.stopPairing", json::object{}).as_object().contains("result"));
        // The support bundle is refused to it over HTTP as over /rpc.
        const HttpReply bundle = laptop.process->call("GET", "/api/web/logs/export", bearer(token));
        EXPECT_EQ(bundle.status, 403u) << bundle.body.substr(0, 200);
        EXPECT_EQ(laptop.process->call("GET", "/api/web/logs/export", bearer(kLinkMethodsKey)).status, 200u);
    }

    // Removed on the desk: the laptop revokes the pairing and refuses the desk from then on.
    EXPECT_EQ(link_methods_result(desk.call("agent.link.remove", json::object{{"fingerprint", laptop.fingerprint}})),
              (json::object{{"ok", true}}));
    EXPECT_TRUE(desk.stored_peers().empty());
    ASSERT_TRUE(eventually([&] {
        const json::array peers = laptop.stored_peers();
        return peers.size() == 1 && peers[0].as_object().contains("revoked") && peers[0].at("revoked") == true;
    })) << json::serialize(laptop.stored_peers());
    const HttpReply late = link_methods_sealed(laptop, desk.fingerprint, secret, "/api/v1/link/info", R"({"v":2,"addrs":[]})");
    EXPECT_EQ(late.status, 401u) << late.body;
    EXPECT_NE(late.body.find(R"("reason":"notPaired")"), std::string::npos) << late.body;
    WsTestClient revoked(laptop.port(), bearer(token));
    EXPECT_FALSE(revoked.upgraded() && revoked.status() == 101) << "the credential still opened /rpc";
}

// The pairing request whose confirmation code is `sas`, from the events `client` read so far.
std::string link_methods_session_of(WsTestClient& client, const std::string& sas) {
    for (const auto& message : client.notifications) {
        if (json::serialize(message).find("linkPairingRequestsChanged") == std::string::npos) continue;
        std::function<std::string(const json::value&)> walk = [&](const json::value& value) -> std::string {
            if (value.is_object()) {
                const auto& object = value.as_object();
                if (link_methods_text(object, "sas") == sas && object.contains("sessionId")) return link_methods_text(object, "sessionId");
                for (const auto& member : object) {
                    if (auto found = walk(member.value()); !found.empty()) return found;
                }
            } else if (value.is_array()) {
                for (const auto& element : value.as_array()) {
                    if (auto found = walk(element); !found.empty()) return found;
                }
            }
            return {};
        };
        if (auto found = walk(message); !found.empty()) return found;
    }
    return {};
}

// A front for an agent's listener, the only address the agent announces (its advertised address)
// and the one the other agent is given: every request passes on to the agent (at the port
// `pass_to` names) and is recorded, and a test may hold the answers of a path back or refuse them.
class LinkMethodsFront {
public:
    LinkMethodsFront() {
        for (const std::string path : {"/ping", "/api/v1/link/pair/hello", "/api/v1/link/pair/reveal",
                                       "/api/v1/link/pair/confirm", "/api/v1/link/info", "/api/v1/link/tasks",
                                       "/api/v1/link/unpair"}) {
            server_.on(path, [this, path](const Request& request, Connection& connection) { pass(path, request, connection); });
        }
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }
    void pass_to(std::uint16_t agent_port) { agent_port_ = agent_port; }
    void delay(const std::string& path, std::chrono::milliseconds time) {
        std::lock_guard lock(mutex_);
        delays_[path] = time;
    }
    void refuse(const std::string& path) {
        std::lock_guard lock(mutex_);
        refused_.push_back(path);
    }
    // The clients that hung up before the agent answered them.
    std::size_t hang_ups() const { return hang_ups_; }
    // The requests for `path` that reached the front, refused ones included.
    std::size_t count(const std::string& path) const {
        std::size_t seen = 0;
        for (const auto& request : server_.requests()) seen += request.target == path ? 1 : 0;
        return seen;
    }

private:
    using Request = quorvale::testing::ScriptedHttpServer::Request;
    using Connection = quorvale::testing::ScriptedHttpServer::Connection;

    void pass(const std::string& path, const Request& request, Connection& connection) {
        std::chrono::milliseconds held{0};
        bool refused = false;
        {
            std::lock_guard lock(mutex_);
            if (auto found = delays_.find(path); found != delays_.end()) held = found->second;
            refused = std::find(refused_.begin(), refused_.end(), path) != refused_.end();
        }
        if (refused) {
            connection.answer(503, R"({"success":false,"message":"held back by the test"})", "Content-Type: application/json\r\n");
            return;
        }
        if (held.count() > 0 && !connection.pause(held)) return;
        // One request per connection to the agent: its answer ends where the agent closes.
        const int fd = connect_loopback(agent_port_, std::chrono::seconds(90));
        std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
        for (const auto& [name, value] : request.header_lines) {
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            if (lower != "connection") out += name + ": " + value + "\r\n";
        }
        out += "Connection: close\r\n\r\n" + request.body;
        std::string answer;
        bool left = false;
        if (fd >= 0 && send_all(fd, out)) {
            char chunk[8192];
            for (;;) {
                pollfd readable{fd, POLLIN, 0};
                if (::poll(&readable, 1, 20) > 0) {
                    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                    if (got <= 0) break;
                    answer.append(chunk, static_cast<std::size_t>(got));
                    continue;
                }
                // A client that hung up while the agent takes its time: the agent sees it go too.
                if (!connection.pause(std::chrono::milliseconds(1))) {
                    left = true;
                    break;
                }
            }
        }
        if (fd >= 0) ::close(fd);
        if (left) ++hang_ups_;
        if (answer.empty() || left) connection.close();
        else connection.send(answer);
    }

    std::atomic<std::uint16_t> agent_port_{0};
    std::atomic<std::size_t> hang_ups_{0};
    mutable std::mutex mutex_;
    std::map<std::string, std::chrono::milliseconds> delays_;
    std::vector<std::string> refused_;
    quorvale::testing::ScriptedHttpServer server_;
};

// The environment of an agent that tells other devices to reach it at `front` alone.
std::map<std::string, std::string> link_methods_behind(const LinkMethodsFront& front) {
    return {{"QUORVALE_LINK_ADVERTISE_ADDR", front.address()}};
}

// A desk and a laptop that tells other devices to reach it at `front` alone.
struct LinkMethodsBehindFront {
    LinkMethodsFront front;
    LinkMethodsAgent desk;
    LinkMethodsAgent laptop{link_methods_behind(front)};

    LinkMethodsBehindFront() { front.pass_to(laptop.port()); }
};

// The pairing requests the agent lists now, from its snapshot.
json::array link_methods_listed_requests(LinkMethodsAgent& agent) {
    const json::value snapshot = agent.call("system.snapshot");
    const json::value* listed = link_methods_find(snapshot, "linkPairingRequests");
    return listed != nullptr && listed->is_array() ? listed->as_array() : json::array();
}

struct LinkMethodsBegun {
    std::string token;
    std::string sas;
    std::string session_id;
};

// The desk types the laptop's code (and its address, or `at`); the laptop's clients are shown the request.
LinkMethodsBegun link_methods_begin(LinkMethodsAgent& desk, LinkMethodsAgent& laptop, const std::string& at = {}) {
    LinkMethodsBegun begun;
    const json::value code = link_methods_result(laptop.call("agent.link.pairingCode"));
    const json::value started = link_methods_result(desk.call(
        "agent.link.pairBegin", json::object{{"address", at.empty() ? laptop.address() : at}, {"code", code.at("code")}}));
    begun.token = link_methods_text(started, "token");
    begun.sas = link_methods_text(started, "sas");
    if (begun.token.empty()) return begun;
    eventually([&] {
        laptop.call("system.ping");
        begun.session_id = link_methods_session_of(*laptop.client, begun.sas);
        return !begun.session_id.empty();
    });
    return begun;
}

// The desk pairs with the laptop at `at`, the laptop's user accepting first; the desk's answer.
json::value link_methods_pair(LinkMethodsAgent& desk, LinkMethodsAgent& laptop, const std::string& at) {
    const LinkMethodsBegun begun = link_methods_begin(desk, laptop, at);
    if (begun.session_id.empty()) return json::value("no pairing request reached the laptop");
    const json::value approved = laptop.call("agent.link.approve", json::object{{"sessionId", begun.session_id}, {"accept", true}});
    if (!link_methods_result(approved).is_object()) return approved;
    return desk.call("agent.link.pairFinish", json::object{{"token", begun.token}, {"accept", true}});
}

// Pairs the desk with the laptop and gives the link secret the desk stored; empty when they did not
// both come to hold the other.
std::string link_methods_paired_secret(LinkMethodsAgent& desk, LinkMethodsAgent& laptop) {
    const json::value finished = link_methods_pair(desk, laptop, laptop.address());
    const json::value& paired = link_methods_result(finished);
    if (!paired.is_object() || paired.as_object().if_contains("paired") == nullptr || paired.at("paired") != true) {
        ADD_FAILURE() << json::serialize(finished);
        return {};
    }
    if (!eventually([&] { return desk.stored_peers().size() == 1 && laptop.stored_peers().size() == 1; })) return {};
    return link_methods_text(desk.stored_peers()[0], "linkSecretB64");
}

// A device given control drives downloads and nothing more: it may not pair in any form (a device
// it planted would outlive its own removal), read a stored password, or take the engine's
// diagnostics export, over /rpc or over HTTP.
TEST(LinkMethods, AControlCredentialNeitherPairsNorReadsSecretsNorExports) {
    ASSERT_GE(sodium_init(), 0);
    LinkMethodsAgent desk;
    LinkMethodsAgent laptop;
    LinkMethodsAgent planted;  // a device the controller owns
    for (auto* agent : {&desk, &laptop, &planted}) {
        ASSERT_TRUE(agent->client && agent->client->upgraded()) << agent->process->process->stderr_text();
    }
    const json::value code = link_methods_result(laptop.call("agent.link.pairingCode"));
    const json::value start = link_methods_result(desk.call(
        "agent.link.pairBegin", json::object{{"address", laptop.address()}, {"code", code.at("code")}, {"requestControl", true}}));
    const std::string sas = link_methods_text(start, "sas");
    std::string session;
    ASSERT_TRUE(eventually([&] {
        laptop.call("system.ping");
        session = link_methods_session_of(*laptop.client, sas);
        return !session.empty();
    }, std::chrono::seconds(20)));
    laptop.call("agent.link.approve", json::object{{"sessionId", session}, {"accept", true}});
    const json::value finished =
        desk.call("agent.link.pairFinish", json::object{{"token", link_methods_text(start, "token")}, {"accept", true}});
    ASSERT_EQ(link_methods_result(finished).at("paired"), true) << json::serialize(finished);
    const std::string token = link_methods_text(
        link_methods_result(desk.call("agent.link.controlCredential", json::object{{"fingerprint", laptop.fingerprint}})), "token");
    ASSERT_FALSE(token.empty());

    // What the laptop's own user keeps.
    laptop.call("daemon.siteAuth.save", json::object{{"site", "files.example"}, {"user", "ann"}, {"pass", "site-secret-7"}});
    const std::string export_id =
        link_methods_text(link_methods_result(laptop.call("daemon.diagnostics.prepareLogExport")), "exportId");
    ASSERT_FALSE(export_id.empty());

    WsTestClient controller(laptop.port(), bearer(token));
    ASSERT_TRUE(controller.upgraded()) << controller.status();
    controller.hello();
    std::int64_t id = 1;
    // Downloads and their listing stay open to it.
    EXPECT_TRUE(link_methods_result(controller.call(++id, "daemon.siteAuth.list")).is_array());
    const json::value planted_code = link_methods_result(planted.call("agent.link.pairingCode"));
    const std::vector<std::pair<std::string, json::value>> refused = {
        {"agent.link.pairBegin", json::object{{"address", planted.address()}, {"code", planted_code.at("code")}}},
        {"agent.link.pairBegin", json::array{planted.address(), planted_code.at("code")}},
        {"agent.link.pairFinish", json::object{{"token", "any"}, {"accept", true}}},
        {"daemon.siteAuth.get", json::object{{"site", "files.example"}}},
        {"daemon.diagnostics.prepareLogExport", nullptr},
    };
    for (const auto& [method, params] : refused) {
        const json::value answer = controller.call(++id, method, params);
        EXPECT_EQ(link_methods_text(link_methods_error_data(answer), "code"), "unsupported")
            << method << " " << json::serialize(answer);
        EXPECT_EQ(json::serialize(answer).find("site-secret-7"), std::string::npos);
    }
    // The device it would have planted never heard of this one.
    planted.call("system.ping");
    EXPECT_EQ(link_methods_count_events(*planted.client, "linkPairingRequestsChanged"), 0u);
    EXPECT_TRUE(planted.stored_peers().empty());
    EXPECT_EQ(laptop.stored_peers().size(), 1u);

    // Over HTTP the engine's export is refused to it as a genuine credential (403), not to the key.
    const HttpReply taken = laptop.process->call("GET", "/api/web/exports/" + export_id, bearer(token));
    EXPECT_EQ(taken.status, 403u) << taken.body.substr(0, 200);
    EXPECT_EQ(laptop.process->call("GET", "/api/web/exports/" + export_id, bearer(kLinkMethodsKey)).status, 200u);
    // A download is still its to start.
    const json::value created = controller.call(++id, "daemon.task.create",
                                                json::object{{"request", json::object{{"url", "https://example.invalid/c.bin"}}}});
    EXPECT_TRUE(link_methods_result(created).is_object()) << json::serialize(created);
}

// Two sessions of the user decide the same request at once: the first decision wins, the other
// fails, the request leaves the list at once, and both devices end up agreeing. An initiator that
// cancels takes its request off the list as well.
TEST(LinkMethods, APairingRequestIsDecidedOnceAndLeavesTheList) {
    LinkMethodsAgent desk;
    LinkMethodsAgent laptop;
    ASSERT_TRUE(desk.client && laptop.client);
    WsTestClient second(laptop.port(), bearer(kLinkMethodsKey));
    ASSERT_TRUE(second.upgraded());
    second.read_step = std::chrono::seconds(90);
    second.hello();

    const LinkMethodsBegun begun = link_methods_begin(desk, laptop);
    ASSERT_FALSE(begun.session_id.empty()) << begun.token << laptop.dirs.log();
    EXPECT_EQ(link_methods_listed_requests(laptop).size(), 1u);

    // Accepting in one session, rejecting in the other, at the same moment.
    json::value accepted;
    json::value rejected;
    std::thread other([&] {
        rejected = second.call(50, "agent.link.approve", json::object{{"sessionId", begun.session_id}, {"accept", false}});
    });
    accepted = laptop.call("agent.link.approve", json::object{{"sessionId", begun.session_id}, {"accept", true}});
    other.join();
    const bool accept_won = link_methods_result(accepted).is_object();
    const bool reject_won = link_methods_result(rejected).is_object();
    EXPECT_NE(accept_won, reject_won) << json::serialize(accepted) << " " << json::serialize(rejected);
    EXPECT_TRUE(link_methods_listed_requests(laptop).empty()) << "a decided request stays listed";
    // A later decision, either way, fails.
    for (const bool accept : {true, false}) {
        const json::value late = laptop.call("agent.link.approve", json::object{{"sessionId", begun.session_id}, {"accept", accept}});
        EXPECT_FALSE(link_methods_result(late).is_object()) << json::serialize(late);
    }

    const json::value finished = desk.call("agent.link.pairFinish", json::object{{"token", begun.token}, {"accept", true}});
    const json::value& outcome = link_methods_result(finished);
    if (accept_won) {
        ASSERT_TRUE(outcome.is_object()) << json::serialize(finished);
        EXPECT_EQ(outcome.at("paired"), true);
    } else {
        EXPECT_FALSE(outcome.is_object() && outcome.as_object().contains("paired") && outcome.at("paired") == true)
            << json::serialize(finished);
    }
    const std::size_t expected = accept_won ? 1u : 0u;
    EXPECT_TRUE(eventually([&] { return desk.stored_peers().size() == expected && laptop.stored_peers().size() == expected; }))
        << json::serialize(desk.stored_peers()) << " " << json::serialize(laptop.stored_peers());

    // The initiator cancels: the responder's list empties without any decision there.
    const LinkMethodsBegun cancelled = link_methods_begin(desk, laptop);
    ASSERT_FALSE(cancelled.session_id.empty());
    const json::value cancel = desk.call("agent.link.pairFinish", json::object{{"token", cancelled.token}, {"accept", false}});
    EXPECT_EQ(link_methods_result(cancel).at("paired"), false) << json::serialize(cancel);
    EXPECT_TRUE(eventually([&] { return link_methods_listed_requests(laptop).empty(); }, std::chrono::seconds(10)));
    const json::value after = laptop.call("agent.link.approve", json::object{{"sessionId", cancelled.session_id}, {"accept", true}});
    EXPECT_FALSE(link_methods_result(after).is_object()) << json::serialize(after);
}

// Sends a confirmation of `session` straight to the agent on a connection of its own, as an
// initiator would, and leaves the connection open; its descriptor.
int link_methods_send_confirm(const LinkMethodsAgent& to, const std::string& session) {
    const int fd = connect_loopback(to.port());
    const std::string body = json::serialize(json::object{{"sessionId", session}, {"confirm", true}});
    const std::string out = "POST /api/v1/link/pair/confirm HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (fd >= 0 && !send_all(fd, out)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Two confirmations of one session wait for the user, and the first one's sender hangs up: the
// decision goes to the one still waiting, and both devices are paired. A confirmation whose sender
// hangs up alone ends its request: it leaves the list, and approving it fails.
TEST(LinkMethods, ADecisionGoesToTheConfirmationStillWaiting) {
    const std::string confirm = "/api/v1/link/pair/confirm";
    LinkMethodsBehindFront pair;
    LinkMethodsFront& front = pair.front;
    LinkMethodsAgent& desk = pair.desk;
    LinkMethodsAgent& laptop = pair.laptop;
    ASSERT_TRUE(desk.client && laptop.client);
    const LinkMethodsBegun begun = link_methods_begin(desk, laptop, front.address());
    ASSERT_FALSE(begun.session_id.empty()) << begun.token;

    const int first = link_methods_send_confirm(laptop, begun.session_id);
    ASSERT_GE(first, 0);
    json::value finished;
    std::thread finishing([&] {
        finished = desk.call("agent.link.pairFinish", json::object{{"token", begun.token}, {"accept", true}});
    });
    const bool both_waiting = eventually([&] { return front.count(confirm) == 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const json::value approved = laptop.call("agent.link.approve", json::object{{"sessionId", begun.session_id}, {"accept", true}});
    finishing.join();
    ASSERT_TRUE(both_waiting) << "the desk's confirmation never reached the laptop";
    EXPECT_EQ(link_methods_result(approved), (json::object{{"ok", true}})) << json::serialize(approved);
    const json::value& outcome = link_methods_result(finished);
    ASSERT_TRUE(outcome.is_object()) << json::serialize(finished);
    EXPECT_EQ(outcome.at("paired"), true) << json::serialize(finished);
    EXPECT_TRUE(eventually([&] { return desk.stored_peers().size() == 1 && laptop.stored_peers().size() == 1; }))
        << json::serialize(desk.stored_peers()) << " " << json::serialize(laptop.stored_peers());

    // A request whose only confirmation was given up.
    const LinkMethodsBegun lone = link_methods_begin(desk, laptop, front.address());
    ASSERT_FALSE(lone.session_id.empty()) << lone.token;
    ASSERT_EQ(link_methods_listed_requests(laptop).size(), 1u);
    const int given_up = link_methods_send_confirm(laptop, lone.session_id);
    ASSERT_GE(given_up, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(given_up);
    EXPECT_TRUE(eventually([&] { return link_methods_listed_requests(laptop).empty(); }, std::chrono::seconds(10)))
        << "a request nobody waits for stays listed";
    const json::value late = laptop.call("agent.link.approve", json::object{{"sessionId", lone.session_id}, {"accept", true}});
    EXPECT_FALSE(link_methods_result(late).is_object()) << json::serialize(late);
}

// The devices the agent lists over /rpc, by fingerprint.
std::vector<std::string> link_methods_listed_devices(LinkMethodsAgent& agent) {
    std::vector<std::string> listed;
    const json::value devices = link_methods_result(agent.call("agent.link.refresh"));
    if (!devices.is_array()) return {"(no list: " + json::serialize(devices) + ")"};
    for (const auto& device : devices.as_array()) listed.push_back(link_methods_text(device, "fingerprint"));
    return listed;
}

std::vector<std::string> link_methods_stored_fingerprints(const LinkMethodsAgent& agent) {
    std::vector<std::string> stored;
    for (const auto& peer : agent.stored_peers()) stored.push_back(link_methods_text(peer, "fingerprint"));
    return stored;
}

// The responder dies (kill -9) once the user accepted and the confirmation's answer is ready, before
// it leaves: the initiator, never answered, stores nothing, and after both start again neither holds
// the other, in its file as in its list. Paired afresh, both hold each other with one secret.
TEST(LinkMethods, AResponderKilledAtTheConfirmationLeavesNeitherSidePaired) {
#ifndef QUORVALE_TEST_HOOKS
    GTEST_SKIP() << "the agent of this build cannot be stopped at its pairing answer";
#endif
    constexpr const char* kKillHook = "QUORVALE_TEST_PAIR_CONFIRM_KILL";
    LinkMethodsAgent desk;
    LinkMethodsAgent laptop(std::map<std::string, std::string>{{kKillHook, "1"}});
    ASSERT_TRUE(desk.client && laptop.client);
    const std::string laptop_fingerprint = laptop.fingerprint;
    const std::string desk_fingerprint = desk.fingerprint;

    const json::value finished = link_methods_pair(desk, laptop, laptop.address());
    EXPECT_FALSE(link_methods_result(finished).is_object()) << "paired although no answer came: " << json::serialize(finished);
    const std::optional<int> status = laptop.process->process->wait_exit(kStartLimit);
    ASSERT_EQ(status.value_or(-1), 128 + SIGKILL) << "the responder was not stopped at its answer";
    EXPECT_EQ(link_methods_stored_fingerprints(laptop), std::vector<std::string>{}) << "stored without having answered";
    EXPECT_EQ(link_methods_stored_fingerprints(desk), std::vector<std::string>{});

    // Both start again on their folders, the responder without the hook.
    laptop.client.reset();
    laptop.process.reset();
    laptop.extra_env.erase(kKillHook);
    laptop.start();
    desk.restart();
    ASSERT_TRUE(laptop.client && laptop.client->upgraded()) << laptop.process->process->stderr_text();
    ASSERT_TRUE(desk.client && desk.client->upgraded()) << desk.process->process->stderr_text();
    ASSERT_EQ(laptop.fingerprint, laptop_fingerprint);
    EXPECT_EQ(link_methods_stored_fingerprints(laptop), link_methods_stored_fingerprints(desk));
    EXPECT_EQ(link_methods_stored_fingerprints(laptop), std::vector<std::string>{});
    EXPECT_EQ(link_methods_listed_devices(laptop), std::vector<std::string>{});
    EXPECT_EQ(link_methods_listed_devices(desk), std::vector<std::string>{});

    // A new pairing ends with each holding the other, with the same secret.
    const json::value paired = link_methods_pair(desk, laptop, laptop.address());
    ASSERT_EQ(link_methods_result(paired).at("paired"), true) << json::serialize(paired);
    ASSERT_TRUE(eventually([&] { return desk.stored_peers().size() == 1 && laptop.stored_peers().size() == 1; }));
    EXPECT_EQ(link_methods_stored_fingerprints(desk), std::vector<std::string>{laptop_fingerprint});
    EXPECT_EQ(link_methods_stored_fingerprints(laptop), std::vector<std::string>{desk_fingerprint});
    EXPECT_EQ(link_methods_text(desk.stored_peers()[0], "linkSecretB64"), link_methods_text(laptop.stored_peers()[0], "linkSecretB64"));
    EXPECT_EQ(link_methods_listed_devices(desk), std::vector<std::string>{laptop_fingerprint});
    EXPECT_EQ(link_methods_listed_devices(laptop), std::vector<std::string>{desk_fingerprint});
}

// The initiator dies while its confirmation waits for the responder's user: the acceptance that
// follows has nobody to answer, and the responder stores nothing either.
TEST(LinkMethods, AnInitiatorKilledWhileItsConfirmationWaitsLeavesNeitherSidePaired) {
    const std::string confirm = "/api/v1/link/pair/confirm";
    LinkMethodsFront front;
    LinkMethodsAgent desk;
    LinkMethodsAgent laptop(link_methods_behind(front));
    ASSERT_TRUE(desk.client && laptop.client);
    front.pass_to(laptop.port());
    const LinkMethodsBegun begun = link_methods_begin(desk, laptop, front.address());
    ASSERT_FALSE(begun.session_id.empty()) << begun.token;

    // Asked to finish, the desk is killed once its confirmation reached the laptop; no answer is read.
    desk.client->send(json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", 99}, {"method", "agent.link.pairFinish"},
                                                   {"params", json::object{{"token", begun.token}, {"accept", true}}}}));
    const bool waiting = eventually([&] { return front.count(confirm) == 1; });
    desk.process->process->signal(SIGKILL);
    const std::optional<int> status = desk.process->process->wait_exit(kStartLimit);
    ASSERT_TRUE(waiting) << "the confirmation never left the desk";
    ASSERT_EQ(status.value_or(-1), 128 + SIGKILL);
    ASSERT_TRUE(eventually([&] { return front.hang_ups() == 1; })) << "the laptop was not told the desk left";

    // Nobody waits for the decision any more: the request leaves the list, and approving it fails.
    EXPECT_TRUE(eventually([&] { return link_methods_listed_requests(laptop).empty(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(link_methods_result(
        laptop.call("agent.link.approve", json::object{{"sessionId", begun.session_id}, {"accept", true}})).is_object());
    EXPECT_FALSE(eventually([&] { return !laptop.stored_peers().empty(); }, std::chrono::seconds(5)))
        << "the laptop stored a device that never heard it was paired: " << json::serialize(laptop.stored_peers());
    EXPECT_TRUE(desk.stored_peers().empty()) << json::serialize(desk.stored_peers());
}

// Right after pairing, the new device's online state and last sighting come from the probe every
// round runs: with its /ping answered late, the answer to the pairing says it was seen after it was
// paired, and the list the clients hold says the same.
TEST(LinkMethods, ANewDeviceIsProbedAsEveryOtherOnceItIsPaired) {
    LinkMethodsFront front;
    LinkMethodsAgent desk;
    LinkMethodsAgent laptop(link_methods_behind(front));
    ASSERT_TRUE(desk.client && laptop.client);
    front.pass_to(laptop.port());
    front.delay("/ping", std::chrono::milliseconds(1500));

    const json::value finished = link_methods_pair(desk, laptop, front.address());
    const json::value& outcome = link_methods_result(finished);
    ASSERT_TRUE(outcome.is_object() && outcome.at("paired") == true) << json::serialize(finished);
    const json::value& device = outcome.at("device");
    EXPECT_EQ(device.at("online"), true) << json::serialize(device);
    EXPECT_GE(front.count("/ping"), 1u);
    ASSERT_TRUE(device.at("lastSeenAt").is_int64() && device.at("pairedAt").is_int64()) << json::serialize(device);
    EXPECT_GT(device.at("lastSeenAt").as_int64(), device.at("pairedAt").as_int64())
        << "the sighting of the probe answered 1.5 s after the pairing is not recorded: " << json::serialize(device);

    const json::value snapshot = desk.call("system.snapshot");
    const json::value* listed = link_methods_find(snapshot, "linkedDevices");
    ASSERT_TRUE(listed != nullptr && listed->is_array() && listed->as_array().size() == 1) << json::serialize(snapshot);
    const json::value& shown = listed->as_array()[0];
    EXPECT_EQ(link_methods_text(shown, "fingerprint"), laptop.fingerprint);
    EXPECT_EQ(shown.at("online"), device.at("online")) << json::serialize(shown);
    EXPECT_EQ(shown.at("lastSeenAt"), device.at("lastSeenAt")) << json::serialize(shown);
}

// Each paired agent stores where it reaches the other as host and port, the form a plain "http"
// address without a path is written in, whoever wrote the record: the pairing on either side and
// the information exchange that follows it.
TEST(LinkMethods, BothPairedAgentsStoreTheOtherAsHostAndPort) {
    LinkMethodsAgent desk;
    LinkMethodsAgent laptop;
    ASSERT_TRUE(desk.client && laptop.client);
    const json::value finished = link_methods_pair(desk, laptop, "http://" + laptop.address());
    ASSERT_EQ(link_methods_result(finished).at("paired"), true) << json::serialize(finished);
    ASSERT_TRUE(eventually([&] { return desk.stored_peers().size() == 1 && laptop.stored_peers().size() == 1; }));
    const auto routes = [](const LinkMethodsAgent& agent) {
        const json::array peers = agent.stored_peers();
        return peers.empty() ? std::string() : link_methods_text(peers[0], "candidatesJson");
    };
    const std::string to_laptop = R"([{"kind":"Direct","address":")" + laptop.address() + R"("}])";
    const std::string to_desk = R"([{"kind":"Direct","address":")" + desk.address() + R"("}])";
    EXPECT_EQ(routes(desk), to_laptop);
    EXPECT_EQ(routes(laptop), to_desk);
    // Once the information exchange after the pairing has run, the records hold the same.
    ASSERT_TRUE(eventually([&] {
        return link_methods_text(desk.stored_peers()[0], "pathStyle") == "posix" &&
               link_methods_text(laptop.stored_peers()[0], "pathStyle") == "posix";
    })) << json::serialize(desk.stored_peers()) << json::serialize(laptop.stored_peers());
    EXPECT_EQ(routes(desk), to_laptop);
    EXPECT_EQ(routes(laptop), to_desk);
}

// One side lost its record of the pairing (as a kill between the responder's answer and its
// store leaves it): the other, told by the device that it does not know this one, shows it
// offline and revoked, keeps the record, and a new pairing replaces the stale record.
TEST(LinkMethods, ADeviceThatNoLongerKnowsThisOneIsShownSoUntilPairedAgain) {
    LinkMethodsBehindFront pair;
    LinkMethodsFront& front = pair.front;
    LinkMethodsAgent& desk = pair.desk;
    LinkMethodsAgent& laptop = pair.laptop;
    ASSERT_TRUE(desk.client && laptop.client);
    const json::value first = link_methods_pair(desk, laptop, front.address());
    ASSERT_EQ(link_methods_result(first).at("paired"), true) << json::serialize(first);
    ASSERT_TRUE(eventually([&] { return desk.stored_peers().size() == 1 && laptop.stored_peers().size() == 1; }));
    const std::string stale_secret = link_methods_text(desk.stored_peers()[0], "linkSecretB64");

    // The laptop forgets the desk while it is stopped.
    laptop.client.reset();
    laptop.process->process->signal(SIGTERM);
    laptop.process->process->wait_exit(kStartLimit);
    laptop.process.reset();
    const std::filesystem::path state_path = laptop.dirs.agent_dir() / "agent-state.json";
    json::value state = link_methods_parse(read_file(state_path.string()));
    ASSERT_TRUE(state.is_object());
    state.as_object()["linkedDevices"] = json::array();
    std::ofstream(state_path, std::ios::trunc) << json::serialize(state);
    laptop.start();
    ASSERT_TRUE(laptop.client && laptop.client->upgraded()) << laptop.process->process->stderr_text();
    front.pass_to(laptop.port());

    const auto shown = [&](LinkMethodsAgent& agent) {
        const json::value devices = link_methods_result(agent.call("agent.link.refresh"));
        return devices.is_array() && devices.as_array().size() == 1 ? devices.as_array()[0] : json::value();
    };
    const json::value forgotten = shown(desk);
    ASSERT_TRUE(forgotten.is_object()) << "no device listed";
    EXPECT_EQ(forgotten.at("online"), false) << json::serialize(forgotten);
    EXPECT_EQ(forgotten.at("revoked"), true) << json::serialize(forgotten);
    const json::value snapshot = desk.call("system.snapshot");
    const json::value* listed = link_methods_find(snapshot, "linkedDevices");
    ASSERT_TRUE(listed != nullptr && listed->is_array() && listed->as_array().size() == 1);
    EXPECT_EQ(listed->as_array()[0].at("online"), false) << json::serialize(*listed);
    EXPECT_EQ(listed->as_array()[0].at("revoked"), true) << json::serialize(*listed);
    // Nothing is removed on that answer alone.
    ASSERT_EQ(desk.stored_peers().size(), 1u);
    EXPECT_FALSE(desk.stored_peers()[0].as_object().contains("revoked")) << json::serialize(desk.stored_peers());
    const json::value sent = desk.call("agent.link.dispatch",
                                       json::object{{"fingerprint", laptop.fingerprint}, {"url", "https://example.com/a.iso"}});
    EXPECT_EQ(link_methods_text(link_methods_error_data(sent), "reason"), "peerNotPaired") << json::serialize(sent);

    // Paired again, the stale record is replaced and the device is linked and online.
    const json::value again = link_methods_pair(desk, laptop, front.address());
    ASSERT_EQ(link_methods_result(again).at("paired"), true) << json::serialize(again);
    ASSERT_TRUE(eventually([&] { return desk.stored_peers().size() == 1 && laptop.stored_peers().size() == 1; }));
    const std::string secret = link_methods_text(desk.stored_peers()[0], "linkSecretB64");
    EXPECT_NE(secret, stale_secret);
    EXPECT_EQ(link_methods_text(laptop.stored_peers()[0], "linkSecretB64"), secret);
    const json::value linked = shown(desk);
    ASSERT_TRUE(linked.is_object());
    EXPECT_EQ(linked.at("online"), true) << json::serialize(linked);
    EXPECT_EQ(linked.at("revoked"), false) << json::serialize(linked);
}

// A removed device takes with it when it last exchanged information: paired again, a first
// exchange that failed is made up by the next probe round, instead of the round waiting out the
// quarter of an hour since the exchange of the pairing before.
TEST(LinkMethods, ADevicePairedAgainAfterItsRemovalExchangesAfresh) {
    const std::string info = "/api/v1/link/info";
    LinkMethodsFront front;
    LinkMethodsAgent desk;
    LinkMethodsAgent laptop(link_methods_behind(front));
    ASSERT_TRUE(desk.client && laptop.client);
    front.pass_to(laptop.port());

    const json::value first = link_methods_pair(desk, laptop, front.address());
    ASSERT_EQ(link_methods_result(first).at("paired"), true) << json::serialize(first);
    ASSERT_TRUE(eventually([&] {
        const json::array peers = desk.stored_peers();
        return front.count(info) >= 1 && peers.size() == 1 && link_methods_text(peers[0], "pathStyle") == "posix";
    })) << json::serialize(desk.stored_peers());
    EXPECT_EQ(link_methods_result(desk.call("agent.link.remove", json::object{{"fingerprint", laptop.fingerprint}})),
              (json::object{{"ok", true}}));
    ASSERT_TRUE(desk.stored_peers().empty());

    // Paired again while the laptop refuses every exchange: the one after the pairing fails.
    front.refuse(info);
    const std::size_t before = front.count(info);
    const json::value again = link_methods_pair(desk, laptop, front.address());
    ASSERT_EQ(link_methods_result(again).at("paired"), true) << json::serialize(again);
    ASSERT_TRUE(eventually([&] { return front.count(info) > before; })) << "no exchange after the pairing";
    // The next round (every 45 s) tries again.
    EXPECT_TRUE(eventually([&] { return front.count(info) > before + 1; }, std::chrono::seconds(150)))
        << "no exchange after the first one failed; " << front.count(info) - before << " since the new pairing";
}

// A desktop agent whose listener moves to another port tells its linked devices where it is now:
// one information exchange per device, the port alone having changed, and the device lists the
// new address.
TEST(LinkMethods, AListenerMovedToAnotherPortIsToldToTheLinkedDevices) {
    const std::string info = "/api/v1/link/info";
    LinkMethodsFront front;
    LinkMethodsAgent laptop(link_methods_behind(front));
    ASSERT_TRUE(laptop.client);
    front.pass_to(laptop.port());
    AgentDirs dirs;
    std::filesystem::create_directories(dirs.agent_dir());
    // The port comes from the saved settings, so the user may move it.
    std::ofstream(dirs.agent_dir() / "agent-state.json") << R"({"gateway":{"port":)" << free_loopback_port() << "}}";
    auto env = dirs.env();
    env.erase("QUORVALE_AGENT_BIND");
    env["QUORVALE_LINK_ADVERTISE_ADDR"] = "127.0.0.1";
    ChildProcess process(QUORVALE_AGENT_BINARY, {}, env);
    const std::uint16_t old_port = dirs.wait_for_port();
    ASSERT_NE(old_port, 0) << dirs.log();
    auto desk = dirs.holding_client();
    ASSERT_TRUE(desk) << dirs.log();
    desk->read_step = std::chrono::seconds(90);
    ASSERT_TRUE(eventually([&] { return dirs.log().find("device link ready") != std::string::npos; }, kStartLimit)) << dirs.log();
    std::int64_t id = 100;

    const json::value code = link_methods_result(laptop.call("agent.link.pairingCode"));
    const json::value started = link_methods_result(
        desk->call(++id, "agent.link.pairBegin", json::object{{"address", front.address()}, {"code", code.at("code")}}));
    std::string session;
    ASSERT_TRUE(eventually([&] {
        laptop.call("system.ping");
        session = link_methods_session_of(*laptop.client, link_methods_text(started, "sas"));
        return !session.empty();
    })) << json::serialize(started);
    ASSERT_TRUE(link_methods_result(laptop.call("agent.link.approve", json::object{{"sessionId", session}, {"accept", true}})).is_object());
    const json::value finished =
        desk->call(++id, "agent.link.pairFinish", json::object{{"token", link_methods_text(started, "token")}, {"accept", true}});
    ASSERT_EQ(link_methods_result(finished).at("paired"), true) << json::serialize(finished) << dirs.log();
    ASSERT_TRUE(eventually([&] { return front.count(info) >= 1 && laptop.stored_peers().size() == 1; })) << dirs.log();
    const std::size_t before = front.count(info);

    const std::uint16_t new_port = free_loopback_port();
    const json::value patched = desk->call(++id, "agent.gateway.patch", json::object{{"port", new_port}});
    ASSERT_EQ(link_methods_result(patched).at("port"), json::value(new_port)) << json::serialize(patched) << dirs.log();
    const std::string moved = "127.0.0.1:" + std::to_string(new_port);
    EXPECT_TRUE(eventually([&] {
        const json::array peers = laptop.stored_peers();
        return peers.size() == 1 && link_methods_text(peers[0], "candidatesJson").find(moved) != std::string::npos;
    })) << json::serialize(laptop.stored_peers()) << dirs.log();
    // The front counts an exchange once its answer went back, a moment after the laptop stored it.
    EXPECT_TRUE(eventually([&] { return front.count(info) > before; }));
    EXPECT_EQ(front.count(info), before + 1) << "one exchange for one move of the listener";

    desk.reset();
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait_exit(kStartLimit), 0) << process.stderr_text() << dirs.log();
}

// A captured sealed request is served once: again before a restart of the receiver and after it
// (an orderly one, or a kill right after the answer), also when the sender's clock ran ahead, it is
// refused and makes nothing.
TEST(LinkMethods, ACapturedSealedRequestIsRefusedAlsoAfterARestart) {
    ASSERT_GE(sodium_init(), 0);
    LinkMethodsAgent desk;
    LinkMethodsAgent laptop;
    ASSERT_TRUE(desk.client && laptop.client);
    const json::value finished = link_methods_pair(desk, laptop, laptop.address());
    ASSERT_EQ(link_methods_result(finished).at("paired"), true) << json::serialize(finished);
    ASSERT_TRUE(eventually([&] { return desk.stored_peers().size() == 1 && laptop.stored_peers().size() == 1; }));
    const std::string secret = link_methods_text(desk.stored_peers()[0], "linkSecretB64");
    const std::string laptop_fingerprint = laptop.fingerprint;

    struct Captured {
        std::int64_t skew;
        LinkMethodsSealed request;
    };
    std::vector<Captured> captured;
    for (const std::int64_t skew : {3, 100}) {
        const std::string task = R"({"url":"https://example.invalid/replayed-)" + std::to_string(skew) + R"(.bin"})";
        captured.push_back({skew, link_methods_seal(laptop_fingerprint, desk.fingerprint, secret, "/api/v1/link/tasks", task,
                                                    "replay-" + std::to_string(skew) + "-" + std::to_string(std::time(nullptr)), skew)});
    }
    const std::size_t tasks_before = laptop.task_count();
    for (const auto& one : captured) {
        const HttpReply first = laptop.process->call("POST", "/api/v1/link/tasks", one.request.headers, one.request.body);
        EXPECT_EQ(first.status, 200u) << one.skew << " " << first.body;
        const HttpReply again = laptop.process->call("POST", "/api/v1/link/tasks", one.request.headers, one.request.body);
        EXPECT_EQ(again.status, 401u) << one.skew << " " << again.body;
    }
    EXPECT_TRUE(eventually([&] { return laptop.task_count() == tasks_before + captured.size(); }));

    laptop.restart();
    ASSERT_TRUE(laptop.client && laptop.client->upgraded()) << laptop.process->process->stderr_text();
    ASSERT_EQ(laptop.fingerprint, laptop_fingerprint);
    const std::size_t tasks_after_restart = laptop.task_count();
    for (const auto& one : captured) {
        const HttpReply replayed = laptop.process->call("POST", "/api/v1/link/tasks", one.request.headers, one.request.body);
        EXPECT_EQ(replayed.status, 401u) << "stamped " << one.skew << " s ahead: " << replayed.body;
    }
    EXPECT_EQ(laptop.task_count(), tasks_after_restart);
    // A fresh request still passes after the restart.
    const LinkMethodsSealed fresh = link_methods_seal(laptop_fingerprint, desk.fingerprint, secret, "/api/v1/link/info",
                                                      R"({"v":2,"addrs":[]})", "fresh-" + std::to_string(std::time(nullptr)));
    EXPECT_EQ(laptop.process->call("POST", "/api/v1/link/info", fresh.headers, fresh.body).status, 200u);

    // Killed right after its answer, before anything of it need have reached the disk, the laptop
    // still refuses the request when it is back (stamped ahead of the new start, only the record of
    // it can tell).
    const LinkMethodsSealed answered =
        link_methods_seal(laptop_fingerprint, desk.fingerprint, secret, "/api/v1/link/info", R"({"v":2,"addrs":[]})",
                          "killed-" + std::to_string(std::time(nullptr)), 100);
    const HttpReply served = laptop.process->call("POST", "/api/v1/link/info", answered.headers, answered.body);
    laptop.process->process->signal(SIGKILL);
    EXPECT_EQ(served.status, 200u) << served.body;
    ASSERT_EQ(laptop.process->process->wait_exit(kStartLimit).value_or(-1), 128 + SIGKILL);
    laptop.client.reset();
    laptop.process.reset();
    laptop.start();
    ASSERT_TRUE(laptop.client && laptop.client->upgraded()) << laptop.process->process->stderr_text();
    const HttpReply killed_replay = laptop.process->call("POST", "/api/v1/link/info", answered.headers, answered.body);
    EXPECT_EQ(killed_replay.status, 401u) << killed_replay.body;
}

// The record of served requests on disk: what a stream of requests writes stays in proportion to
// what it adds (the record is not written whole again and again while nothing expires), and a
// record damaged while the agent was down fails closed at the next start: a served request in it
// is not taken again, nor is any request stamped inside the time the record covered, until that
// has passed; the damage is logged at ERROR. A record past the read bound is damaged alike.
TEST(LinkMethods, TheServedRequestRecordGrowsWithWhatIsAddedAndADamagedOneFailsClosed) {
    ASSERT_GE(sodium_init(), 0);
    LinkMethodsAgent desk;
    LinkMethodsAgent laptop;
    ASSERT_TRUE(desk.client && laptop.client);
    const std::string secret = link_methods_paired_secret(desk, laptop);
    ASSERT_FALSE(secret.empty());
    const std::string laptop_fingerprint = laptop.fingerprint;
    const fs::path list = laptop.dirs.agent_dir() / "link-spent-requests.json";
    const fs::path journal = laptop.dirs.agent_dir() / "link-spent-requests.log";
    const std::string run_id = std::to_string(std::time(nullptr));
    const auto seal = [&](const std::string& nonce, std::int64_t skew) {
        return link_methods_seal(laptop_fingerprint, desk.fingerprint, secret, "/api/v1/link/info", R"({"v":2,"addrs":[]})",
                                 nonce, skew);
    };
    const auto send = [&](const LinkMethodsSealed& sealed) {
        return laptop.process->call("POST", "/api/v1/link/info", sealed.headers, sealed.body).status;
    };

    // 1,500 requests within the clock window: each whole version of the list seen is counted.
    const LinkMethodsSealed captured = seal("captured-" + run_id, 100);
    ASSERT_EQ(send(captured), 200u);
    std::uintmax_t list_bytes = 0;
    std::set<std::pair<ino_t, std::int64_t>> versions;
    for (int i = 0; i < 1500; ++i) {
        ASSERT_EQ(send(seal("stream-" + run_id + "-" + std::to_string(i), 0)), 200u) << i;
        struct stat info {};
        if (i % 25 == 0 && ::stat(list.c_str(), &info) == 0 &&
            versions.insert({info.st_ino, static_cast<std::int64_t>(info.st_mtim.tv_nsec) + info.st_mtim.tv_sec * 1'000'000'000LL}).second) {
            list_bytes += static_cast<std::uintmax_t>(info.st_size);
        }
    }
    std::error_code error;
    const std::uintmax_t journal_bytes = fs::file_size(journal, error);
    std::printf("[ figures ] 1501 requests: journal %ju bytes, whole list written %zu times, %ju bytes\n", journal_bytes,
                versions.size(), list_bytes);
    EXPECT_LE(list_bytes, journal_bytes / 2) << "the record was written whole more than what was added";

    const auto stopped = [&] {
        laptop.client.reset();
        laptop.process->process->signal(SIGTERM);
        laptop.process->process->wait_exit(kStartLimit);
        laptop.process.reset();
    };
    const auto damage_logged = [&] {
        const std::string message = "the record of served link requests is damaged";
        if (!laptop.process->process->wait_for_stderr(message, std::chrono::seconds(5))) return false;
        const std::string& text = laptop.process->process->stderr_text();
        const std::size_t found = text.find(message);
        const std::size_t line = text.rfind('\n', found);
        return text.substr(line == std::string::npos ? 0 : line, found - (line == std::string::npos ? 0 : line)).find("ERROR") !=
               std::string::npos;
    };

    // One byte of the captured request's line changed while the laptop was down.
    stopped();
    std::string lines = read_file(journal.string());
    const std::size_t at = lines.find("captured-" + run_id);
    ASSERT_NE(at, std::string::npos) << "the captured request is not in the journal";
    lines[lines.rfind("\"key\"", at) + 2] = 'X';
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << lines;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    laptop.start();
    ASSERT_TRUE(laptop.client && laptop.client->upgraded()) << laptop.process->process->stderr_text();
    EXPECT_EQ(send(captured), 401u) << "a served request came through again";
    EXPECT_TRUE(damage_logged()) << laptop.process->process->stderr_text();
    // Inside the time the record covered nothing passes; past it, a request does.
    EXPECT_EQ(send(seal("inside-" + run_id, 0)), 401u);
    EXPECT_EQ(send(seal("past-" + run_id, 119)), 200u);

    // A journal past the read bound: not read, and failing closed alike.
    stopped();
    {
        std::ofstream big(journal, std::ios::binary | std::ios::trunc);
        const std::string line = R"({"key":"filler","expiresAt":1})" "\n";
        for (std::size_t written = 0; written < 64u * 1024 * 1024; written += line.size()) big << line;
    }
    laptop.start();
    ASSERT_TRUE(laptop.client && laptop.client->upgraded()) << laptop.process->process->stderr_text();
    EXPECT_EQ(send(seal("after-big-" + run_id, 0)), 401u);
    EXPECT_TRUE(damage_logged()) << laptop.process->process->stderr_text();
    EXPECT_LT(fs::file_size(journal, error), 1024u * 1024) << "the oversized journal was kept";
}

// With the management API switched off only the six peer paths themselves pass the gate; a path
// that merely resembles one is an unknown endpoint like every other /api/v1 path.
TEST(LinkMethods, OnlyTheExactPeerPathsPassAClosedManagementApi) {
    LinkMethodsAgent agent;
    ASSERT_TRUE(agent.client && agent.client->upgraded());
    const json::value patched = agent.call("agent.gateway.patch", json::object{{"apiEnabled", false}});
    ASSERT_TRUE(link_methods_result(patched).is_object()) << json::serialize(patched);
    const std::string unknown = R"({"success":false,"message":"unknown endpoint"})";
    for (const std::string path : {"/api/v1/link/pair/hello/", "/api/v1/link/tasksx", "/api/v1/link/pair/hello/extra",
                                   "/api/v1/link/info/", "/api/v1/link/devices"}) {
        const HttpReply reply = agent.route("POST", path, "{}");
        EXPECT_EQ(reply.status, 404u) << path << " -> " << reply.body;
        EXPECT_EQ(reply.body, unknown) << path;
    }
    // The exact paths still reach the link, which reads what they carry.
    const HttpReply hello = agent.route("POST", "/api/v1/link/pair/hello", "{}", "");
    EXPECT_EQ(hello.status, 400u) << hello.body;
    EXPECT_EQ(hello.body.rfind(R"({"success":false,"message":"invalid link hello payload: )", 0), 0u) << hello.body;
    const HttpReply tasks = agent.route("POST", "/api/v1/link/tasks", "{}", "");
    EXPECT_EQ(tasks.status, 401u) << tasks.body;
}

TEST(LinkMethods, AWithdrawnCodeNoLongerPairsAndAKilledPeerShowsOffline) {
    LinkMethodsAgent desk;
    LinkMethodsAgent laptop;
    ASSERT_TRUE(desk.client && laptop.client);

    // Withdrawn through the management route, the code is refused at once.
    const HttpReply made = laptop.route("POST", "/api/v1/link/code", "ignored");
    ASSERT_EQ(made.status, 200u) << made.body;
    const json::value made_body = link_methods_parse(made.body);
    EXPECT_EQ(made.body, R"({"code":")" + link_methods_text(made_body, "code") + R"(","ttlSeconds":120})");
    const HttpReply withdrawn = laptop.route("DELETE", "/api/v1/link/code");
    EXPECT_EQ(withdrawn.status, 200u);
    EXPECT_EQ(withdrawn.body, R"({"ok":true})");
    const HttpReply late = desk.route("POST", "/api/v1/link/pair/begin",
                                      json::serialize(json::object{{"host", "127.0.0.1"}, {"port", laptop.port()},
                                                                   {"code", link_methods_text(made_body, "code")}}));
    EXPECT_EQ(late.status, 400u);
    EXPECT_EQ(late.body, R"({"success":false,"message":"pairing code invalid or expired"})");

    // Paired through the routes this time (never asking for control).
    const json::value code = link_methods_result(laptop.call("agent.link.pairingCode"));
    const HttpReply begun = desk.route("POST", "/api/v1/link/pair/begin",
                                       json::serialize(json::object{{"host", "127.0.0.1"}, {"port", laptop.port()},
                                                                    {"code", code.at("code")}, {"extra", 1}}));
    ASSERT_EQ(begun.status, 200u) << begun.body;
    const json::value start = link_methods_parse(begun.body);
    std::vector<std::string> keys;
    for (const auto& member : start.as_object()) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"token", "sas", "peerName", "peerFingerprint"}));
    json::value request;
    ASSERT_TRUE(eventually([&] {
        laptop.call("system.ping");
        request = link_methods_request_event(*laptop.client);
        return !request.is_null();
    }));
    EXPECT_EQ(request.at("requestsControl"), false);
    const HttpReply approved = laptop.route("POST", "/api/v1/link/pair/approve",
                                            json::serialize(json::array{request.at("sessionId"), true}));
    EXPECT_EQ(approved.body, R"({"ok":true})");
    const HttpReply finished = desk.route("POST", "/api/v1/link/pair/finish",
                                          json::serialize(json::object{{"token", start.at("token")}, {"accept", true}}));
    ASSERT_EQ(finished.status, 200u) << finished.body;
    EXPECT_EQ(finished.body.rfind(R"({"paired":true,"device":{"fingerprint":")" + laptop.fingerprint, 0), 0u) << finished.body;

    const HttpReply listed = desk.route("GET", "/api/v1/link/devices");
    ASSERT_EQ(listed.status, 200u);
    EXPECT_EQ(link_methods_parse(listed.body).at("devices").at(0).at("online"), true) << listed.body;

    // The laptop dies: the next list shows it offline, within the probe's limit.
    laptop.process->process->signal(SIGKILL);
    laptop.process->process->wait_exit(std::chrono::seconds(10));
    const auto asked = std::chrono::steady_clock::now();
    const HttpReply after = desk.route("GET", "/api/v1/link/devices");
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_EQ(after.status, 200u) << after.body;
    EXPECT_EQ(link_methods_parse(after.body).at("devices").at(0).at("online"), false) << after.body;
    EXPECT_LT(took, std::chrono::seconds(12));
}

// Every management route of the device link: refused without the token (also with a bad body),
// then its answers on a running link.
TEST(LinkMethods, EveryManagementRouteNeedsTheTokenAndAnswersItsErrors) {
    LinkMethodsAgent agent;
    ASSERT_NE(agent.port(), 0);
    ASSERT_FALSE(agent.fingerprint.empty());
    ASSERT_TRUE(agent.client && agent.client->upgraded());
    const std::string unknown(64, 'c');
    struct Route {
        std::string method;
        std::string target;
    };
    const std::vector<Route> routes = {
        {"POST", "/api/v1/link/code"},          {"DELETE", "/api/v1/link/code"},
        {"POST", "/api/v1/link/discovery"},     {"GET", "/api/v1/link/discovered"},
        {"POST", "/api/v1/link/probe"},         {"POST", "/api/v1/link/pair/begin"},
        {"POST", "/api/v1/link/pair/finish"},   {"POST", "/api/v1/link/pair/approve"},
        {"GET", "/api/v1/link/devices"},        {"DELETE", "/api/v1/link/devices/" + unknown},
        {"POST", "/api/v1/link/devices/" + unknown + "/tasks"},
    };
    for (const auto& route : routes) {
        for (const std::string& token : {std::string(), std::string("wrong-token")}) {
            const HttpReply refused = agent.route(route.method, route.target, "{not json", token);
            EXPECT_EQ(refused.status, 401u) << route.method << " " << route.target << " token=" << token;
            EXPECT_EQ(refused.body, R"({"success":false,"message":"invalid or missing token"})") << route.target;
        }
    }

    struct Case {
        std::string method;
        std::string target;
        std::string body;
        unsigned status;
        std::string reply;  // the whole body, or its start when it ends with "*"
    };
    const std::vector<Case> cases = {
        {"POST", "/api/v1/link/discovery", R"({"action":"Start"})", 400, R"({"success":false,"message":"unknown discovery action: Start"})"},
        {"POST", "/api/v1/link/discovery", "{}", 400, R"({"success":false,"message":"invalid discovery payload: *)"},
        {"POST", "/api/v1/link/discovery", R"(["stop"])", 200, R"({"ok":true})"},
        {"GET", "/api/v1/link/discovered", "", 200, R"({"peers":[]})"},
        {"POST", "/api/v1/link/probe", R"({"host":"127.0.0.1","port":0})", 400,
         R"({"success":false,"message":"invalid link payload: port must be 1-65535"})"},
        {"POST", "/api/v1/link/probe", R"({"host":"127.0.0.1","port":70000})", 400, R"({"success":false,"message":"invalid probe payload: *)"},
        {"POST", "/api/v1/link/probe", R"({"host":"bad host","port":80})", 400,
         R"({"success":false,"message":"invalid link payload: invalid host: bad host"})"},
        {"POST", "/api/v1/link/pair/begin", R"({"host":"127.0.0.1","port":80})", 400,
         R"({"success":false,"message":"invalid pair begin payload: *)"},
        {"POST", "/api/v1/link/pair/finish", R"({"token":"nope"})", 400, R"({"success":false,"message":"invalid pair finish payload: *)"},
        {"POST", "/api/v1/link/pair/approve", R"({"sessionId":"nope","accept":true})", 400,
         R"({"success":false,"message":"pairing session not found or expired"})"},
        {"POST", "/api/v1/link/pair/approve", R"({"accept":true})", 400, R"({"success":false,"message":"invalid pair approve payload: *)"},
        {"GET", "/api/v1/link/devices", "", 200, R"({"devices":[]})"},
        {"DELETE", "/api/v1/link/devices/" + unknown, "", 404, R"({"success":false,"message":"not found"})"},
        {"POST", "/api/v1/link/devices/" + unknown + "/tasks", R"({"url":"https://example.invalid/a","saveDir":null})", 401,
         R"({"success":false,"message":"unauthorized"})"},
        {"POST", "/api/v1/link/devices/" + unknown + "/tasks", R"({"saveDir":"/x"})", 400,
         R"({"success":false,"message":"invalid link task payload: *)"},
    };
    for (const auto& one : cases) {
        const HttpReply reply = agent.route(one.method, one.target, one.body);
        EXPECT_EQ(reply.status, one.status) << one.method << " " << one.target << " " << one.body << " -> " << reply.body;
        if (one.reply.ends_with('*')) {
            EXPECT_EQ(reply.body.rfind(one.reply.substr(0, one.reply.size() - 1), 0), 0u) << one.target << " -> " << reply.body;
        } else {
            EXPECT_EQ(reply.body, one.reply) << one.method << " " << one.target << " " << one.body;
        }
    }

    // The device list is a forced refresh: each one tells the clients, even with nothing changed.
    agent.call("system.ping");
    const std::size_t before = link_methods_count_events(*agent.client, "linkedDevicesChanged");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(agent.route("GET", "/api/v1/link/devices").status, 200u);
    EXPECT_TRUE(eventually([&] {
        agent.call("system.ping");
        return link_methods_count_events(*agent.client, "linkedDevicesChanged") >= before + 2;
    })) << before;
}

// The error data of the methods by their group: pairing, one device, or plain.
TEST(LinkMethods, MethodFailuresCarryTheDataOfTheirGroup) {
    LinkMethodsAgent agent;
    ASSERT_TRUE(agent.client && agent.client->upgraded());
    const std::string unknown(64, 'd');
    struct Case {
        std::string label;
        std::string method;
        json::value params;
        std::string code;
        std::string field;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"empty address", "agent.link.probe", json::object{{"address", ""}}, "invalidArgument", "address", ""},
        {"nobody listens", "agent.link.probe", json::object{{"address", "127.0.0.1:9"}}, "unavailable", "", "pairingPeerUnreachable"},
        {"remove unknown", "agent.link.remove", json::object{{"fingerprint", unknown}}, "notFound", "", "peerNotPaired"},
        {"credential unknown", "agent.link.controlCredential", json::object{{"fingerprint", unknown}}, "notFound", "", "peerNotPaired"},
        {"dispatch unknown", "agent.link.dispatch", json::object{{"fingerprint", unknown}, {"url", "https://example.invalid/a"}},
         "notFound", "", "peerNotPaired"},
        {"rename 65", "agent.link.rename", json::object{{"fingerprint", unknown}, {"name", std::string(65, 'n')}}, "invalidArgument",
         "name", ""},
        {"rename unknown", "agent.link.rename", json::object{{"fingerprint", unknown}, {"name", "Desk"}}, "notFound", "", "peerNotPaired"},
        {"unreadable params", "agent.link.approve", json::object{{"sessionId", 5}}, "invalidArgument", "", ""},
        {"approve unknown", "agent.link.approve", json::object{{"sessionId", "nope"}, {"accept", true}}, "notFound", "", ""},
    };
    for (const auto& one : cases) {
        const json::value reply = agent.call(one.method, one.params);
        const json::value data = link_methods_error_data(reply);
        EXPECT_EQ(link_methods_text(data, "code"), one.code) << one.label << " " << json::serialize(reply);
        EXPECT_EQ(link_methods_text(data, "field"), one.field) << one.label;
        if (!one.reason.empty()) {
            EXPECT_EQ(link_methods_text(data, "reason"), one.reason) << one.label;
        }
    }
    // Withdrawing a code that is not the current one leaves the current one; refresh lists nobody.
    EXPECT_EQ(link_methods_result(agent.call("agent.link.stopPairing", json::object{{"code", "123456"}})), (json::object{{"ok", true}}));
    EXPECT_EQ(link_methods_result(agent.call("agent.link.refresh")), json::array());
    EXPECT_TRUE(agent.process->process->wait_for_stderr("agent.link request failed", std::chrono::seconds(5)));
}

// The local ports of the TCP connections that process `pid` holds established to local port `port`.
std::set<std::string> link_methods_connections(pid_t pid, std::uint16_t port) {
    std::set<std::string> inodes;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    char remote_port[8];
    std::snprintf(remote_port, sizeof remote_port, ":%04X", port);
    std::set<std::string> local_ports;
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/net/tcp"));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // 01: established.
        if (state == "01" && remote.ends_with(remote_port) && inodes.contains(inode)) local_ports.insert(local);
    }
    return local_ports;
}

bool link_methods_curl_mapped(pid_t pid) {
    return read_file("/proc/" + std::to_string(pid) + "/maps").find("/libcurl.so") != std::string::npos;
}

// Requests to another device keep libcurl loaded and reuse the connection to that device.
TEST(LinkMethods, RequestsToADeviceKeepLibcurlAndTheirConnection) {
    LinkMethodsAgent desk;
    LinkMethodsAgent laptop;
    ASSERT_TRUE(desk.client && desk.client->upgraded()) << desk.process->process->stderr_text();
    ASSERT_TRUE(laptop.client && laptop.client->upgraded()) << laptop.process->process->stderr_text();
    const pid_t pid = desk.process->process->pid();
    const json::value probe = json::object{{"address", laptop.address()}};

    const json::value first = desk.call("agent.link.probe", probe);
    ASSERT_TRUE(link_methods_result(first).is_object()) << json::serialize(first) << desk.dirs.log();
    const std::set<std::string> kept = link_methods_connections(pid, laptop.port());
    EXPECT_EQ(kept.size(), 1u) << "the connection to the device was not kept";
    // Past the moment after which an idle client would have let it go.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(link_methods_curl_mapped(pid)) << "libcurl was closed between requests";

    for (int round = 0; round < 3; ++round) {
        const json::value again = desk.call("agent.link.probe", probe);
        ASSERT_TRUE(link_methods_result(again).is_object()) << json::serialize(again);
        EXPECT_EQ(link_methods_connections(pid, laptop.port()), kept) << "round " << round;
    }
    EXPECT_TRUE(link_methods_curl_mapped(pid));
}

// A refresh asks its linked device twice (the probe and the sealed exchange): refresh after
// refresh, both go over a connection kept to the device, never a new one, with libcurl loaded
// throughout.
TEST(LinkMethods, RefreshesOfALinkedDeviceKeepLibcurlAndTheirConnection) {
    LinkMethodsAgent desk;
    LinkMethodsAgent laptop;
    ASSERT_TRUE(desk.client && desk.client->upgraded()) << desk.process->process->stderr_text();
    ASSERT_TRUE(laptop.client && laptop.client->upgraded()) << laptop.process->process->stderr_text();
    const json::value paired = link_methods_pair(desk, laptop, laptop.address());
    ASSERT_EQ(link_methods_result(paired).at("paired"), true) << json::serialize(paired);
    const pid_t pid = desk.process->process->pid();
    const auto refresh_online = [&] {
        const json::value refreshed = desk.call("agent.link.refresh");
        const json::value& devices = link_methods_result(refreshed);
        return devices.is_array() && devices.as_array().size() == 1 && devices.as_array()[0].at("online") == true;
    };

    ASSERT_TRUE(refresh_online()) << desk.dirs.log();
    // The pairing may have left a second one, which stays idle.
    const std::set<std::string> kept = link_methods_connections(pid, laptop.port());
    EXPECT_FALSE(kept.empty()) << "the connection to the linked device was not kept";
    // Past the moment after which an idle client would have let it go.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(link_methods_curl_mapped(pid)) << "libcurl was closed between refreshes";

    // The laptop records each sealed request it serves, one line each: the exchanges happened.
    const auto served = [&] {
        const std::string spent = read_file((laptop.dirs.agent_dir() / "link-spent-requests.log").string());
        return static_cast<std::size_t>(std::count(spent.begin(), spent.end(), '\n'));
    };
    const std::size_t before = served();
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(refresh_online()) << "round " << round;
        const std::set<std::string> used = link_methods_connections(pid, laptop.port());
        EXPECT_TRUE(!used.empty() && std::includes(kept.begin(), kept.end(), used.begin(), used.end()))
            << "round " << round << ": a new connection to the device";
        EXPECT_TRUE(link_methods_curl_mapped(pid)) << "round " << round;
    }
    EXPECT_GE(served(), before + 3) << "the refreshes did not all exchange with the device";
}

TEST(LinkMethods, WithoutARunningLinkTheRoutesSayItIsNotSupported) {
    AgentDirs seeded;
    std::filesystem::create_directories(seeded.agent_dir());
    test_files::write_file(seeded.agent_dir() / "agent-state.json",
                           R"({"linkIdentity":{"secretB64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="}})");
    auto process = std::make_unique<ServerProcess>(seeded, std::map<std::string, std::string>{{"QUORVALE_TOKEN", kLinkMethodsKey},
                                                                                             {"QUORVALE_MDNS", "0"}});
    ASSERT_NE(process->port, 0);
    ASSERT_TRUE(eventually([&] { return process->process->wait_for_stderr("device link could not start", std::chrono::milliseconds(100)); }));
    link_methods_wait_served(*process);
    const Headers token{{"x-quorvale-token", kLinkMethodsKey}};
    const std::string unsupported = R"({"success":false,"message":"device link not supported by this host"})";
    struct Case {
        std::string method;
        std::string target;
        std::string body;
        unsigned status;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"POST", "/api/v1/link/code", "", 500, unsupported},
        {"DELETE", "/api/v1/link/code", "", 500, unsupported},
        {"POST", "/api/v1/link/discovery", R"({"action":"start"})", 500, unsupported},
        {"GET", "/api/v1/link/discovered", "", 500, unsupported},
        {"POST", "/api/v1/link/probe", R"({"host":"127.0.0.1","port":9})", 500, unsupported},
        {"POST", "/api/v1/link/probe", R"({"host":"127.0.0.1","port":0})", 400,
         R"({"success":false,"message":"invalid link payload: port must be 1-65535"})"},
        {"POST", "/api/v1/link/pair/begin", R"({"host":"127.0.0.1","port":9,"code":"123456"})", 500, unsupported},
        {"POST", "/api/v1/link/pair/finish", R"({"token":"t","accept":true})", 500, unsupported},
        {"POST", "/api/v1/link/pair/approve", R"({"sessionId":"s","accept":true})", 503,
         R"({"success":false,"message":"app shutting down"})"},
        {"GET", "/api/v1/link/devices", "", 500, unsupported},
        {"DELETE", "/api/v1/link/devices/abc", "", 500, unsupported},
        {"POST", "/api/v1/link/devices/abc/tasks", R"({"url":"https://example.invalid/a"})", 500, unsupported},
    };
    for (const auto& one : cases) {
        const HttpReply reply = process->call(one.method, one.target, token, one.body);
        EXPECT_EQ(reply.status, one.status) << one.method << " " << one.target;
        EXPECT_EQ(reply.body, one.reply) << one.method << " " << one.target;
    }
    // And the methods answer unavailable with the link's reason.
    WsTestClient client(process->port, bearer(kLinkMethodsKey));
    ASSERT_TRUE(client.upgraded());
    client.hello();
    const json::value code = client.call(2, "agent.link.pairingCode");
    const json::value data = link_methods_error_data(code);
    EXPECT_EQ(link_methods_text(data, "code"), "unavailable") << json::serialize(code);
    EXPECT_EQ(link_methods_text(data, "reason"), "linkUnavailable");
    EXPECT_EQ(link_methods_text(link_methods_error_data(client.call(3, "agent.link.Refresh")), "code"), "unsupported");
    // A download with a bad address is refused for what it is, link or no link.
    const json::value bad_url = client.call(
        4, "agent.link.dispatch", json::object{{"fingerprint", std::string(64, 'a')}, {"url", "https://example.com/a b"}});
    const json::value bad_data = link_methods_error_data(bad_url);
    EXPECT_EQ(link_methods_text(bad_data, "code"), "invalidArgument") << json::serialize(bad_url);
    EXPECT_EQ(link_methods_text(bad_data, "field"), "url") << json::serialize(bad_url);
    const json::value good_url =
        client.call(5, "agent.link.dispatch", json::object{{"fingerprint", std::string(64, 'a')}, {"url", "https://example.com/a"}});
    EXPECT_EQ(link_methods_text(link_methods_error_data(good_url), "reason"), "linkUnavailable") << json::serialize(good_url);
}

}  // namespace
}  // namespace quorvale::e2e
