// The routes a linked device reaches without a token, over raw HTTP against the running agent and
// its stand-in engine: sealed requests made here with the link library, as the other device makes
// them, for a peer whose link secret this test wrote into the agent's state file.
#include <gtest/gtest.h>

#include <sodium.h>

#include <csignal>
#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>

#include <boost/json/parse.hpp>
#include <boost/system/error_code.hpp>
#include <boost/json/serialize.hpp>

#include "agent_dirs.hpp"
#include "link/crypto/sealed_crypto.hpp"

namespace quorvale::e2e {
namespace {

namespace json = boost::json;
namespace lcrypto = quorvale::link::crypto;
using agent::gateway::testing::Headers;
using agent::gateway::testing::HttpReply;
using agent::gateway::testing::WsTestClient;

// Each test writes an agent state file, starts an agent on it and takes the agent's own
// fingerprint from its stderr, because a peer must name that fingerprint in what it seals. A
// request then goes from a plain struct, which a test may spoil, through a step that seals and
// tags it, to a POST whose answer is opened with the same shared secret. The effect is checked
// from outside, through the management API's task list, the state file on disk or a WebSocket
// upgrade. The pairing routes are driven with plain JSON instead, since no secret is shared at
// that stage.
constexpr const char* kLinkRoutesKey = "link-routes-key-1234";
constexpr std::string_view kLinkRoutesTasks = "/api/v1/link/tasks";
constexpr std::string_view kLinkRoutesInfo = "/api/v1/link/info";
constexpr std::string_view kLinkRoutesUnpair = "/api/v1/link/unpair";

// Standard base64 with padding. The macro's length counts the terminating NUL, so 32 bytes give a
// buffer of 45 and a text of 44; the resize to strlen drops the NUL, which would otherwise end up
// inside the JSON strings and break them.
std::string link_routes_base64(const std::uint8_t* bytes, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The agent's clock: std::time may read a coarser clock that has not yet reached the second the
// agent already stamped as the link's start.
std::int64_t link_routes_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The other device: its fingerprint and the link secret both sides hold.
struct LinkRoutesPeer {
    // Lower-case, because the same 64 characters in upper case are refused as malformed rather
    // than as an unknown device.
    std::string fingerprint = std::string(64, 'e');
    lcrypto::Secret32 secret;

    // A fixed secret lets the state file and the requests made here agree without a pairing taking
    // place.
    LinkRoutesPeer() { secret.bytes().fill(0x42); }

    // The record as the agent keeps it under linkedDevices. It has no grantsControl member, so a
    // test that needs the grant adds it to the returned copy. candidatesJson is a string that
    // holds JSON, not a nested array.
    json::object stored() const {
        lcrypto::Bytes32 identity{};
        identity.fill(7);
        return json::object{{"fingerprint", fingerprint},
                            {"identityPubB64", link_routes_base64(identity.data(), identity.size())},
                            {"name", "Peer Laptop"},
                            {"platform", "linux"},
                            {"linkSecretB64", link_routes_base64(secret.bytes().data(), secret.bytes().size())},
                            {"candidatesJson", R"([{"kind":"Direct","address":"127.0.0.1:9"}])"},
                            {"pairedAt", 100},
                            {"lastSeenAt", 100}};
    }
};

// One request as the peer sends it; each member may be changed to make it wrong.
struct LinkRoutesRequest {
    // The path is used twice, as the target of the POST and as part of what is sealed and tagged,
    // so the two agree unless a test calls the process directly.
    std::string path;
    std::string plaintext;
    std::string device;
    std::string responder;
    std::string nonce;
    // Seconds since the epoch. It is covered by the tag but is not one of the request parts, so it
    // does not enter the sealed body's associated data.
    std::int64_t ts = 0;
    std::string enc = "v2";
    // The two flags leave a header out altogether, which is a different case from sending a wrong
    // value in it.
    bool with_ts = true;
    bool with_tag = true;
    // Applied to the sealed body after the tag was computed.
    bool tamper = false;
    // Empty means that the real tag is computed. A request without a tag is therefore made with
    // with_tag, not with an empty string here.
    std::string tag_override;

    // Built afresh from the members at each call, so a changed device, nonce or path reaches the
    // associated data and the tag as well as the headers. The reply is opened with the same parts,
    // so the request must stay unchanged until its answer has been read.
    lcrypto::RequestParts parts() const {
        return lcrypto::RequestParts{.method = "POST", .path = path, .nonce = nonce, .requester = device, .responder = responder};
    }
};

// The counter keeps nonces apart within one second of this process, and the time keeps them apart
// from an earlier run. The text looks like nonce-1700000000-3, well short of the 65 characters
// that the refusal test sends as too long.
std::string link_routes_nonce() {
    static int counter = 0;
    return "nonce-" + std::to_string(link_routes_now()) + "-" + std::to_string(++counter);
}

// Kept as a value so that a test can send exactly the same bytes a second time.
struct LinkRoutesWire {
    std::string body;
    Headers headers;
};

// Seals the plaintext first and tags the sealed body afterwards, so the tag covers the bytes that
// travel. All values come from the request as it stands, which means a spoiled device or timestamp
// still carries a matching tag and the agent has to refuse it for that value alone.
LinkRoutesWire link_routes_wire(const LinkRoutesPeer& peer, const LinkRoutesRequest& request) {
    const lcrypto::Secret32 key = lcrypto::aead_key(peer.secret);
    // This is the cipher's nonce, not the request's. It is drawn anew on each call, so building
    // the same request twice gives two different bodies.
    std::array<std::uint8_t, 12> seal_nonce{};
    randombytes_buf(seal_nonce.data(), seal_nonce.size());
    LinkRoutesWire wire;
    wire.body = lcrypto::seal_with_nonce(key, lcrypto::request_aad(request.parts()), request.plaintext, seal_nonce);
    const std::string tag = request.tag_override.empty()
                                ? lcrypto::request_tag(peer.secret, request.parts(), request.ts, wire.body)
                                : request.tag_override;
    // Flips the lowest bit of the last byte. Since the tag already exists, it no longer fits the
    // body; doing this before the tag was computed would leave the two in agreement.
    if (request.tamper) wire.body.back() = static_cast<char>(wire.body.back() ^ 1);
    wire.headers.emplace_back("X-QuorLink-Device", request.device);
    if (request.with_ts) wire.headers.emplace_back("X-QuorLink-Ts", std::to_string(request.ts));
    wire.headers.emplace_back("X-QuorLink-Nonce", request.nonce);
    if (request.with_tag) wire.headers.emplace_back("X-QuorLink-Tag", tag);
    wire.headers.emplace_back("X-QuorLink-Enc", request.enc);
    wire.headers.emplace_back("Content-Type", "application/octet-stream");
    return wire;
}

// The peer's side of the answer: the opened reply, or none when it is not sealed for this request.
std::optional<std::string> link_routes_open(const LinkRoutesPeer& peer, const LinkRoutesRequest& request,
                                            const HttpReply& reply) {
    // The associated data is rebuilt from the request, so an answer sealed for another nonce, path
    // or device does not open, even though the key is the same.
    const lcrypto::Secret32 key = lcrypto::aead_key(peer.secret);
    return lcrypto::open(key, lcrypto::reply_aad(request.parts()), reply.body);
}

// A missing header becomes a visible text, so a failed comparison shows that it was absent and not
// merely different.
std::string link_routes_header(const HttpReply& reply, std::string_view name) {
    const auto found = reply.headers.find(name);
    return found == reply.headers.end() ? std::string("<none>") : std::string(found->value());
}

// A server agent whose state file holds `peer`, started with `extra` in its environment.
struct LinkRoutesAgent {
    // Declared before the process, and so destroyed after it: the agent is gone before its
    // directories are.
    AgentDirs dirs;
    std::unique_ptr<ServerProcess> process;
    // Stays empty when the link did not start, which is how the tests tell the two outcomes apart.
    std::string fingerprint;

    // Without `identity` the state has no linkIdentity member at all. `stored` replaces the whole
    // device list, so a caller that passes it must include `peer` itself if the peer is to be
    // known.
    explicit LinkRoutesAgent(const LinkRoutesPeer& peer, std::map<std::string, std::string> extra = {},
                             std::optional<json::value> identity = std::nullopt,
                             std::optional<json::array> stored = std::nullopt) {
        json::object state{{"linkedDevices", stored ? *stored : json::array{peer.stored()}}};
        if (identity) state["linkIdentity"] = *identity;
        std::filesystem::create_directories(dirs.agent_dir());
        // Must be on disk before the process is created below, or the agent would start without
        // the paired device.
        test_files::write_file(dirs.agent_dir() / "agent-state.json", json::serialize(state));
        // emplace keeps an existing entry, so a token given in `extra` wins over this one; tasks()
        // would then be using the wrong key.
        extra.emplace("QUORVALE_TOKEN", kLinkRoutesKey);
        process = std::make_unique<ServerProcess>(dirs, extra);
        // Either line ends the wait, because a link that cannot start is an expected outcome for
        // one of the tests. Requests sent earlier could meet an agent whose link is still
        // starting.
        eventually([&] {
            return process->process->wait_for_stderr("device link ready", std::chrono::milliseconds(100)) ||
                   process->process->wait_for_stderr("device link could not start", std::chrono::milliseconds(100));
        });
        static const std::regex ready(R"(device link ready.*fingerprint=([0-9a-f]{64}))");
        std::smatch found;
        const std::string log = process->process->stderr_text();
        // The first capture group is the 64 hex digits after "fingerprint=". Without a match the
        // member keeps its empty value.
        if (std::regex_search(log, found, ready)) fingerprint = found[1];
    }

    std::uint16_t port() const { return process->port; }
    // What the last look at the tasks saw, for a failure's message.
    mutable std::string last_snapshot;

    // Each call takes a new nonce and the current second, so two requests built here are never
    // replays of each other, even with the same payload.
    LinkRoutesRequest request(const LinkRoutesPeer& peer, std::string_view path, std::string plaintext) const {
        return LinkRoutesRequest{.path = std::string(path),
                                 .plaintext = std::move(plaintext),
                                 .device = peer.fingerprint,
                                 .responder = fingerprint,
                                 .nonce = link_routes_nonce(),
                                 .ts = link_routes_now()};
    }

    // Seals again at each call. Sending one request object twice repeats its nonce but not its
    // bytes; for an exact replay, keep the result of link_routes_wire and post it directly.
    HttpReply send(const LinkRoutesPeer& peer, const LinkRoutesRequest& request) const {
        const LinkRoutesWire wire = link_routes_wire(peer, request);
        return process->call("POST", request.path, wire.headers, wire.body);
    }

    // Read from disk at each call, so it shows what the agent has written by now and not what this
    // test put there.
    json::object state_file() const {
        return json::parse(read_file((dirs.agent_dir() / "agent-state.json").string())).as_object();
    }

    // The engine's tasks as the management API lists them.
    std::vector<json::object> tasks() const {
        const HttpReply listed = process->call("GET", "/api/v1/tasks", {{"x-quorvale-token", kLinkRoutesKey}});
        last_snapshot = std::to_string(listed.status) + " " + listed.body.substr(0, 3000);
        boost::system::error_code ec;
        const json::value parsed = json::parse(listed.body, ec);
        std::vector<json::object> found;
        if (!ec) collect_tasks(parsed, found);
        return found;
    }

private:
    // Walks the whole answer and keeps every object that has both taskId and url, so the tests do
    // not depend on how the list is wrapped. Callers can therefore read those two members of a
    // found task with at() without a throw.
    static void collect_tasks(const json::value& value, std::vector<json::object>& found) {
        if (value.is_object()) {
            const auto& object = value.as_object();
            if (object.contains("taskId") && object.contains("url")) found.push_back(object);
            for (const auto& member : object) collect_tasks(member.value(), found);
        } else if (value.is_array()) {
            for (const auto& element : value.as_array()) collect_tasks(element, found);
        }
    }
};

// The refusal a peer reads: 401, no-store, the members in order with the agent's clock.
void link_routes_expect_refusal(const HttpReply& reply, std::string_view reason, const std::string& label) {
    EXPECT_EQ(reply.status, 401u) << label << " " << reply.body;
    EXPECT_EQ(link_routes_header(reply, "cache-control"), "no-store") << label;
    static const std::regex shape(R"re(\{"success":false,"message":"unauthorized","reason":"([A-Za-z]+)","serverTime":([0-9]+)\})re");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(reply.body, parts, shape)) << label << " " << reply.body;
    EXPECT_EQ(parts[1].str(), reason) << label;
    // Five seconds allow for the time between the agent's answer and this reading of the clock.
    EXPECT_NEAR(static_cast<double>(std::stoll(parts[2].str())), static_cast<double>(link_routes_now()), 5.0) << label;
}

TEST(LinkRoutes, ASealedTaskReachesTheEngineAndItsIdComesBackSealedOnce) {
    const LinkRoutesPeer peer;
    LinkRoutesAgent agent(peer);
    ASSERT_NE(agent.port(), 0);
    ASSERT_FALSE(agent.fingerprint.empty()) << agent.process->process->stderr_text();

    // The spaces around url and saveDir are deliberate: the engine must be given both without
    // them, as the comparisons further down require.
    const auto request = agent.request(peer, kLinkRoutesTasks,
                                       R"({"url":"  https://files.example/peer.bin ","saveDir":" /srv/peer-in ","fileName":"peer.bin"})");
    // Built by hand instead of through send, because the replay below needs these very bytes and
    // headers.
    const LinkRoutesWire wire = link_routes_wire(peer, request);
    const HttpReply created = agent.process->call("POST", request.path, wire.headers, wire.body);
    ASSERT_EQ(created.status, 200u) << created.body << agent.dirs.log();
    EXPECT_EQ(link_routes_header(created, "x-quorlink-enc"), "v2");
    EXPECT_EQ(link_routes_header(created, "content-type"), "application/octet-stream");
    EXPECT_EQ(link_routes_header(created, "cache-control"), "no-store");
    const auto opened = link_routes_open(peer, request, created);
    ASSERT_TRUE(opened.has_value()) << "the answer is sealed for this request";
    const json::value answer = json::parse(*opened);
    ASSERT_TRUE(answer.is_object() && answer.as_object().contains("taskId")) << *opened;
    const std::string task_id(answer.at("taskId").as_string());
    ASSERT_FALSE(task_id.empty());

    std::vector<json::object> tasks;
    // The list is polled, since the task may not show up in it at the moment the peer has its
    // answer.
    ASSERT_TRUE(eventually([&] {
        tasks = agent.tasks();
        return std::any_of(tasks.begin(), tasks.end(), [&](const json::object& task) { return task.at("taskId") == task_id.c_str(); });
    })) << agent.last_snapshot;
    for (const auto& task : tasks) {
        if (task.at("taskId") != task_id.c_str()) continue;
        EXPECT_EQ(task.at("url"), "https://files.example/peer.bin");
        EXPECT_EQ(task.at("saveDir"), "/srv/peer-in");
    }

    // The same bytes again are a replay: refused, and no second task.
    const HttpReply replayed = agent.process->call("POST", request.path, wire.headers, wire.body);
    link_routes_expect_refusal(replayed, "unauthorized", "replay");
    const std::vector<json::object> after = agent.tasks();
    // Counted by url and not by id, because a second task would have an id of its own and an id
    // comparison would miss it.
    EXPECT_EQ(std::count_if(after.begin(), after.end(),
                            [](const json::object& task) { return task.at("url") == "https://files.example/peer.bin"; }),
              1);
}

TEST(LinkRoutes, InfoUpdatesTheRecordAndUnpairLeavesItRevoked) {
    const LinkRoutesPeer peer;
    LinkRoutesAgent agent(peer);
    ASSERT_FALSE(agent.fingerprint.empty()) << agent.process->process->stderr_text();

    // The name differs from the stored "Peer Laptop", so finding it in the state file proves that
    // the record was updated.
    const auto info = agent.request(peer, kLinkRoutesInfo, R"({"v":2,"addrs":[],"name":"Renamed Laptop","platform":"linux"})");
    const HttpReply answered = agent.send(peer, info);
    ASSERT_EQ(answered.status, 200u) << answered.body;
    const auto hello = link_routes_open(peer, info, answered);
    ASSERT_TRUE(hello.has_value());
    const json::value own = json::parse(*hello);
    EXPECT_TRUE(own.as_object().contains("addrs")) << *hello;
    EXPECT_TRUE(own.as_object().contains("name")) << *hello;
    EXPECT_EQ(agent.state_file().at("linkedDevices").at(0).at("name"), "Renamed Laptop");

    // Valid JSON, but an array where an object is needed. It is sealed and tagged correctly, so it
    // passes the checks that answer 401 and fails on its content with a 400 in plain text.
    const auto not_hello = agent.request(peer, kLinkRoutesInfo, "[1,2]");
    const HttpReply refused = agent.send(peer, not_hello);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, R"({"success":false,"message":"invalid link payload: malformed peer info request"})");

    // The sealed plaintext may be empty for this route; the request parts and the tag still say
    // who asks for what.
    const auto unpair = agent.request(peer, kLinkRoutesUnpair, "");
    const HttpReply unpaired = agent.send(peer, unpair);
    ASSERT_EQ(unpaired.status, 200u) << unpaired.body;
    // The answer still opens with the shared secret although the request has just ended the
    // pairing.
    EXPECT_EQ(link_routes_open(peer, unpair, unpaired), std::optional<std::string>(R"({"ok":true})"));
    const json::value stored = agent.state_file().at("linkedDevices");
    // The record stays in the list and is marked, not removed, so its size is still one.
    ASSERT_EQ(stored.as_array().size(), 1u) << json::serialize(stored);
    EXPECT_EQ(stored.at(0).at("revoked"), true);
    EXPECT_EQ(stored.at(0).at("fingerprint"), peer.fingerprint.c_str());

    // Revoked, the device is no longer paired, whatever it asks.
    link_routes_expect_refusal(agent.send(peer, agent.request(peer, kLinkRoutesUnpair, "")), "notPaired", "after unpair");
    link_routes_expect_refusal(agent.send(peer, agent.request(peer, kLinkRoutesTasks, R"({"url":"https://a.example/x"})")),
                               "notPaired", "task after unpair");
}

TEST(LinkRoutes, SealedRefusalsAnswerExactly) {
    const LinkRoutesPeer peer;
    LinkRoutesAgent agent(peer);
    ASSERT_FALSE(agent.fingerprint.empty()) << agent.process->process->stderr_text();

    struct Case {
        std::string label;
        std::function<void(LinkRoutesRequest&)> spoil;
        std::string reason;
    };
    // Each entry spoils one property of an otherwise valid request. A device of the wrong form is
    // "unauthorized", while a well-formed but unknown one is "notPaired". A stamp 100 s back is
    // less than two minutes old, yet it lies before this agent's link began and is refused as
    // "clockSkew".
    const std::vector<Case> cases = {
        {"no tag", [](LinkRoutesRequest& r) { r.with_tag = false; }, "unauthorized"},
        {"no timestamp", [](LinkRoutesRequest& r) { r.with_ts = false; }, "clockSkew"},
        {"V2", [](LinkRoutesRequest& r) { r.enc = "V2"; }, "unauthorized"},
        {"upper-case device", [](LinkRoutesRequest& r) { r.device = std::string(64, 'E'); }, "unauthorized"},
        {"65-character nonce", [](LinkRoutesRequest& r) { r.nonce = std::string(65, 'n'); }, "unauthorized"},
        {"unknown device", [](LinkRoutesRequest& r) { r.device = std::string(64, 'f'); }, "notPaired"},
        {"before the link started", [](LinkRoutesRequest& r) { r.ts -= 100; }, "clockSkew"},
        // Well past the two-minute window: the agent reads its clock a moment after the stamp,
        // and at 121 s a second that turns meanwhile would bring the stamp back inside.
        {"130 s ahead", [](LinkRoutesRequest& r) { r.ts += 130; }, "clockSkew"},
        {"tampered body", [](LinkRoutesRequest& r) { r.tamper = true; }, "unauthorized"},
        {"wrong tag", [](LinkRoutesRequest& r) { r.tag_override = std::string(64, '0'); }, "unauthorized"},
    };
    for (const auto& one : cases) {
        // A fresh request for each case, so that no nonce is repeated and no change carries over
        // to the next case.
        auto request = agent.request(peer, kLinkRoutesTasks, R"({"url":"https://files.example/refused.bin"})");
        // Must come before the sealing inside send, so that the tag is computed over the spoiled
        // values.
        one.spoil(request);
        link_routes_expect_refusal(agent.send(peer, request), one.reason, one.label);
    }

    // The payload's own checks, once the request is opened.
    const std::vector<std::pair<std::string, std::string>> payloads = {
        {R"({"url":"   "})", R"({"success":false,"message":"invalid url"})"},
        {R"({"url":"https://a.example/x y"})", R"({"success":false,"message":"invalid url"})"},
        {R"({"url":"https://a.example/x","fileName":".."})", R"({"success":false,"message":"invalid fileName"})"},
        {R"({"url":"https://a.example/x","saveDir":")" + std::string(1025, 'd') + R"("})",
         R"({"success":false,"message":"invalid saveDir"})"},
    };
    // These requests are sealed correctly, so the agent opens them and then judges the content.
    // The refusal is plain JSON with status 400, unlike the sealed answer to an accepted task. The
    // label is cut to 80 characters because one payload carries a directory of 1025.
    for (const auto& [payload, expected] : payloads) {
        const HttpReply refused = agent.send(peer, agent.request(peer, kLinkRoutesTasks, payload));
        EXPECT_EQ(refused.status, 400u) << payload;
        EXPECT_EQ(refused.body, expected) << payload.substr(0, 80);
    }
    // An explicit null is not the same as leaving saveDir out: the ".." payload above has no
    // saveDir and still gets as far as the file name check, while this one fails during decoding.
    // Only the start of the message is compared.
    const HttpReply null_dir = agent.send(peer, agent.request(peer, kLinkRoutesTasks, R"({"url":"https://a.example/x","saveDir":null})"));
    EXPECT_EQ(null_dir.status, 400u);
    EXPECT_EQ(null_dir.body.rfind(R"({"success":false,"message":"invalid link task payload: )", 0), 0u) << null_dir.body;

    // A body over 64 KiB is refused before it is read; one at the limit reaches the check.
    const Headers headers = link_routes_wire(peer, agent.request(peer, kLinkRoutesTasks, "{}")).headers;
    // 65,537 is 64 * 1024 + 1, one byte over the limit.
    EXPECT_EQ(agent.process->call("POST", std::string(kLinkRoutesTasks), headers, std::string(65'537, 'x')).status, 413u);
    link_routes_expect_refusal(agent.process->call("POST", std::string(kLinkRoutesInfo), headers, std::string(65'536, 'x')),
                               "unauthorized", "at the limit");

    // Only the exact paths are peer routes.
    for (const std::string path : {"/api/v1/link/tasks/", "/api/v1/link/info/more"}) {
        const HttpReply other = agent.process->call("POST", path, headers, "x");
        // A refusal by the peer routes carries a "reason" member, so its absence shows that
        // something else answered this path.
        EXPECT_EQ(other.body.find("\"reason\""), std::string::npos) << path << " " << other.body;
        EXPECT_NE(other.status, 200u) << path;
    }
}

TEST(LinkRoutes, ARefusedDirectoryIsRetriedWithTheDefaultButAnUnavailableEngineIsNot) {
    const LinkRoutesPeer peer;
    // A directory of its own, because the scenario's path must be known for the environment before
    // the agent, and with it the agent's directories, exists. Declared ahead of the agent, it also
    // outlives it.
    AgentDirs scenario_dir;
    const auto scenario = scenario_dir.agent_data.path() / "scenario.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the agent starts.
    std::ofstream(scenario) << R"({"refuseSaveDir":"/refused","unavailableSaveDir":"/offline"})";
    LinkRoutesAgent agent(peer, {{"QUORVALE_DAEMON_SCENARIO", scenario.string()}});
    ASSERT_FALSE(agent.fingerprint.empty()) << agent.process->process->stderr_text();

    const auto refused_dir = agent.request(peer, kLinkRoutesTasks, R"({"url":"https://files.example/retried.bin","saveDir":"/refused"})");
    const HttpReply retried = agent.send(peer, refused_dir);
    ASSERT_EQ(retried.status, 200u) << retried.body << agent.dirs.log();
    const auto opened = link_routes_open(peer, refused_dir, retried);
    ASSERT_TRUE(opened.has_value());
    const std::string task_id(json::parse(*opened).at("taskId").as_string());
    EXPECT_TRUE(agent.process->process->wait_for_stderr("retrying with the default directory"));

    // The engine was unavailable: the task may exist already, so the peer gets that answer and
    // nothing is tried again.
    const HttpReply unavailable =
        agent.send(peer, agent.request(peer, kLinkRoutesTasks, R"({"url":"https://files.example/once.bin","saveDir":"/offline"})"));
    EXPECT_EQ(unavailable.status, 503u) << unavailable.body;
    EXPECT_EQ(unavailable.body, R"({"success":false,"message":"app shutting down"})");

    std::vector<json::object> tasks;
    // Waits for the retried task to be listed before looking for the other url, so that the list
    // is known to be filled when the absence of once.bin is checked.
    ASSERT_TRUE(eventually([&] {
        tasks = agent.tasks();
        return std::any_of(tasks.begin(), tasks.end(), [&](const json::object& task) { return task.at("taskId") == task_id.c_str(); });
    })) << agent.last_snapshot;
    int retried_count = 0;
    for (const auto& task : tasks) {
        EXPECT_NE(task.at("url"), "https://files.example/once.bin") << "no retry after unavailable";
        if (task.at("url") != "https://files.example/retried.bin") continue;
        ++retried_count;
        // Says only that the refused directory was not used; which default took its place is left
        // open.
        EXPECT_NE(task.at("saveDir"), "/refused");
    }
    // One task for the two attempts: the refused one must leave nothing behind in the engine.
    EXPECT_EQ(retried_count, 1);
}

TEST(LinkRoutes, AControlCredentialOpensRpcOnlyWhileItsGrantHolds) {
    LinkRoutesPeer peer;
    // Differs from the default of 64 'e' that `other` keeps, as both records stand in the same
    // state file. Their secrets are equal, so the two devices are told apart by fingerprint alone.
    peer.fingerprint = std::string(64, 'c');
    json::object granted = peer.stored();
    granted["grantsControl"] = true;
    const LinkRoutesPeer other;  // stored without the grant
    LinkRoutesAgent agent(peer, {}, std::nullopt, json::array{granted, other.stored()});
    ASSERT_FALSE(agent.fingerprint.empty()) << agent.process->process->stderr_text();

    // The credential is derived from the shared secret and both fingerprints, the peer's first and
    // then the agent's. Nothing is requested from the agent to obtain it.
    const auto credential = lcrypto::control_token(peer.secret, peer.fingerprint, agent.fingerprint);
    ASSERT_TRUE(credential.has_value());
    // Opens a new connection for each call and reports whether the agent accepted the WebSocket
    // upgrade.
    const auto admitted = [&](const std::string& token) { return WsTestClient(agent.port(), bearer(token)).upgraded(); };
    EXPECT_TRUE(admitted(*credential)) << agent.dirs.log();

    std::string last_changed = *credential;
    // Always a real change: a final 'A' becomes 'B', and any other character becomes 'A'.
    last_changed.back() = last_changed.back() == 'A' ? 'B' : 'A';
    EXPECT_FALSE(admitted(last_changed));
    // Right secret and right peer, but the second fingerprint is not this agent's.
    const auto for_another = lcrypto::control_token(peer.secret, peer.fingerprint, std::string(64, '1'));
    EXPECT_FALSE(admitted(*for_another)) << "made for another device";
    // Correctly derived for a paired device, so what keeps it out is the missing grant in its
    // stored record.
    const auto without_grant = lcrypto::control_token(other.secret, other.fingerprint, agent.fingerprint);
    EXPECT_FALSE(admitted(*without_grant)) << "the device was not granted control";

    // Once the device ended the pairing, its credential opens nothing.
    const HttpReply unpaired = agent.send(peer, agent.request(peer, kLinkRoutesUnpair, ""));
    ASSERT_EQ(unpaired.status, 200u) << unpaired.body;
    // The same credential that was admitted above: the stored pairing is consulted at each new
    // connection, not only the token's own form.
    EXPECT_FALSE(admitted(*credential));
}

// A hello that passes every check before the code: keys of the right sizes, a name, version 2.
json::object link_routes_hello(std::string code) {
    std::array<std::uint8_t, 64> bytes{};
    bytes.fill(9);
    const std::string key = link_routes_base64(bytes.data(), 32);
    return json::object{{"protocolVersion", 2},
                        {"code", std::move(code)},
                        {"initiatorIdPub", key},
                        {"initiatorCommit", key},
                        {"initiatorSig", link_routes_base64(bytes.data(), 64)},
                        {"name", "Initiator"}};
}

// When there is no JSON object with a message, the raw body comes back in angle brackets. It
// cannot equal an expected message, and the failure then shows what was really answered.
std::string link_routes_message(const HttpReply& reply) {
    boost::system::error_code ec;
    const json::value body = json::parse(reply.body, ec);
    if (ec || !body.is_object() || !body.as_object().contains("message")) return "<" + reply.body + ">";
    return std::string(body.at("message").as_string());
}

TEST(LinkRoutes, PairingStepsRefuseBadInputAndThrottleWrongCodesPerClient) {
    const LinkRoutesPeer peer;
    LinkRoutesAgent agent(peer);
    ASSERT_FALSE(agent.fingerprint.empty()) << agent.process->process->stderr_text();
    const auto hello = [&](const json::object& body, const Headers& headers = {}) {
        return agent.process->call("POST", "/api/v1/link/pair/hello", headers, json::serialize(body));
    };

    // The missing code is reported by the decoder, with the field's name and a position, while a
    // missing protocol version has a message of its own below.
    const HttpReply empty = agent.process->call("POST", "/api/v1/link/pair/hello", {}, "{}");
    EXPECT_EQ(empty.status, 400u);
    const std::string empty_message = link_routes_message(empty);
    EXPECT_EQ(empty_message.rfind("invalid link hello payload: ", 0), 0u) << empty_message;
    EXPECT_NE(empty_message.find("code"), std::string::npos) << empty_message;
    EXPECT_NE(empty_message.find("line"), std::string::npos) << empty_message;
    EXPECT_EQ(link_routes_header(empty, "cache-control"), "no-store");

    const std::string protocol_text =
        "unsupported link pairing protocol version; update both devices to the same Quorvale release";
    json::object version3 = link_routes_hello("000000");
    version3["protocolVersion"] = 3;
    json::object no_version = link_routes_hello("000000");
    // A hello without a version is treated like one with the wrong version, so the user is told to
    // update and does not see a decoding error.
    no_version.erase("protocolVersion");
    json::object five = link_routes_hello("000000");
    five["initiatorAddrs"] = json::array{"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1", "10.0.0.4:1", "10.0.0.5:1"};
    json::object long_address = link_routes_hello("000000");
    long_address["initiatorAddrs"] = json::array{std::string(257, 'a')};
    json::object bad_base64 = link_routes_hello("000000");
    // The space and the exclamation mark are outside the base64 alphabet.
    bad_base64["initiatorIdPub"] = "not base64!";
    json::object bad_length = link_routes_hello("000000");
    // Valid base64, but it decodes to 3 bytes where a key needs 32.
    bad_length["initiatorIdPub"] = "AAAA";
    json::object no_commit = link_routes_hello("000000");
    // A missing commitment is not a decoding error: it is answered as a value of the wrong length.
    no_commit.erase("initiatorCommit");
    const std::vector<std::pair<json::object, std::string>> refusals = {
        {version3, protocol_text},
        {no_version, protocol_text},
        {five, "invalid link payload: too many initiator addresses"},
        {long_address, "invalid link payload: initiator address too long"},
        {bad_base64, "invalid link payload: bad base64"},
        {bad_length, "invalid link payload: bad length"},
        {no_commit, "invalid link payload: bad length"},
    };
    for (const auto& [body, message] : refusals) {
        const HttpReply refused = hello(body);
        EXPECT_EQ(refused.status, 400u) << json::serialize(body).substr(0, 120);
        EXPECT_EQ(link_routes_message(refused), message) << json::serialize(body).substr(0, 120);
    }

    // No code was issued: every guess is wrong. Ten are examined, the eleventh is refused at once.
    for (int attempt = 0; attempt < 10; ++attempt) {
        EXPECT_EQ(link_routes_message(hello(link_routes_hello("12345" + std::to_string(attempt)))),
                  "pairing code invalid or expired")
            << attempt;
    }
    // The code was already used in the tenth attempt; what changes the answer is the number of
    // failures, not the code.
    EXPECT_EQ(link_routes_message(hello(link_routes_hello("123459"))), "too many failed pairing attempts, try again later");
    // Forwarded by a proxy on this machine, another client is counted under its own address.
    EXPECT_EQ(link_routes_message(hello(link_routes_hello("123459"), {{"X-Forwarded-For", "203.0.113.9, 127.0.0.1"}})),
              "pairing code invalid or expired");
    // X-Real-IP alone is enough to name the client, and this address has no failures yet either.
    EXPECT_EQ(link_routes_message(hello(link_routes_hello("123459"), {{"X-Real-IP", "198.51.100.4"}})),
              "pairing code invalid or expired");

    // The later steps of a session that never began.
    const HttpReply reveal_empty = agent.process->call("POST", "/api/v1/link/pair/reveal", {}, "{}");
    EXPECT_EQ(reveal_empty.status, 400u);
    EXPECT_EQ(link_routes_message(reveal_empty).rfind("invalid link reveal payload: ", 0), 0u) << reveal_empty.body;
    std::array<std::uint8_t, 32> bytes{};
    // 32 bytes is the length both members need, so the request passes the length check and gets to
    // the session lookup.
    const std::string key = link_routes_base64(bytes.data(), bytes.size());
    const json::object reveal{{"sessionId", "0123456789abcdef0123456789abcdef"}, {"initiatorEphPub", key}, {"initiatorNonce", key}};
    const HttpReply unknown_reveal = agent.process->call("POST", "/api/v1/link/pair/reveal", {}, json::serialize(reveal));
    EXPECT_EQ(unknown_reveal.status, 400u);
    EXPECT_EQ(link_routes_message(unknown_reveal), "pairing session not found or expired");
    // The session is unknown here too, but the answer is about the length, so the values are
    // checked before the session is looked up.
    json::object short_nonce = reveal;
    short_nonce["initiatorNonce"] = "AAAA";
    EXPECT_EQ(link_routes_message(agent.process->call("POST", "/api/v1/link/pair/reveal", {}, json::serialize(short_nonce))),
              "invalid link payload: bad length");
    const HttpReply confirm_empty = agent.process->call("POST", "/api/v1/link/pair/confirm", {}, R"({"sessionId":"x"})");
    EXPECT_EQ(confirm_empty.status, 400u);
    EXPECT_EQ(link_routes_message(confirm_empty).rfind("invalid link confirm payload: ", 0), 0u) << confirm_empty.body;
    // Declining an unknown session is refused in the same way as accepting it.
    for (const bool confirm : {true, false}) {
        const json::object body{{"sessionId", "0123456789abcdef0123456789abcdef"}, {"confirm", confirm}};
        const HttpReply unknown = agent.process->call("POST", "/api/v1/link/pair/confirm", {}, json::serialize(body));
        EXPECT_EQ(unknown.status, 400u);
        EXPECT_EQ(link_routes_message(unknown), "pairing session not found or expired") << confirm;
    }

    // The pairing routes read at most 16 KiB.
    EXPECT_EQ(agent.process->call("POST", "/api/v1/link/pair/hello", {}, std::string(16'385, ' ')).status, 413u);
    EXPECT_EQ(agent.process->call("POST", "/api/v1/link/pair/hello", {}, std::string(16'384, ' ')).status, 400u);
}

TEST(LinkRoutes, WithoutARunningLinkEverySealedRouteAnswersNotSupported) {
    const LinkRoutesPeer peer;
    // An identity the agent cannot use: its link does not start, while the HTTP server still comes
    // up on its port.
    const json::value unreadable = json::object{{"secretB64", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="}};
    LinkRoutesAgent agent(peer, {}, unreadable);
    ASSERT_NE(agent.port(), 0);
    ASSERT_TRUE(agent.fingerprint.empty());
    // There is no real fingerprint to read, so a well-formed one is put in for building the
    // requests. Nothing compares it, as the agent answers before it opens anything.
    agent.fingerprint = std::string(64, 'a');
    for (const std::string_view path : {kLinkRoutesTasks, kLinkRoutesInfo, kLinkRoutesUnpair}) {
        const HttpReply reply = agent.send(peer, agent.request(peer, path, "{}"));
        EXPECT_EQ(reply.status, 500u) << path;
        EXPECT_EQ(reply.body, R"({"success":false,"message":"device link not supported by this host"})") << path;
        // Without the tag the answer is 401 and not 500, which fixes the order: the headers are
        // examined before the agent looks at whether the link is running.
        auto untagged = agent.request(peer, path, "{}");
        untagged.with_tag = false;
        link_routes_expect_refusal(agent.send(peer, untagged), "unauthorized", std::string(path));
    }
    const std::string not_supported = R"({"success":false,"message":"device link not supported by this host"})";
    // A complete hello, so the answer cannot be blamed on its content; the reveal and confirm
    // bodies below are complete for the same reason.
    const HttpReply hello = agent.process->call("POST", "/api/v1/link/pair/hello", {}, json::serialize(link_routes_hello("123456")));
    EXPECT_EQ(hello.status, 500u);
    EXPECT_EQ(hello.body, not_supported);
    std::array<std::uint8_t, 32> bytes{};
    const std::string key = link_routes_base64(bytes.data(), bytes.size());
    const json::object reveal{{"sessionId", "0123456789abcdef0123456789abcdef"}, {"initiatorEphPub", key}, {"initiatorNonce", key}};
    EXPECT_EQ(agent.process->call("POST", "/api/v1/link/pair/reveal", {}, json::serialize(reveal)).body, not_supported);
    EXPECT_EQ(agent.process->call("POST", "/api/v1/link/pair/confirm", {}, R"({"sessionId":"a","confirm":true})").body,
              not_supported);
}

}  // namespace
}  // namespace quorvale::e2e
