// device_meta_test.cpp: the facts the device metadata report sends: the body's members and order,
// where the download folder comes from, and when the task looks at them again.
#include "device_meta/device_meta.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "protocol/agent_event.hpp"
#include "protocol/config.hpp"
#include "protocol/daemon_event.hpp"

#include "base/testing/temp_files.hpp"

namespace quorvale::agent::device_meta {
namespace {

// The tests check the device metadata report at two levels. Three of them call the functions for
// the body, the folder choice and the user's download folder directly, the last of these over a
// stand-alone environment and a temporary home. The final test runs the whole task on an
// io_context that is polled by hand and a clock that is moved by hand, so no real time passes.
// There the rig publishes engine configuration on the hub, the task turns it into a report, and
// the recording cloud keeps the body as text for comparison.
class DeviceMetaEnvironment final : public Environment {
public:
    // A name that was never set gives nullopt, while a name set to "" gives an engaged empty
    // string, so a test can tell the two apart.
    std::optional<std::string> get(std::string_view name) const override {
        auto found = values.find(std::string(name));
        return found == values.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<std::string> passwd_home() const override { return passwd; }
    std::map<std::string, std::string> values;
    std::optional<std::string> passwd;
};

// The whole text is compared because member order counts: the JSON object keeps the order of
// insertion. The account id "u-1" is set in the report but appears in neither body.
TEST(DeviceMetaReport, BodyMembersInOrderWithNullForNoFolder) {
    DeviceMetaReport report{.account_id = "u-1", .default_save_dir = "/srv/dl", .app_version = "0.6.3", .path_style = "posix"};
    EXPECT_EQ(json::serialize(report_body(report)), R"({"defaultSaveDir":"/srv/dl","pathStyle":"posix","appVersion":"0.6.3"})");
    // Without a folder the member stays in the body with the value null; it is not left out.
    report.default_save_dir.reset();
    EXPECT_EQ(json::serialize(report_body(report)), R"({"defaultSaveDir":null,"pathStyle":"posix","appVersion":"0.6.3"})");
}

// The engine's folder wins when something is left of it after trimming. The callback supplies the
// fallback, and its nullopt is passed on as the result.
TEST(DeviceMetaReport, EngineFolderTrimmedElseTheUserFolder) {
    const auto user = [] { return std::optional<std::string>("/home/u/Downloads"); };
    const auto none = [] { return std::optional<std::string>(); };
    EXPECT_EQ(default_save_dir("  /srv/dl  ", user), "/srv/dl");
    // U+3000 takes three bytes in UTF-8, so a trim that knows only ASCII blanks would leave it in
    // front of the path.
    EXPECT_EQ(default_save_dir("\u3000/srv/dl\t", user), "/srv/dl") << "Unicode white space";
    EXPECT_EQ(default_save_dir(" \t ", user), "/home/u/Downloads");
    EXPECT_EQ(default_save_dir(std::nullopt, user), "/home/u/Downloads");
    EXPECT_EQ(default_save_dir(std::nullopt, none), std::nullopt);
}

TEST(DeviceMetaReport, UserDownloadFolderFromUserDirs) {
    test_files::TempDir home;
    // The environment below holds HOME and nothing else, so the file is looked for in .config
    // under that home.
    const auto config = home.path() / ".config";
    std::filesystem::create_directories(config);
    struct Row {
        const char* name;
        std::string file;  // empty: no user-dirs.dirs
        std::optional<std::string> expected;
    };
    const std::string h = home.path().string();
    // With a home of /tmp/t, "$HOME/Fetched" gives /tmp/t/Fetched and "/data/dl/" loses its final
    // slash. The last three rows all end at the fallback, Downloads under the home.
    const std::vector<Row> rows = {
        {"home-relative", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", h + "/Fetched"},
        {"absolute", "XDG_DOWNLOAD_DIR=\"/data/dl/\"\n", "/data/dl"},
        {"set to the home folder: unset", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", h + "/Downloads"},
        {"unquoted: malformed", "XDG_DOWNLOAD_DIR=$HOME/x\n", h + "/Downloads"},
        {"no file", "", h + "/Downloads"},
    };
    for (const auto& row : rows) {
        // Clears what the previous row wrote, or "no file" would read the "unquoted" row's file.
        // Removing a file that is not there is no error, so the first row passes too.
        std::filesystem::remove(config / "user-dirs.dirs");
        // The stream is a temporary: it is flushed and closed at the end of the statement, before
        // the folder is read.
        if (!row.file.empty()) std::ofstream(config / "user-dirs.dirs") << row.file;
        DeviceMetaEnvironment env;
        env.values["HOME"] = h;
        EXPECT_EQ(user_download_dir(env), row.expected) << row.name;
    }
    // Neither HOME nor a passwd home gives no folder at all. Once the passwd home is set it takes
    // the place of HOME, with the same Downloads fallback.
    DeviceMetaEnvironment homeless;
    EXPECT_EQ(user_download_dir(homeless), std::nullopt);
    homeless.passwd = "/home/p";
    EXPECT_EQ(user_download_dir(homeless), std::optional<std::string>("/home/p/Downloads"));
}

// The cloud as the task sees it: one signed-in account, and every report it was sent.
class DeviceMetaRecordingCloud final : public DeviceMetaCloud {
public:
    net::awaitable<std::optional<std::string>> current_account_id() override { co_return std::string("u-1"); }
    net::awaitable<Result<void, cloud::CloudError>> patch_current(json::value body) override {
        // Stored as serialized text, so a later comparison also catches a change in member order.
        sent.push_back(json::serialize(body));
        co_return Result<void, cloud::CloudError>{};
    }
    std::vector<std::string> sent;
};

// The task on a manual clock, its events published by the test.
struct DeviceMetaRunRig {
    // The hub starts with empty tables, so no engine folder is known and the first report falls
    // back to user_dir.
    DeviceMetaRunRig() : hub(event_hub::AgentStateTables{}), cloud(std::make_shared<DeviceMetaRecordingCloud>()) {
        net::co_spawn(io,
                      run(DeviceMetaContext{.cloud = cloud,
                                            .hub = hub,
                                            .shutdown = shutdown,
                                            .clock = &clock,
                                            .user_dir = [] { return std::optional<std::string>("/home/u/Downloads"); }}),
                      net::detached);
        // Spawning only queues the task. Polling here carries it through its first report to its
        // first wait before the test body begins.
        settle();
    }
    // The task must end while the members it uses are alive. io is declared first and destroyed
    // last, so a coroutine left suspended would outlast the clock and the token.
    ~DeviceMetaRunRig() {
        shutdown.cancel();
        settle();
    }
    void settle() {
        // An io_context that ran out of work is stopped, and poll would return at once without
        // running anything. restart clears that state.
        io.restart();
        io.poll();
    }
    void advance(async::Clock::duration by) {
        clock.advance(by);
        settle();
    }
    // The engine announces its configuration with `folder` as its download folder.
    void engine_config(std::uint64_t revision, const std::string& folder) {
        protocol::DaemonEvent event;
        event.payload = protocol::DaemonConfigSnapshot{.revision = revision, .values = {{"default_save_dir", folder}}};
        hub.publish(protocol::AgentEvent::daemon(std::move(event)));
        // Lets the task see the event before the clock moves; otherwise its half second would
        // start counting from a later time.
        settle();
    }

    net::io_context io;
    event_hub::EventHub hub;
    async::ManualClock clock;
    async::ShutdownToken shutdown;
    std::shared_ptr<DeviceMetaRecordingCloud> cloud;
};

// The body of a report naming `folder`, as this build sends it.
std::string device_meta_sent(const std::string& folder) {
    // The folder goes in without JSON escaping, so it must not contain quotes or backslashes.
    return R"({"defaultSaveDir":")" + folder + R"(","pathStyle":"posix","appVersion":")" +
           std::string(program::kAgentVersion) + R"("})";
}

TEST(DeviceMetaRun, ATriggerIsLookedAtHalfASecondLaterAndOnlyAChangeIsSent) {
    DeviceMetaRunRig rig;
    ASSERT_EQ(rig.cloud->sent.size(), 1u) << "the facts are reported at once at the start";
    EXPECT_EQ(rig.cloud->sent[0], device_meta_sent("/home/u/Downloads"));

    // A burst of changes settles before the facts are looked at: the last folder is what goes out.
    rig.engine_config(1, "/srv/first");
    rig.advance(std::chrono::milliseconds(200));
    rig.engine_config(2, "  /srv/fetched  ");
    // 200 + 299 = 499 ms after the first change but only 299 ms after the second. The wait runs
    // from the first: a restarted one would end at 700 ms, not at 500.
    rig.advance(std::chrono::milliseconds(299));
    EXPECT_EQ(rig.cloud->sent.size(), 1u) << "nothing before the half second is up";
    rig.advance(std::chrono::milliseconds(1));
    ASSERT_EQ(rig.cloud->sent.size(), 2u);
    EXPECT_EQ(rig.cloud->sent[1], device_meta_sent("/srv/fetched"));

    // The change that arrived during the wait is looked at once more, and the same facts are not
    // sent again.
    rig.advance(std::chrono::seconds(1));
    // The revision is new but the trimmed folder is the one last sent. The comparison is on the
    // facts, not on the revision.
    rig.engine_config(3, "/srv/fetched");
    rig.advance(std::chrono::seconds(1));
    EXPECT_EQ(rig.cloud->sent.size(), 2u);

    // A skipped report does not hold back later ones: a real change goes out after its own 500 ms.
    rig.engine_config(4, "/srv/other");
    rig.advance(std::chrono::milliseconds(499));
    EXPECT_EQ(rig.cloud->sent.size(), 2u);
    rig.advance(std::chrono::milliseconds(1));
    ASSERT_EQ(rig.cloud->sent.size(), 3u);
    EXPECT_EQ(rig.cloud->sent[2], device_meta_sent("/srv/other"));
}

}  // namespace
}  // namespace quorvale::agent::device_meta
