// The update check of a server-mode agent against two stand-in update sites: what the check asks
// of the sites, what it reports to /rpc clients, how it moves between sites, and what it refuses.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent_dirs.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::gateway::testing::Headers;
using agent::gateway::testing::WsTestClient;

// Only a build with test hooks can be pointed at stand-in sites.
#ifdef QUORVALE_TEST_HOOKS
#define UPDATE_CHECK_NEEDS_HOOKS() (void)0
#else
// GTEST_SKIP returns from the enclosing function, so this has to stand directly in the test body,
// before any site or agent is started. Inside a helper it would leave only the helper.
#define UPDATE_CHECK_NEEDS_HOOKS() GTEST_SKIP() << "the agent of this build checks only its built-in update sites"
#endif

// Given to the agent as its token and sent by connect() as the bearer; both ends must use the same
// value.
constexpr std::string_view kUpdateCheckKey = "update-check-key-1";
// As long as a SHA-256 in hex, so checksum lists built with it are well formed. No test here
// downloads a package to compare with it.
const std::string kZeroDigest(64, '0');

// The server package of this machine's processor, as the agent picks it.
std::string update_check_server_asset(std::string_view version) {
    utsname name{};
    ::uname(&name);
    const std::string_view machine(name.machine);
    // Any machine name other than these two counts as x64. On aarch64, version 0.7.0 gives
    // "quorvale-server-0.7.0-arm64.tar.gz".
    const bool arm = machine == "aarch64" || machine == "arm64";
    return "quorvale-server-" + std::string(version) + (arm ? "-arm64.tar.gz" : "-x64.tar.gz");
}

std::string update_check_release(std::string_view version) {
    // The outer version, 9.9.9, differs from the server's, so a check that read the wrong field
    // would show up in latestVersion. The two assets differ in size (1234 and 2345), and only the
    // x64 one has a download URL, given relative to the site.
    return R"({"version":"9.9.9","server":{"version":")" + std::string(version) + R"(","assets":{)" +
           R"("linux_x64":{"name":"quorvale-server-)" + std::string(version) + R"(-x64.tar.gz","size":1234,)" +
           R"("download_url":"/api/download/quorvale-server-)" + std::string(version) + R"(-x64.tar.gz?tag=v)" +
           std::string(version) + R"("},)" + R"("linux_arm64":{"name":"quorvale-server-)" + std::string(version) +
           R"(-arm64.tar.gz","size":2345}}}})";
}

// One stand-in update site on a loopback port, serving its own folder.
struct UpdateCheckSite {
    // Starts the site process on its folder and learns the port from its standard error. If the
    // listening line does not come, `port` stays 0, which a test can assert on.
    UpdateCheckSite() {
        process = std::make_unique<ChildProcess>(QUORVALE_UPDATE_SITE_BINARY, std::vector<std::string>{root.path().string()});
        process->wait_for_stderr("update-site listening on", std::chrono::seconds(10));
        static const std::regex listening(R"(listening on 127\.0\.0\.1:([0-9]+))");
        std::smatch match;
        const std::string text = process->stderr_text();
        if (std::regex_search(text, match, listening)) port = static_cast<std::uint16_t>(std::stoi(match[1]));
        // The default release is newer than the running 0.6.3, so a test that sets nothing else
        // finds an update.
        serve_release("stable", "0.7.0");
        // Lists the running version beside the new one, so that a test can see the notes leave out
        // what is already installed.
        write("changelog-stable.json",
              R"({"releases":[{"version":"0.7.0","published_at":"2026-12-01","body":"Faster checks"},)"
              R"({"version":"0.6.3","published_at":"2026-10-01","body":"Running one"}]})");
    }
    ~UpdateCheckSite() {
        // The site has nothing to save, so it is killed outright; the wait keeps it from outliving
        // its folder.
        process->signal(SIGKILL);
        process->wait_exit(std::chrono::seconds(5));
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    // Replaces the file while the site is running, which is how tests change its next answers
    // without a restart. Missing parent folders are created, as for
    // "download/v0.7.0/SHA256SUMS.txt".
    void write(const fs::path& relative, const std::string& text) const {
        fs::create_directories((root.path() / relative).parent_path());
        std::ofstream(root.path() / relative) << text;
    }
    // A release of the server component with its general checksum list.
    void serve_release(const std::string& channel, const std::string& version) const {
        write("release-" + channel + ".json", update_check_release(version));
        // Only the general list is written. A check first asks for SHA256SUMS-server.txt, does not
        // find it, and falls back to this one.
        write(fs::path("download") / ("v" + version) / "SHA256SUMS.txt",
              kZeroDigest + "  " + update_check_server_asset(version) + "\n");
    }
    // The site takes its behaviour from this file. The tests use "refuse", "stall", "broken",
    // "status 502" and "delay 1000".
    void switch_to(const std::string& mode) const { write("mode", mode); }
    // The requests seen so far, as "path?query".
    std::vector<std::string> requests() const {
        std::vector<std::string> seen;
        const std::string text = read_file((root.path() / "requests.jsonl").string());
        for (const auto line : ended_lines(text)) {
            const json::value entry = json::parse(line);
            const std::string query(entry.at("query").as_string());
            // The question mark is added only when there is a query, so expected values can be
            // written just as the request line would show them.
            seen.push_back(std::string(entry.at("path").as_string()) + (query.empty() ? "" : "?" + query));
        }
        return seen;
    }
    // Matches by prefix over the whole log since the site started: "/api/release" counts the
    // lookups of all channels, while "/api/release?channel=frontier" counts one channel's.
    std::size_t count(std::string_view path) const {
        std::size_t n = 0;
        for (const auto& request : requests()) n += request.starts_with(path) ? 1 : 0;
        return n;
    }

    // Declared before `process`, so it is destroyed after it and the folder is there for as long
    // as the site runs.
    TempDir root;
    std::unique_ptr<ChildProcess> process;
    std::uint16_t port = 0;
};

// A server-mode agent whose update sites are `sites`, with one /rpc client past its hello.
struct UpdateCheckAgent {
    // The order of `sites` is the agent's order of preference. `shared` must outlive this object;
    // tests use it to put files in place before the agent starts.
    explicit UpdateCheckAgent(const std::vector<const UpdateCheckSite*>& sites, std::map<std::string, std::string> extra = {},
                              const AgentDirs* shared = nullptr)
        : dirs_ref(shared ? *shared : own_dirs) {
        std::string bases;
        for (const auto* site : sites) bases += (bases.empty() ? "" : " ") + site->base();
        // The bases are joined by single spaces. emplace leaves a key that is already there alone,
        // so whatever a test passes in `extra` wins over these three defaults.
        extra.emplace("QUORVALE_TEST_UPDATE_SITES", bases);
        // Names a file that is not created, so the agent reports a plain server install even when
        // the tests themselves run in a container.
        extra.emplace("QUORVALE_TEST_CONTAINER_MARKER", (dirs_ref.agent_data.path() / "no-container-marker").string());
        extra.emplace("QUORVALE_TOKEN", std::string(kUpdateCheckKey));
        server = std::make_unique<ServerProcess>(dirs_ref, extra);
        // Without a port there is nothing to connect to; `client` stays null and ready() reports
        // it.
        if (server->port == 0) return;
        // The listener is bound before the gateway serves: retry the upgrade until it does.
        eventually([&] {
            client = connect();
            return client != nullptr;
        });
    }
    // Gives null when the upgrade is refused, which the constructor's retry relies on. Tests also
    // use it to open a second connection to the same agent.
    std::unique_ptr<WsTestClient> connect() const {
        auto connected = std::make_unique<WsTestClient>(server->port, bearer(std::string(kUpdateCheckKey)));
        if (!connected->upgraded()) return nullptr;
        connected->hello();
        return connected;
    }
    bool ready() const { return client != nullptr; }
    std::string log() const {
        return dirs_ref.log() + (server && server->process ? server->process->stderr_text() : std::string());
    }

    // Ids start at 101, well below the 1001 and 1002 that some tests write into raw messages, so
    // replies cannot be confused.
    json::value check(json::value params) { return client->call(++next_id, "agent.update.check", std::move(params)); }

    // The update statuses of the updateChanged events read so far, oldest first, after reading on
    // until there are at least `wanted` of them; forgets what was read.
    std::vector<json::value> take_update_events(std::size_t wanted = 0) {
        const auto statuses_read = [this] {
            std::vector<json::value> statuses;
            for (const auto& message : client->notifications) {
                // Searches the message's text for the event name, so the check does not depend on
                // how deeply the event is nested.
                if (json::serialize(message).find("\"updateChanged\"") == std::string::npos) continue;
                statuses.push_back(find_update_status(message));
            }
            return statuses;
        };
        auto statuses = statuses_read();
        // Reads at most 50 further messages and stops early when a read gives null. It can
        // therefore return fewer than `wanted`, and callers have to check the size.
        for (int i = 0; i < 50 && statuses.size() < wanted; ++i) {
            json::value next = client->read_json();
            if (next.is_null()) break;
            client->notifications.push_back(std::move(next));
            statuses = statuses_read();
        }
        // Drops every kept notification, not just the update events, so the next call sees only
        // what arrives after this one.
        client->notifications.clear();
        return statuses;
    }
    // The update status in the agent's snapshot.
    json::value snapshot_status() { return find_update_status(client->call(++next_id, "system.snapshot")); }

    // Has to stay above `dirs_ref`, which may refer to it. Members go in reverse order: the client
    // first, then the server, and the folders last.
    AgentDirs own_dirs;
    const AgentDirs& dirs_ref;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<WsTestClient> client;
    std::int64_t next_id = 100;
};

// Returns a reference into `reply`, or a shared null when there is no result. The reply must be
// kept in a variable if the reference is; copying the result into a value within the same
// statement also works, as most tests do.
const json::value& update_check_result(const json::value& reply) {
    static const json::value none;
    const auto* result = reply.as_object().if_contains("result");
    return result ? *result : none;
}

// Follows one successful check through its answer, its events and the exact requests it makes,
// then tries the channel argument on the same agent.
TEST(UpdateCheck, AClientCheckFindsTheServerPackageOnThePreferredSite) {
    UPDATE_CHECK_NEEDS_HOOKS();
    UpdateCheckSite first;
    UpdateCheckSite second;
    ASSERT_NE(first.port, 0);
    UpdateCheckAgent agent({&first, &second});
    ASSERT_TRUE(agent.ready()) << agent.log();
    const json::value initial = agent.snapshot_status();
    EXPECT_EQ(initial.at("installKind"), "serverBinary") << json::serialize(initial);
    EXPECT_TRUE(initial.at("manualReason").is_null());
    // Forgets whatever was sent during start-up, so that the two events counted below belong to
    // the check.
    agent.take_update_events();

    const json::value reply = agent.check(json::object{});
    const json::value& status = update_check_result(reply);
    ASSERT_TRUE(status.is_object()) << json::serialize(reply) << agent.log();
    EXPECT_EQ(status.at("phase"), "available");
    EXPECT_EQ(status.at("hasUpdate"), true);
    EXPECT_EQ(status.at("channel"), "stable");
    EXPECT_EQ(status.at("latestVersion"), "0.7.0");
    EXPECT_EQ(status.at("assetName"), json::value(update_check_server_asset("0.7.0")));
    // Follows the sizes in update_check_release(): 2345 for arm64 and 1234 for x64.
    EXPECT_EQ(status.at("assetSize"), update_check_server_asset("0.7.0").find("arm64") != std::string::npos ? 2345 : 1234);
    EXPECT_TRUE(status.at("manualReason").is_null()) << json::serialize(status);
    EXPECT_EQ(status.at("releasePageUrl"), json::value(first.base() + "/changelog"));
    // Version 0.6.3 is in the site's changelog but not here, because it is the version already
    // running.
    EXPECT_EQ(json::serialize(status.at("notes")),
              R"([{"version":"0.7.0","publishedAt":"2026-12-01","body":"Faster checks"}])");
    // A lower bound that tells milliseconds from seconds: a count in seconds would be about a
    // thousand times smaller.
    EXPECT_GT(status.at("checkedAtMs").to_number<std::uint64_t>(), 1'700'000'000'000u);
    // The release gives a download URL for x64 alone. The relative path comes back joined to the
    // base of the site that answered.
    if (update_check_server_asset("0.7.0").find("x64") != std::string::npos) {
        EXPECT_EQ(status.at("downloadUrl"),
                  json::value(first.base() + "/api/download/quorvale-server-0.7.0-x64.tar.gz?tag=v0.7.0"));
    }

    // One event when the check begins and one when it ends; the last carries the same status as
    // the reply.
    const auto events = agent.take_update_events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].at("phase"), "checking");
    EXPECT_EQ(events[1], status);

    // The order is part of the expectation: the lookup, the notes since the running version, then
    // the server checksum list and the general one it falls back to. The second site hears nothing
    // while the first answers.
    EXPECT_EQ(first.requests(), (std::vector<std::string>{
                                    "/api/release?channel=stable",
                                    "/api/changelog?per_page=50&since=v0.6.3&channel=stable",
                                    "/api/download/SHA256SUMS-server.txt?tag=v0.7.0",
                                    "/api/download/SHA256SUMS.txt?tag=v0.7.0",
                                }));
    EXPECT_TRUE(second.requests().empty());

    // " frontier " checks frontier; unknown channels are refused before anything happens.
    first.serve_release("frontier", "0.8.0-beta.1");
    const json::value frontier = update_check_result(agent.check(json::object{{"channel", " frontier "}}));
    ASSERT_TRUE(frontier.is_object());
    EXPECT_EQ(frontier.at("channel"), "frontier");
    EXPECT_EQ(frontier.at("latestVersion"), "0.8.0-beta.1");
    EXPECT_EQ(first.count("/api/release?channel=frontier"), 1u);
    // The frontier check's own two events may still be on their way after its answer.
    EXPECT_EQ(agent.take_update_events(2).size(), 2u);
    const std::size_t seen = first.requests().size();
    // "Stable" is refused although "stable" is a channel: spaces around a name are trimmed, but
    // its case has to match.
    for (const char* refused : {"beta", "Stable"}) {
        SCOPED_TRACE(refused);
        const json::value error = agent.check(json::object{{"channel", refused}});
        ASSERT_TRUE(error.as_object().contains("error")) << json::serialize(error);
        EXPECT_EQ(error.at("error").at("code"), -32000);
        EXPECT_EQ(error.at("error").at("message"), "agent RPC failed");
        EXPECT_EQ(error.at("error").at("data").at("code"), "invalidArgument");
        EXPECT_EQ(error.at("error").at("data").at("field"), "channel");
    }
    // This round trip brings in any event sent before its reply. Without it, the empty list below
    // could merely mean that nothing had been read yet, since take_update_events() reads no
    // further when nothing is wanted.
    agent.snapshot_status();
    EXPECT_TRUE(agent.take_update_events().empty());
    EXPECT_EQ(first.requests().size(), seen);
}

// Times the two ways of moving to the second site: a refusal must beat the 3 s stagger, while
// silence must wait for it.
TEST(UpdateCheck, ARefusingSiteHandsOverAtOnceAndASilentOneAfterTheStagger) {
    UPDATE_CHECK_NEEDS_HOOKS();
    UpdateCheckSite first;
    UpdateCheckSite second;
    first.switch_to("refuse");
    {
        // Scoped so that this agent is gone before the next part. The later agent has folders of
        // its own and does not know which site answered here, so it asks the first one first
        // again.
        UpdateCheckAgent agent({&first, &second});
        ASSERT_TRUE(agent.ready()) << agent.log();
        const auto started = std::chrono::steady_clock::now();
        const json::value status = update_check_result(agent.check(json::object{}));
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(status.is_object()) << agent.log();
        EXPECT_EQ(status.at("phase"), "available");
        // The stagger is 3 s: a refusal does not wait for it.
        EXPECT_LT(took, std::chrono::milliseconds(2500));
        EXPECT_EQ(status.at("releasePageUrl"), json::value(second.base() + "/changelog"));
        EXPECT_EQ(first.count("/api/release"), 1u);
        EXPECT_EQ(second.count("/api/release"), 1u);
        EXPECT_EQ(second.count("/api/download/SHA256SUMS.txt"), 1u);

        // The site that answered is asked first next time.
        first.switch_to("");
        // The first site is no longer refusing, yet its count stays at 1 and the second's goes to
        // 2: the choice comes from the last success, not from the configured order.
        ASSERT_TRUE(update_check_result(agent.check(json::object{})).is_object());
        EXPECT_EQ(first.count("/api/release"), 1u);
        EXPECT_EQ(second.count("/api/release"), 2u);
    }
    first.switch_to("stall");
    UpdateCheckAgent agent({&first, &second});
    ASSERT_TRUE(agent.ready()) << agent.log();
    const auto started = std::chrono::steady_clock::now();
    const json::value status = update_check_result(agent.check(json::object{}));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(status.is_object()) << agent.log();
    EXPECT_EQ(status.at("phase"), "available");
    // Set 100 ms under the stagger to leave room for timer and clock rounding.
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_EQ(status.at("releasePageUrl"), json::value(second.base() + "/changelog"));
}

// The site offers 0.6.3, the version that is running, so the check must end after the release
// lookup.
TEST(UpdateCheck, TheRunningVersionIsUpToDateWithoutNotesOrChecksums) {
    UPDATE_CHECK_NEEDS_HOOKS();
    UpdateCheckSite site;
    site.serve_release("stable", "0.6.3");
    UpdateCheckAgent agent({&site});
    ASSERT_TRUE(agent.ready()) << agent.log();
    const json::value status = update_check_result(agent.check(json::object{{"channel", "stable"}}));
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status.at("phase"), "upToDate");
    EXPECT_EQ(status.at("hasUpdate"), false);
    EXPECT_EQ(status.at("assetName"), "");
    // Comparing the whole log, not just a count, shows that neither the changelog nor a checksum
    // list was asked for.
    EXPECT_EQ(site.requests(), std::vector<std::string>{"/api/release?channel=stable"});
}

// Checks from two connections share one lookup. The stalling first site keeps that lookup open for
// about the stagger, long enough for the second check to join it.
TEST(UpdateCheck, TwoChecksAtOnceMakeOneLookup) {
    UPDATE_CHECK_NEEDS_HOOKS();
    UpdateCheckSite first;
    UpdateCheckSite second;
    first.switch_to("stall");
    UpdateCheckAgent agent({&first, &second});
    ASSERT_TRUE(agent.ready()) << agent.log();
    auto other = agent.connect();
    ASSERT_TRUE(other);
    agent.client->send(R"({"jsonrpc":"2.0","id":1001,"method":"agent.update.check","params":{}})");
    // Seeing the request at the site proves the first check is under way; sent any earlier, the
    // second could be the one to start the lookup.
    ASSERT_TRUE(eventually([&] { return first.count("/api/release") == 1; }));
    // Asks for another channel on purpose. The answer still says "stable", which shows that this
    // check joined the running one and did not start its own.
    other->send(R"({"jsonrpc":"2.0","id":1002,"method":"agent.update.check","params":{"channel":"frontier"}})");
    const json::value a = update_check_result(agent.client->reply_to(1001));
    const json::value b = update_check_result(other->reply_to(1002));
    ASSERT_TRUE(a.is_object() && b.is_object()) << agent.log();
    EXPECT_EQ(a, b);
    EXPECT_EQ(b.at("channel"), "stable");
    EXPECT_EQ(first.count("/api/release"), 1u);
    EXPECT_EQ(second.count("/api/release"), 1u);
}

TEST(UpdateCheck, TwoChecksOnOneConnectionRunInTurn) {
    UPDATE_CHECK_NEEDS_HOOKS();
    UpdateCheckSite site;
    site.serve_release("stable", "0.7.0");
    // Slow answers keep the first check going long enough for the second to arrive in the middle
    // of it.
    site.switch_to("delay 1000");
    UpdateCheckAgent agent({&site});
    ASSERT_TRUE(agent.ready()) << agent.log();
    // Every request to the site takes a second: the lookup, the checksum list and the notes.
    agent.client->read_step = std::chrono::seconds(60);
    agent.client->send(R"({"jsonrpc":"2.0","id":1001,"method":"agent.update.check","params":{"channel":"stable"}})");
    ASSERT_TRUE(eventually([&] { return site.count("/api/release") == 1; }));
    agent.client->send(R"({"jsonrpc":"2.0","id":1002,"method":"agent.update.check","params":{"channel":"stable"}})");
    // The second check waits behind the first on the connection's lane: the first is answered
    // before the second starts, and the second makes a lookup of its own.
    const json::value first = agent.client->reply_to(1001);
    ASSERT_TRUE(first.is_object()) << agent.log();
    const json::value second = agent.client->reply_to(1002);
    ASSERT_TRUE(second.is_object()) << agent.log();
    // A reply to 1002 that was read while waiting for 1001 would have been kept among the
    // notifications.
    for (const auto& kept : agent.client->notifications) {
        EXPECT_FALSE(kept.as_object().contains("id") && kept.at("id") == json::value(1002)) << "answered out of turn";
    }
    const json::value a = update_check_result(first);
    const json::value b = update_check_result(second);
    ASSERT_TRUE(a.is_object() && b.is_object()) << json::serialize(first) << "\n" << json::serialize(second) << agent.log();
    EXPECT_EQ(a.at("latestVersion"), b.at("latestVersion"));
    // The site logs each request as it arrives. Checks in turn make the same requests twice over,
    // the second lookup after every request of the first check; a second check started before the
    // first was answered would have its lookup among them.
    const std::vector<std::string> seen = site.requests();
    // Skips the first entry, which is the first check's own lookup; an empty log starts at its end
    // instead of stepping past it. With four requests per check, the second lookup is found at
    // index 4, and entries 0 to 3 must equal entries 4 to 7.
    const auto second_lookup = std::find_if(seen.begin() + (seen.empty() ? 0 : 1), seen.end(),
                                            [](const std::string& request) { return request.starts_with("/api/release"); });
    ASSERT_NE(second_lookup, seen.end()) << "each check on one connection makes its own lookup";
    EXPECT_EQ(std::vector<std::string>(seen.begin(), second_lookup), std::vector<std::string>(second_lookup, seen.end()))
        << "the second check started before the first was answered";
}

// The caller gets a retryable error, while the failure also stays in the snapshot for clients that
// did not ask.
TEST(UpdateCheck, BothSitesFailingLeaveAFailedNetworkStatus) {
    UPDATE_CHECK_NEEDS_HOOKS();
    UpdateCheckSite first;
    UpdateCheckSite second;
    first.switch_to("status 502");
    second.switch_to("broken");
    UpdateCheckAgent agent({&first, &second});
    ASSERT_TRUE(agent.ready()) << agent.log();
    const json::value error = agent.check(json::object{});
    ASSERT_TRUE(error.as_object().contains("error")) << json::serialize(error);
    EXPECT_EQ(error.at("error").at("data").at("code"), "unavailable");
    EXPECT_EQ(error.at("error").at("data").at("retryable"), true);
    const json::value status = agent.snapshot_status();
    EXPECT_EQ(status.at("phase"), "failed");
    EXPECT_EQ(status.at("failure"), "network");
    // The detail is that of the first site's 502; the second site's unreadable answer does not
    // replace it.
    EXPECT_EQ(status.at("errorDetail"), "update API returned status 502");
}

// Each row puts a path where a plain version or file name belongs. The update is still announced,
// but as one that has to be installed by hand.
TEST(UpdateCheck, SiteDataThatWouldNameAPathLeavesNoUsableAsset) {
    UPDATE_CHECK_NEEDS_HOOKS();
    UpdateCheckSite site;
    UpdateCheckAgent agent({&site});
    ASSERT_TRUE(agent.ready()) << agent.log();
    // The first row's version is the one that climbs, with a plain asset name; in the others the
    // version is plain and the asset name is at fault.
    const struct {
        const char* what;
        std::string version;
        std::string asset;
    } rows[] = {
        {"a pre-release climbing out", "1.0.0-a/../../x", "q.tar.gz"},
        {"an absolute asset", "1.0.1", "/etc/cron.d/q"},
        {"an asset climbing out", "1.0.2", "../../q.tar.gz"},
        {"a backslash", "1.0.3", "..\\q.tar.gz"},
        {"a drive", "1.0.4", "C:q.tar.gz"},
        {"dot-dot", "1.0.5", ".."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The same asset is offered for both processors, so every row tests the same thing on
        // either machine.
        json::object asset{{"name", row.asset}, {"size", 10}};
        json::object release{{"server", json::object{{"version", row.version},
                                                     {"assets", json::object{{"linux_x64", asset}, {"linux_arm64", asset}}}}}};
        site.write("release-stable.json", json::serialize(release));
        // Lists the asset, so a missing checksum cannot be what makes it unusable. In the first
        // row the path climbs from download/v1.0.0-a up to the site's folder and ends in "x",
        // still inside it.
        site.write(fs::path("download") / ("v" + row.version) / "SHA256SUMS.txt", kZeroDigest + "  " + row.asset + "\n");
        const json::value status = update_check_result(agent.check(json::object{}));
        ASSERT_TRUE(status.is_object()) << agent.log();
        EXPECT_EQ(status.at("phase"), "available");
        EXPECT_EQ(status.at("hasUpdate"), true);
        EXPECT_EQ(status.at("manualReason"), "noAsset");
        // The log is not cleared between rows, so this also covers the rows before: no checksum
        // list is fetched for any of these names.
        EXPECT_EQ(site.count("/api/download/"), 0u);
        // A download has nothing to start from.
        const json::value refused = agent.client->call(++agent.next_id, "agent.update.download");
        EXPECT_EQ(refused.at("error").at("data").at("code"), "unsupported") << json::serialize(refused);
    }
    // Checked once after all rows: neither the checks nor the refused downloads created the
    // updates folder.
    EXPECT_FALSE(fs::exists(agent.dirs_ref.agent_dir() / "updates"));
}

// The container marker changes the install kind and rules out an in-app install, but an update is
// still looked for and reported.
TEST(UpdateCheck, InAContainerTheServerIsAManagedPackage) {
    UPDATE_CHECK_NEEDS_HOOKS();
    UpdateCheckSite site;
    AgentDirs dirs;
    const fs::path marker = dirs.agent_data.path() / "dockerenv";
    std::ofstream(marker) << "";
    // The marker given here takes the place of the constructor's default, and the folders are
    // shared because the marker lies in them.
    UpdateCheckAgent agent({&site}, {{"QUORVALE_TEST_CONTAINER_MARKER", marker.string()}}, &dirs);
    ASSERT_TRUE(agent.ready()) << agent.log();
    const json::value initial = agent.snapshot_status();
    EXPECT_EQ(initial.at("installKind"), "docker");
    EXPECT_EQ(initial.at("manualReason"), "managedPackage");
    const json::value status = update_check_result(agent.check(json::object{}));
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status.at("installKind"), "docker");
    EXPECT_EQ(status.at("manualReason"), "managedPackage");
    EXPECT_EQ(status.at("hasUpdate"), true);
    // No in-app install is possible, so no checksum list is fetched; the notes still are.
    EXPECT_EQ(site.count("/api/download/"), 0u);
    EXPECT_EQ(site.count("/api/changelog"), 1u);
}

// A pending record left by an install is compared with the running 0.6.3: a newer target means the
// install did not finish, and the same version means it did.
TEST(UpdateCheck, ThePendingRecordIsJudgedAtStart) {
    UPDATE_CHECK_NEEDS_HOOKS();
    const auto record = [](std::string_view target) {
        return "{\n  \"targetVersion\": \"" + std::string(target) +
               "\",\n  \"fromVersion\": \"0.6.2\",\n  \"assetName\": \"q.tar.gz\",\n  \"createdAtMs\": 1700000000000,\n"
               "  \"channel\": \"stable\"\n}";
    };
    // The second row's "v0.6.3" has a leading v and must still count as the running version.
    // `line` is null where there is no log line to wait for.
    const struct {
        const char* what;
        std::string text;
        const char* phase;
        const char* line;
        bool updates_left;
    } rows[] = {
        {"newer target", record("0.6.4"), "failed", "previous update did not complete", true},
        {"the running version", record("v0.6.3"), "idle", "update installed; cleaning update files", false},
        // Dropped with a DEBUG line, which a server's standard error does not show.
        {"not a record", "{\"targetVersion\": 3", "idle", nullptr, true},
    };
    UpdateCheckSite site;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        AgentDirs dirs;
        const fs::path updates = dirs.agent_dir() / "updates";
        // A version folder beside the record shows whether the agent clears the whole updates
        // folder or just the record.
        fs::create_directories(updates / "0.6.4");
        // Has to be written before the agent starts, because the record is judged only then. Each
        // row has its own folders, so no row sees another's leftovers.
        std::ofstream(updates / "pending.json") << row.text;
        UpdateCheckAgent agent({&site}, {}, &dirs);
        ASSERT_TRUE(agent.ready()) << agent.log();
        if (row.line != nullptr) {
            ASSERT_TRUE(agent.server->process->wait_for_stderr(row.line)) << agent.log();
        }
        // The record goes in all three cases. Waiting for that first matters for the idle rows,
        // whose phase could also read "idle" before the record has been judged.
        ASSERT_TRUE(eventually([&] { return !fs::exists(updates / "pending.json"); }));
        json::value status;
        ASSERT_TRUE(eventually([&] {
            status = agent.snapshot_status();
            return status.is_object() && status.at("phase") == row.phase;
        })) << json::serialize(status);
        EXPECT_FALSE(fs::exists(updates / "pending.json"));
        // Only a finished install clears the folder; after a failed one or an unreadable record,
        // the 0.6.4 folder is still there.
        EXPECT_EQ(fs::exists(updates), row.updates_left);
        if (std::string_view(row.phase) == "failed") {
            EXPECT_EQ(status.at("failure"), "installIncomplete");
            EXPECT_EQ(status.at("hasUpdate"), true);
            EXPECT_EQ(status.at("latestVersion"), "0.6.4");
            EXPECT_EQ(status.at("errorDetail"), "running version 0.6.3 after installing 0.6.4");
        }
    }
}

// Runs the agent from a folder of the test's own, because the clean-up works on the files around
// the running binary.
TEST(UpdateCheck, LeftoversBesideACopiedAgentAreCleanedTwoLevelsDown) {
    UPDATE_CHECK_NEEDS_HOOKS();
    TempDir install;
    const fs::path home = install.path() / "quorvale";
    fs::create_directories(home);
    const fs::path agent_copy = home / "quorvale-agent";
    std::error_code linked;
    // A hard link avoids copying the binary, but it cannot cross file systems; the copy below
    // covers that case.
    fs::create_hard_link(QUORVALE_AGENT_BINARY, agent_copy, linked);
    if (linked) fs::copy_file(QUORVALE_AGENT_BINARY, agent_copy);
    const auto leftover = [&home](const fs::path& relative) {
        fs::create_directories((home / relative).parent_path());
        std::ofstream(home / relative) << "old";
        return home / relative;
    };
    // The depths are counted from the agent's folder: "a/b" is two levels down and is cleaned,
    // "a/b/c" is three and is left. "portable_data" is left although it is one level down, and so
    // is a file without the old-file ending.
    const fs::path beside = leftover("quorvale-agent.quorvale-old");
    const fs::path two_down = leftover("a/b/two.quorvale-old");
    const fs::path three_down = leftover("a/b/c/three.quorvale-old");
    const fs::path portable = leftover("portable_data/kept.quorvale-old");
    const fs::path unrelated = leftover("a/notes.txt");

    AgentDirs dirs;
    UpdateCheckSite site;
    auto env = dirs.env();
    // The agent is started directly here, not through ServerProcess, so its bind address and
    // update site are set by hand. Port 0 lets the system choose a free one.
    env.erase("QUORVALE_AGENT_BIND");
    env["QUORVALE_BIND"] = "127.0.0.1:0";
    env["QUORVALE_TEST_UPDATE_SITES"] = site.base();
    ChildProcess agent(agent_copy.string(), {"--server"}, env);
    // Both deletions are awaited before looking at what must remain, since the clean-up runs after
    // the process has started.
    ASSERT_TRUE(eventually([&] { return !fs::exists(beside) && !fs::exists(two_down); })) << agent.stderr_text();
    EXPECT_TRUE(fs::exists(three_down));
    EXPECT_TRUE(fs::exists(portable));
    EXPECT_TRUE(fs::exists(unrelated));
    EXPECT_TRUE(fs::exists(agent_copy));
    agent.signal(SIGTERM);
    // Only asks that the agent ends in time; its exit status is not checked.
    EXPECT_TRUE(agent.wait_exit(kStartLimit).has_value());
}

}  // namespace
}  // namespace quorvale::e2e
