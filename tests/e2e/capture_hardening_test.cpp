// The running agent's capture entries as a careless or hostile client meets them, through /rpc, the
// browser bridge and a clipboard tool on the agent's PATH: files of a server read for its web
// clients, a confirmed capture while the engine is away, copied texts that do not all fit, links
// of the agent's own scheme that carry local addresses, control characters, overlong addresses, a
// queue full in bytes, and a session that lags behind the pending list.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <boost/json.hpp>

#include "tray_agent.hpp"
#include "relay_exchange.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::gateway::testing::Headers;
using agent::gateway::testing::http_exchange;
using agent::gateway::testing::HttpReply;
using agent::gateway::testing::raw_request_text;
using agent::gateway::testing::WsTestClient;

// The error data of a failed call; null when the call succeeded or the reply holds none.
json::value error_data(const json::value& reply) {
    const auto* error = reply.is_object() ? reply.as_object().if_contains("error") : nullptr;
    const auto* data = error != nullptr && error->is_object() ? error->as_object().if_contains("data") : nullptr;
    return data != nullptr ? *data : json::value();
}

const json::value kInvalidUrl = json::object{{"code", "invalidArgument"}, {"retryable", false}, {"field", "url"}};

// "https://downloads.example/" and as many letters as make an address of `bytes` bytes with ".zip".
std::string address_of(std::size_t bytes, char letter = 'a') {
    const std::string head = "https://downloads.example/";
    return head + std::string(bytes - head.size() - 4, letter) + ".zip";
}

json::value submit_params(const std::string& url, bool silent = false, const std::string& cookies = {}) {
    json::object request{{"url", url}};
    if (!cookies.empty()) request["cookies"] = cookies;
    return json::object{{"request", std::move(request)}, {"silent", silent}};
}

// A tray agent with tools of its own: a clipboard tool on its PATH printing a file the test
// writes, an engine launcher that holds a relaunch while the test wants the engine away, and a
// recording desktop; its /rpc client is past its hello.
struct CaptureTools {
    TempDir tools;

    fs::path clipboard() const { return tools.path() / "clipboard.txt"; }
    fs::path clipboard_runs() const { return tools.path() / "runs.txt"; }
    // While this file exists, an engine the agent starts waits before it runs.
    fs::path engine_hold() const { return tools.path() / "hold-engine"; }

    // The clipboard's content, replaced whole so that the tool never prints half of it.
    void copy(const std::string& text) const {
        const auto partial = tools.path() / "clipboard.partial";
        std::ofstream(partial, std::ios::binary) << text;
        fs::rename(partial, clipboard());
    }

    // The agent's start on these tools.
    TrayAgentOptions written(bool clipboard_watch) const {
        copy("the baseline text");
        write_script(tools.path() / "xclip",
                     "cat '" + clipboard().string() + "' || exit 1\necho run >> '" + clipboard_runs().string() + "'\n");
        const fs::path launcher = tools.path() / "engine";
        // Once the test's folder is gone, nothing is started any more.
        write_script(launcher, "while [ -e '" + engine_hold().string() + "' ]; do sleep 0.05; done\n[ -e '" +
                                   launcher.string() + "' ] || exit 1\nexec '" + QUORVALE_ENGINE_BINARY + "' \"$@\"\n");
        const json::object state{
            {"preferences",
             json::object{{"revision", 1}, {"values", json::object{{"general.clipboard_watch", clipboard_watch}}}}}};
        return {.state_json = json::serialize(state),
                .env = {{"PATH", path_with_first(tools.path())},
                        {"QUORVALE_DAEMON_BIN", launcher.string()},
                        {"QUORVALE_DESKTOP_RECORD", (tools.path() / "desktop-launches.jsonl").string()}},
                .capabilities = {}};
    }
};

struct CaptureTray : CaptureTools, TrayAgent {
    explicit CaptureTray(bool clipboard_watch = false) : TrayAgent(written(clipboard_watch)) {}
    // The agent stops before its tools go.
    ~CaptureTray() { stop(); }

    bool ready() { return engine_up(); }
    // Ready, and the clipboard watch has read its baseline.
    bool watching() {
        return ready() &&
               eventually([&] { return read_file(clipboard_runs().string()).find("run") != std::string::npos; });
    }

    json::value call(const std::string& method, json::value params = nullptr) {
        json::value reply = client->call(++next_id, method, std::move(params));
        // Nobody here reads the events this client was sent.
        client->notifications.clear();
        return reply;
    }
    json::array pending() {
        const json::value reply = call("agent.capture.list");
        const auto* result = reply.is_object() ? reply.as_object().if_contains("result") : nullptr;
        return result != nullptr && result->is_array() ? result->as_array() : json::array();
    }
    std::vector<std::string> pending_urls() {
        std::vector<std::string> urls;
        for (const auto& entry : pending()) urls.emplace_back(entry.at("url").as_string());
        return urls;
    }
    bool pending_has(const std::string& url) {
        const auto urls = pending_urls();
        return std::find(urls.begin(), urls.end(), url) != urls.end();
    }
    std::vector<std::string> transaction_ids(const json::value& reply) {
        std::vector<std::string> ids;
        const auto* result = reply.is_object() ? reply.as_object().if_contains("result") : nullptr;
        if (result == nullptr) return ids;
        for (const auto& id : result->at("transactionIds").as_array()) ids.emplace_back(id.as_string());
        return ids;
    }
    bool decline(const std::string& transaction_id) {
        const json::value reply =
            call("agent.capture.resolve", json::object{{"transactionId", transaction_id}, {"accepted", false}});
        return reply.as_object().contains("result");
    }

    // The reply bodies of the browser bridge for the request bodies, sent through the relay.
    std::vector<std::string> bridge(const std::vector<std::string>& bodies) const {
        return reply_bodies(relay_exchange(QUORVALE_NMH_BINARY, dirs.agent_data.path(), tools.path(), bodies));
    }
    std::string capture_status(const std::string& transaction_id) const {
        const json::object query{
            {"action", "capture_status"}, {"msg_id", 1}, {"transactionIds", json::array{transaction_id}}};
        const auto replies = bridge({json::serialize(query)});
        if (replies.size() != 1) return "no reply";
        const json::value reply = json::parse(replies[0]);
        const auto* status = reply.at("data").at("statuses").as_object().if_contains(transaction_id);
        return status != nullptr ? std::string(status->as_string()) : "missing";
    }
};

std::string bridge_download(const std::string& url, int msg_id) {
    return json::serialize(json::object{{"action", "download"}, {"msg_id", msg_id}, {"url", url}});
}

// ---- Files of a server are read only for the desktop of that machine ----


TEST(CaptureHardening, AServerReadsItsFilesOnlyForItsOwnDesktop) {
    AgentDirs dirs;
    TempDir files;
    const fs::path torrent = files.path() / "server-side.torrent";
    std::ofstream(torrent) << "d4:infoe";
    const fs::path package = files.path() / "plugin.json";
    std::ofstream(package) << R"({"identity":"p.server","version":"1"})";

    ServerProcess agent(dirs);
    ASSERT_NE(agent.port, 0) << agent.process->stderr_text();
    ASSERT_TRUE(eventually([&] { return agent.call("GET", "/api/v1/setup/status").status == 200u; }));
    const std::string key = "e2e-key-123";
    ASSERT_EQ(
        agent.call("POST", "/api/v1/setup", {{"Content-Type", "application/json"}}, R"({"token":")" + key + R"("})")
            .status,
        200u);

    // A web client with the access key, on this very machine.
    WsTestClient web(agent.port, {{"Authorization", "Bearer " + key}});
    ASSERT_TRUE(web.upgraded());
    web.hello();
    ASSERT_TRUE(eventually([&] { return engine_linked(web); })) << agent.process->stderr_text();
    const json::value unknown = error_data(web.call(3, "agent.no.such.method"));
    ASSERT_EQ(unknown.at("code"), json::value("unsupported"));

    const json::value torrent_reply =
        web.call(4, "agent.capture.submitTorrentFile", json::object{{"path", torrent.string()}, {"silent", true}});
    EXPECT_EQ(error_data(torrent_reply), unknown) << json::serialize(torrent_reply);
    const json::value plugin_reply = web.call(5, "agent.plugin.installFile", json::object{{"path", package.string()}});
    EXPECT_EQ(error_data(plugin_reply), unknown) << json::serialize(plugin_reply);
    // Nothing of the files reached the engine.
    EXPECT_EQ(json::serialize(web.call(6, "daemon.task.list")).find("server-side"), std::string::npos);
    EXPECT_EQ(json::serialize(web.call(7, "daemon.plugin.list")).find("p.server"), std::string::npos);

    // The desktop of the machine, which holds the agent token, still opens its torrent files.
    WsTestClient desktop(agent.port, bearer(dirs.token()));
    ASSERT_TRUE(desktop.upgraded());
    desktop.hello();
    const json::value opened =
        desktop.call(3, "agent.capture.submitTorrentFile", json::object{{"path", torrent.string()}, {"silent", true}});
    ASSERT_TRUE(opened.as_object().contains("result")) << json::serialize(opened);
    EXPECT_TRUE(opened.at("result").as_object().contains("taskId"));
}

// ---- A confirmed capture outlives an engine that is briefly away ----

TEST(CaptureHardening, AConfirmedCaptureWaitsOutAnEngineThatIsBrieflyAway) {
    CaptureTray agent;
    ASSERT_TRUE(agent.ready()) << agent.dirs.log();
    const auto ids = agent.transaction_ids(agent.call(
        "agent.capture.submit", submit_params("https://downloads.example/a.bin\nhttps://downloads.example/b.bin\n"
                                              "https://downloads.example/c.bin")));
    ASSERT_EQ(ids.size(), 3u);
    const std::vector<std::string> all{"https://downloads.example/a.bin", "https://downloads.example/b.bin",
                                       "https://downloads.example/c.bin"};

    // The engine dies, and the one the agent starts again is held back for now.
    std::ofstream(agent.engine_hold()) << "";
    const pid_t engine = find_engine(agent.dirs.engine_data.path());
    ASSERT_GT(engine, 0);
    ::kill(engine, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !engine_linked(*agent.client); })) << agent.dirs.log();

    const json::value failed =
        agent.call("agent.capture.resolve", json::object{{"transactionId", ids[1]}, {"accepted", true}});
    EXPECT_EQ(error_data(failed).at("retryable"), json::value(true)) << json::serialize(failed);
    // The capture is back where it was, and the bridge still sees it waiting.
    EXPECT_EQ(agent.pending_urls(), all);
    EXPECT_EQ(agent.capture_status(ids[1]), "pending");

    fs::remove(agent.engine_hold());
    ASSERT_TRUE(eventually([&] { return engine_linked(*agent.client); }, std::chrono::seconds(40))) << agent.dirs.log();
    const json::value created =
        agent.call("agent.capture.resolve", json::object{{"transactionId", ids[1]}, {"accepted", true}});
    ASSERT_TRUE(created.as_object().contains("result")) << json::serialize(created);
    const json::value task = agent.call("daemon.task.get", json::object{{"taskId", created.at("result").at("taskId")}});
    EXPECT_NE(json::serialize(task).find("https://downloads.example/b.bin"), std::string::npos)
        << json::serialize(task);
    EXPECT_EQ(agent.pending_urls(), (std::vector<std::string>{all[0], all[2]}));
    EXPECT_EQ(agent.capture_status(ids[1]), "accepted");
}

// ---- Copied texts: what fits is queued, and no link twice ----

std::string numbered_links(const std::string& stem, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "https://downloads.example/" + stem + std::to_string(i) + ".zip\n";
    return text;
}

TEST(CaptureHardening, ACopiedTextQueuesWhatFitsAndNoLinkTwice) {
    CaptureTray agent(true);
    ASSERT_TRUE(agent.watching()) << agent.dirs.log();

    // 250 links: the first 200 are taken.
    const std::string many = numbered_links("f", 250);
    agent.copy(many);
    ASSERT_TRUE(eventually([&] { return agent.pending().size() >= 200; })) << agent.dirs.log();
    // Copied again with one new link in front: only that one is queued.
    agent.copy("https://downloads.example/new.zip\n" + many);
    ASSERT_TRUE(eventually([&] { return agent.pending_has("https://downloads.example/new.zip"); })) << agent.dirs.log();
    auto urls = agent.pending_urls();
    EXPECT_EQ(urls.size(), 201u);
    EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()).size(), urls.size()) << "no link is queued twice";

    // A queue with room for two: of four copied links, the first two are queued.
    const auto filler =
        agent.transaction_ids(agent.call("agent.capture.submit", submit_params(numbered_links("fill", 797))));
    ASSERT_EQ(filler.size(), 797u);
    const std::string four =
        "https://downloads.example/g1.zip https://downloads.example/g2.zip "
        "https://downloads.example/g3.zip https://downloads.example/g4.zip";
    agent.copy(four);
    ASSERT_TRUE(eventually([&] { return agent.pending().size() >= 1000; })) << agent.dirs.log();
    urls = agent.pending_urls();
    EXPECT_EQ(std::vector<std::string>(urls.end() - 2, urls.end()),
              (std::vector<std::string>{"https://downloads.example/g1.zip", "https://downloads.example/g2.zip"}));

    // Those left out were never taken: with room again, copying the links anew queues them, and
    // only them.
    ASSERT_TRUE(agent.decline(filler[0]));
    ASSERT_TRUE(agent.decline(filler[1]));
    agent.copy("once more: " + four);
    ASSERT_TRUE(eventually([&] { return agent.pending_has("https://downloads.example/g4.zip"); })) << agent.dirs.log();
    urls = agent.pending_urls();
    EXPECT_EQ(urls.size(), 1000u);
    EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()).size(), urls.size()) << "no link is queued twice";
    EXPECT_TRUE(agent.pending_has("https://downloads.example/g3.zip"));
}

// ---- An own-scheme link is judged by the address it carries ----

TEST(CaptureHardening, ACopiedOwnSchemeLinkIsJudgedByTheAddressItCarries) {
    CaptureTray agent(true);
    ASSERT_TRUE(agent.watching()) << agent.dirs.log();
    agent.copy(
        "quorvale://download?url=file%3A%2F%2F%2Fetc%2Fpasswd\n"
        "quorvale://download?url=http%3A%2F%2F127.0.0.1%3A9%2Fsecret.zip\n"
        "quorvale://download?url=http%3A%2F%2F%5B%3A%3A1%5D%2Fsecret.iso\n"
        "quorvale://download?url=http%3A%2F%2Flocalhost%2Fsecret.zip\n"
        "quorvale://download?url=\n"
        "quorvale://download?url=%20%20\n"
        "quorvale://"
        "download?url=quorvale%3A%2F%2Fdownload%3Furl%3Dhttps%253A%252F%252Fdownloads.example%252Fnested.zip\n"
        "quorvale://download?url=https%3A%2F%2Fdownloads.example%2Fx.zip%0Ahttp%3A%2F%2F127.0.0.1%2Fsmuggled.zip\n"
        "quorvale://download?url=https%3A%2F%2Fdownloads.example%2Fcarried.zip\n");
    ASSERT_TRUE(eventually([&] { return agent.pending_has("https://downloads.example/carried.zip"); }))
        << agent.dirs.log();
    EXPECT_EQ(agent.pending_urls(), std::vector<std::string>{"https://downloads.example/carried.zip"});
}

// ---- Control characters never become a capture ----

TEST(CaptureHardening, AnAddressWithAControlCharacterIsRefusedAtEveryEntry) {
    CaptureTray agent(true);
    ASSERT_TRUE(agent.watching()) << agent.dirs.log();

    const std::string with_nul = std::string("https://downloads.example/a") + '\0' + "b.zip";
    const std::vector<std::string> refused = {
        with_nul,
        "https://downloads.example/\x1b[31mred.zip",
        "https://downloads.example/x.zip\rX-Injected: 1",
        "https://downloads.example/ok.zip\nhttps://downloads.example/c\x01.zip",
        "\nhttps://downloads.example/after-a-blank-line\x04.zip",
    };
    for (const auto& url : refused) {
        for (const bool silent : {false, true}) {
            SCOPED_TRACE(json::serialize(json::value(url)) + (silent ? " silent" : " prompted"));
            const json::value reply = agent.call("agent.capture.submit", submit_params(url, silent));
            EXPECT_EQ(error_data(reply), kInvalidUrl) << json::serialize(reply);
        }
    }
    // Through the browser bridge, alone or in a batch beside a good one.
    const json::object batch{{"action", "batch_download"},
                             {"msg_id", 2},
                             {"items", json::array{json::object{{"url", "https://downloads.example/fine.zip"}},
                                                   json::object{{"url", with_nul}}}}};
    const auto replies = agent.bridge({bridge_download(with_nul, 1), json::serialize(batch)});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], R"({"success":false,"message":"capture url is invalid","msg_id":1})");
    EXPECT_EQ(replies[1], R"({"success":false,"message":"capture url is invalid","msg_id":2})");
    EXPECT_TRUE(agent.pending().empty());
    EXPECT_EQ(json::serialize(agent.call("daemon.task.list")).find("downloads.example"), std::string::npos)
        << "nothing reached the engine";

    // A copied text: a control character ends a link, and what is left of it is no download.
    agent.copy(std::string("https://downloads.example/d\x01")
                   .append("e.zip https://downloads.example/f")
                   .append(1, '\0')
                   .append("g.zip https://downloads.example/copied.zip"));
    ASSERT_TRUE(eventually([&] { return agent.pending_has("https://downloads.example/copied.zip"); }))
        << agent.dirs.log();
    EXPECT_EQ(agent.pending_urls(), std::vector<std::string>{"https://downloads.example/copied.zip"});
}

// ---- Overlong addresses and a queue full in bytes ----

TEST(CaptureHardening, OverlongAddressesAndAQueueFullInBytesAreRefused) {
    CaptureTray agent(true);
    ASSERT_TRUE(agent.watching()) << agent.dirs.log();

    const std::string longest = address_of(65536);
    EXPECT_EQ(error_data(agent.call("agent.capture.submit", submit_params(address_of(65537)))), kInvalidUrl);
    EXPECT_EQ(error_data(agent.call("agent.capture.submit", submit_params(address_of(65537), true))), kInvalidUrl);
    const auto kept = agent.transaction_ids(agent.call("agent.capture.submit", submit_params(longest)));
    ASSERT_EQ(kept.size(), 1u);
    const auto replies = agent.bridge({bridge_download(address_of(65537, 'b'), 1)});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], R"({"success":false,"message":"capture url is invalid","msg_id":1})");

    // A copied text: the overlong links, plain or carried by an own-scheme link, are left out and
    // the short one beside them is queued.
    agent.copy(address_of(70000, 'c') + " quorvale://download?url=" + address_of(66000, 'd') +
               " https://downloads.example/short.zip");
    ASSERT_TRUE(eventually([&] { return agent.pending_has("https://downloads.example/short.zip"); }))
        << agent.dirs.log();
    EXPECT_EQ(agent.pending_urls(), (std::vector<std::string>{longest, "https://downloads.example/short.zip"}));

    // The queue holds at most 16 MiB: sixteen captures with a million bytes of cookies fit, a
    // seventeenth does not, while a small one still does.
    for (const auto& entry : agent.pending())
        ASSERT_TRUE(agent.decline(std::string(entry.at("transactionId").as_string())));
    const std::string cookies = "k=" + std::string(999'998, 'v');
    std::vector<std::string> heavy;
    for (int i = 0; i < 16; ++i) {
        const auto ids = agent.transaction_ids(
            agent.call("agent.capture.submit",
                       submit_params("https://downloads.example/heavy" + std::to_string(i) + ".zip", false, cookies)));
        ASSERT_EQ(ids.size(), 1u) << i;
        heavy.push_back(ids[0]);
    }
    const json::value full =
        agent.call("agent.capture.submit", submit_params("https://downloads.example/heavy16.zip", false, cookies));
    EXPECT_EQ(error_data(full), (json::object{{"code", "unavailable"}, {"retryable", true}})) << json::serialize(full);
    EXPECT_EQ(
        agent.transaction_ids(agent.call("agent.capture.submit", submit_params("https://downloads.example/light.zip")))
            .size(),
        1u);
    ASSERT_TRUE(agent.decline(heavy[0]));
    EXPECT_EQ(agent
                  .transaction_ids(agent.call("agent.capture.submit",
                                              submit_params("https://downloads.example/heavy16.zip", false, cookies)))
                  .size(),
              1u);
}

// ---- A session that lags gets the latest pending list, not every one before it ----

// Reads notifications until a pending list of `count` captures arrives; the sizes of the lists
// received on the way, in order.
std::vector<std::size_t> pending_lists_until(WsTestClient& client, std::size_t count) {
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 10000; ++i) {
        const json::value message = client.read_json();
        if (!message.is_object()) break;
        // {"params": {"event": {"service": "agent", "event": {"type": ..., "data": ...}}}}
        const auto* params = message.as_object().if_contains("params");
        const auto* service = params != nullptr ? params->as_object().if_contains("event") : nullptr;
        const auto* event = service != nullptr ? service->as_object().if_contains("event") : nullptr;
        if (event == nullptr || !event->is_object() || event->as_object().if_contains("type") == nullptr ||
            event->at("type") != json::value("pendingCapturesChanged")) {
            continue;
        }
        sizes.push_back(event->at("data").as_array().size());
        if (sizes.back() == count) break;
    }
    return sizes;
}

TEST(CaptureHardening, ASessionThatLagsGetsTheLatestPendingListOnly) {
    CaptureTray agent;
    ASSERT_TRUE(agent.ready()) << agent.dirs.log();
    auto slow = agent.connect();
    ASSERT_TRUE(slow);

    // Sixty downloads from the browser, each announcing the whole queue of 60 KB addresses, while
    // the session reads nothing.
    constexpr std::size_t kDownloads = 60;
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < kDownloads; ++i) {
        bodies.push_back(bridge_download(address_of(60'000, static_cast<char>('a' + i % 26)) + std::to_string(i),
                                         static_cast<int>(i + 1)));
    }
    const auto replies = agent.bridge(bodies);
    ASSERT_EQ(replies.size(), kDownloads);
    for (const auto& reply : replies)
        ASSERT_NE(reply.find(R"("success":true)"), std::string::npos) << reply.substr(0, 200);

    const auto sizes = pending_lists_until(*slow, kDownloads);
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.back(), kDownloads);
    EXPECT_LT(sizes.size(), kDownloads / 2) << "the lists the session could not take yet were replaced by newer ones";
    EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
}

}  // namespace
}  // namespace quorvale::e2e
