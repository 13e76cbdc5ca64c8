// Tray actions reach the agent: daemon calls, the lifecycle, the power state, capture
// submissions of opened links and files, and the restart plan.
#include "shell/actions.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "platform/recording_process_runner.hpp"
#include "shell_fakes.hpp"

namespace quorvale::agent::shell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
namespace json = boost::json;

// Wires the action handler to fakes that record what reaches them. Members are built in the order
// of their declaration, so the runner, hub, daemon and clock must stay above the context made from
// them, and the context above the actions. The runtime comes last and is therefore destroyed
// first, while the objects its work may use still exist.
struct Fixture {
    // An empty desktop or own path stands for a program that cannot be located. The default paths
    // are just values handed to the launcher and the restart plan.
    explicit Fixture(std::optional<std::filesystem::path> desktop = std::filesystem::path("/opt/q/quorvale-desktop"),
                     std::optional<std::filesystem::path> own = std::filesystem::path("/opt/q/quorvale-agent"))
        : context(std::make_shared<ShellContext>(hub, daemon, clock, std::nullopt,
                                                 DesktopLauncherConfig{&runner, [desktop] { return desktop; }})),
          actions{context, lifecycle, power, gateway, relaunch, [own] { return own; }, {"--autostart"}},
          runtime(testing::make_runtime(1)) {}
    // Waits for a window launch still marked in flight, because the members, among them the runner
    // the launcher points to, are destroyed as soon as this body ends.
    ~Fixture() { eventually([&] { return runner_done(); }); }

    // The launch state is shared with the code that starts the window, so it is read under the
    // context's mutex.
    bool runner_done() {
        std::lock_guard lock(context->show_window_mutex);
        return !context->show_window_launch.in_flight;
    }
    // Blocks until the action's handler has finished, so a test can look at the fakes directly
    // after the call.
    void act(TrayAction action) { testing::run(*runtime, handle_action(actions, std::move(action))); }
    void act(TrayAction::Kind kind) { act(TrayAction::of(kind)); }

    testing::ReapedRunner runner;
    testing::FakeEventHub hub;
    testing::FakeEngine daemon{testing::empty_reply()};
    testing::FakeGateway gateway;
    testing::FakeLifecycle lifecycle;
    testing::FakePower power;
    testing::FakeRelaunch relaunch;
    async::ManualClock clock;
    std::shared_ptr<ShellContext> context;
    ActionContext actions;
    std::unique_ptr<async::Runtime> runtime;
};

TEST(ShellActions, MenuActionsReachTheAgent) {
    Fixture f;
    f.act(TrayAction::Kind::PauseAll);
    f.act(TrayAction::Kind::ResumeAll);
    EXPECT_EQ(f.daemon.methods(), (std::vector<std::string>{"daemon.task.pauseAll", "daemon.task.resumeAll"}));
    EXPECT_FALSE(f.daemon.calls()[0].params.has_value());
    f.act(TrayAction::Kind::CancelShutdown);
    EXPECT_EQ(f.power.disarms.load(), 1);
    EXPECT_FALSE(f.lifecycle.quit_requested());
    f.act(TrayAction::Kind::Exit);
    EXPECT_TRUE(f.lifecycle.quit_requested());
    EXPECT_FALSE(f.lifecycle.restart_requested());

    // A new fixture is needed here, since the quit request in the first one is already set and
    // would hide a SessionEnd that does nothing.
    Fixture g;
    g.act(TrayAction::Kind::SessionEnd);  // exactly like Exit
    EXPECT_TRUE(g.lifecycle.quit_requested());
}

TEST(ShellActions, WindowsAreStartedWithTheirFlags) {
    Fixture f;
    f.act(TrayAction::Kind::OpenSettings);
    f.act(TrayAction::Kind::NewDownload);
    f.act(TrayAction::Kind::ShowWindow);
    // The runner keeps the commands in call order, so the indexes below follow the three actions.
    // The plain main window is started without arguments.
    const auto commands = f.runner.commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].args, std::vector<std::string>{"--settings"});
    EXPECT_EQ(commands[1].args, std::vector<std::string>{"--new-download"});
    EXPECT_TRUE(commands[2].args.empty());
}

TEST(ShellActions, FailuresAreOnlyLogged) {
    log::ScopedCapture capture;
    // No desktop program can be found in this fixture, and the daemon link is cut below. The three
    // actions thus fail in two ways, and act still returns normally from them.
    Fixture f(std::nullopt);
    f.daemon.set_linked(false);
    f.act(TrayAction::Kind::PauseAll);
    f.act(TrayAction::Kind::OpenSettings);
    f.act(TrayAction::Kind::NewDownload);
    ASSERT_EQ(capture.count("tray daemon action failed"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message == "tray daemon action failed") {
            // The record carries the error code and the called method, which tells a failed pause
            // from a failed resume although both share one message.
            EXPECT_EQ(record.field("code"), "unavailable");
            EXPECT_EQ(record.field("method_name"), "daemon.task.pauseAll");
        }
        if (record.message == "could not launch desktop settings") {
            EXPECT_NE(record.field("error").find("quorvale-desktop is not installed next to quorvale-agent"), std::string::npos);
        }
    }
    // These counts also keep the checks in the loop from being skipped unnoticed when a record is
    // absent.
    EXPECT_EQ(capture.count("could not launch desktop settings"), 1u);
    EXPECT_EQ(capture.count("could not launch desktop new-download window"), 1u);
}

TEST(OpenedLinks, Submissions) {
    struct Row {
        const char* name;
        const char* text;
        const char* method;  // nullptr: skipped
        const char* params;
    };
    // The association comes from the scheme of the opened text itself: a direct magnet link has
    // "magnet", while the same kind of link carried inside a quorvale: link has null. Query values
    // are percent-decoded, so %3A%2F%2F becomes ://. A file name that is not one plain component
    // is replaced by an empty one and the link is still submitted. Torrent files need an absolute
    // path or a file URL without a foreign host.
    const Row rows[] = {
        {"upper-case magnet keeps its text", "MAGNET:?xt=urn:btih:ABC", "agent.capture.submit",
         R"({"request":{"url":"MAGNET:?xt=urn:btih:ABC","filename":""},"silent":true,"association":"magnet"})"},
        {"ed2k link", "ed2k://|file|a.iso|1|h|/", "agent.capture.submit",
         R"({"request":{"url":"ed2k://|file|a.iso|1|h|/","filename":""},"silent":true,"association":"ed2k"})"},
        {"https link", "https://example.com/a.zip", "agent.capture.submit",
         R"({"request":{"url":"https://example.com/a.zip","filename":""},"silent":true,"association":null})"},
        {"file URL of a torrent with an encoded blank", "file:///Users/me/My%20File.torrent", "agent.capture.submitTorrentFile",
         R"({"path":"/Users/me/My File.torrent","silent":true,"association":"torrent"})"},
        {"bare path with an upper-case suffix", "/tmp/X.TORRENT", "agent.capture.submitTorrentFile",
         R"({"path":"/tmp/X.TORRENT","silent":true,"association":"torrent"})"},
        {"own-scheme link with url and a padded file name",
         "quorvale://download?url=https%3A%2F%2Fexample.com%2Fa.bin&filename=%20report.pdf%20", "agent.capture.submit",
         R"({"request":{"url":"https://example.com/a.bin","filename":"report.pdf"},"silent":true,"association":null})"},
        {"own-scheme link carrying a magnet has no association",
         "quorvale:download?url=magnet%3A%3Fxt%3Durn%3Abtih%3Aabc", "agent.capture.submit",
         R"({"request":{"url":"magnet:?xt=urn:btih:abc","filename":""},"silent":true,"association":null})"},
        {"ftps in any case", "FtPs://host/f", "agent.capture.submit",
         R"({"request":{"url":"FtPs://host/f","filename":""},"silent":true,"association":null})"},
        {"ftp:// is a link", "ftp://host/f", "agent.capture.submit",
         R"({"request":{"url":"ftp://host/f","filename":""},"silent":true,"association":null})"},
        {"ftp: with one slash is skipped", "ftp:/host/f", nullptr, nullptr},
        {"mailto is skipped", "mailto:someone@example.com", nullptr, nullptr},
        {"the shortest torrent name", "/.torrent", "agent.capture.submitTorrentFile",
         R"({"path":"/.torrent","silent":true,"association":"torrent"})"},
        // A link that only ends in ".torrent" is a download, not a local file.
        {"https link ending in .torrent", "https://example.com/x.torrent", "agent.capture.submit",
         R"({"request":{"url":"https://example.com/x.torrent","filename":""},"silent":true,"association":null})"},
        {"magnet ending in .torrent", "magnet:?dn=a.torrent", "agent.capture.submit",
         R"({"request":{"url":"magnet:?dn=a.torrent","filename":""},"silent":true,"association":"magnet"})"},
        {"own-scheme link ending in .torrent", "quorvale://download?url=https%3A%2F%2Fh%2Fa.torrent", "agent.capture.submit",
         R"({"request":{"url":"https://h/a.torrent","filename":""},"silent":true,"association":null})"},
        {"a relative path is no file", "downloads/a.torrent", nullptr, nullptr},
        {"a file URL naming another host is no local file", "file://server/share/a.torrent", nullptr, nullptr},
        // The file name comes from a web page: only one plain name component is kept.
        {"file name with a path", "quorvale://download?url=https%3A%2F%2Fh%2Fa&filename=..%2F..%2F.ssh%2Fkeys",
         "agent.capture.submit", R"({"request":{"url":"https://h/a","filename":""},"silent":true,"association":null})"},
        {"file name with a backslash", "quorvale://download?url=https%3A%2F%2Fh%2Fa&filename=a%5Cb", "agent.capture.submit",
         R"({"request":{"url":"https://h/a","filename":""},"silent":true,"association":null})"},
        {"file name ..", "quorvale://download?url=https%3A%2F%2Fh%2Fa&filename=..", "agent.capture.submit",
         R"({"request":{"url":"https://h/a","filename":""},"silent":true,"association":null})"},
        {"file name with a control character", "quorvale://download?url=https%3A%2F%2Fh%2Fa&filename=a%0Ab",
         "agent.capture.submit", R"({"request":{"url":"https://h/a","filename":""},"silent":true,"association":null})"},
        {"file name with a blank inside is kept", "quorvale://download?url=https%3A%2F%2Fh%2Fa&filename=My%20Doc.pdf",
         "agent.capture.submit", R"({"request":{"url":"https://h/a","filename":"My Doc.pdf"},"silent":true,"association":null})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Turns one text into a method and its parameters without calling the gateway, so these
        // rows need no fixture.
        auto submission = opened_submission(row.text);
        // A skipped row has null for its parameters too, so it must leave the loop before the
        // comparisons below.
        if (row.method == nullptr) {
            EXPECT_FALSE(submission.has_value());
            continue;
        }
        ASSERT_TRUE(submission.has_value());
        EXPECT_EQ(submission->method, row.method);
        // The comparison is on serialized text, so the order of the members matters as well:
        // request, silent, association, or path first for a torrent file.
        EXPECT_EQ(json::serialize(submission->params), row.params);
    }
}

TEST(OpenedLinks, SafeFileNames) {
    // Just "." and ".." are special among the dotted names; "..." and ".hidden" are ordinary ones.
    // The bytes c2 85 are the UTF-8 form of the control character U+0085, so looking for control
    // bytes below 0x20 would miss it, while other non-ASCII letters such as ü must pass.
    const std::pair<std::string_view, bool> rows[] = {
        {"report.pdf", true},  {"a b", true},     {"ünïcode.txt", true}, {"", false},        {".", false},
        {"..", false},         {"a/b", false},    {"a\\b", false},       {"a\x01", false},   {"a\x7f", false},
        {"a\xc2\x85", false},  {"...", true},     {".hidden", true},
    };
    for (const auto& [name, safe] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(is_safe_file_name(name), safe);
    }
}

TEST(OpenedLinks, EachTextIsSubmittedInOrderAndFailuresDoNotStopTheList) {
    log::ScopedCapture capture;
    Fixture f;
    // With a resident tray, opening links shows no main window; the last check of this test
    // depends on it.
    f.context->resident.store(true);
    f.gateway.push_reply(json::value(json::object()));
    f.gateway.push_reply(Err(protocol::RpcErrorObject{-32000, "agent RPC failed",
                                                      protocol::RpcErrorData{protocol::RpcErrorCode::invalid_argument}}));
    f.act(TrayAction::open_urls({"https://a/1", "mailto:x", "https://a/2", "https://a/3"}));
    const auto calls = f.gateway.calls();
    // Four texts minus the skipped one make three calls, and the third proves that the list went
    // on after the error.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_NE(calls[0].params.find("https://a/1"), std::string::npos);
    EXPECT_NE(calls[2].params.find("https://a/3"), std::string::npos);
    ASSERT_EQ(capture.count("could not submit opened link"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message == "could not submit opened link") {
            // The logged code is the named one from the error's data, not the number -32000.
            EXPECT_EQ(record.field("code"), "invalidArgument");
        }
    }
    EXPECT_TRUE(f.runner.commands().empty());  // resident: no window
}

TEST(OpenedLinks, WithoutAResidentTrayTheMainWindowIsShown) {
    Fixture f;
    // Even an empty list counts as a request to open the program, so with no resident tray and no
    // desktop client the main window is started once.
    f.act(TrayAction::open_urls({}));
    ASSERT_EQ(f.runner.commands().size(), 1u);
    EXPECT_TRUE(f.runner.commands()[0].args.empty());
    EXPECT_TRUE(f.gateway.calls().empty());

    Fixture g;
    // One connected desktop client is enough to hold back the window, although the tray is still
    // not resident.
    g.context->desktop_clients.store(1);
    g.act(TrayAction::open_urls({}));
    EXPECT_TRUE(g.runner.commands().empty());
}

TEST(Restart, PlansTheRightProgram) {
    test_files::TempDir dir;
    // The agent's bundle lies inside an outer one. The plan has to pick the outer Quorvale.app,
    // not the nearest .app directory above the agent.
    const auto nested = dir.path() / "Quorvale.app/Contents/Helpers/Quorvale Agent.app/Contents/MacOS/quorvale-agent";
    struct Row {
        const char* name;
        std::optional<std::filesystem::path> own;
        std::optional<std::filesystem::path> desktop;
        RelaunchPlan plan;
    };
    // The order of preference is the outer bundle, then the desktop program, then the agent
    // itself. In the first row the bundle wins over the desktop path; it is started through open,
    // where -n asks for a new instance and the words after --args go to the program. In the last
    // row the agent is nested too, but without a desktop program it restarts itself with the
    // --autostart argument the fixture supplied.
    const Row rows[] = {
        {"inside an outer bundle", nested, "/d/quorvale-desktop",
         {"/usr/bin/open", {"-n", (dir.path() / "Quorvale.app").string(), "--args", "--relaunch"}, false}},
        {"next to the desktop UI", "/opt/q/quorvale-agent", "/opt/q/quorvale-desktop", {"/opt/q/quorvale-desktop", {"--relaunch"}, false}},
        {"no desktop UI: the agent alone", nested, std::nullopt, {nested, {"--autostart"}, false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture capture;
        Fixture f(row.desktop, row.own);
        f.act(TrayAction::Kind::Restart);
        ASSERT_EQ(f.relaunch.plans().size(), 1u);
        EXPECT_EQ(f.relaunch.plans()[0], row.plan);
        EXPECT_TRUE(f.lifecycle.restart_requested());
        // A restart is also a quit: both requests are set, which is what makes a second restart be
        // ignored.
        EXPECT_TRUE(f.lifecycle.quit_requested());
        // The fallback to the agent alone is logged, so the message must appear in the row without
        // a desktop path and be absent from the others.
        EXPECT_EQ(capture.count("quorvale-desktop not found; restarting the agent on its own"), row.desktop ? 0u : 1u);
    }
}

TEST(Restart, IgnoredWhileQuittingAndImpossibleWithoutAProgram) {
    log::ScopedCapture capture;
    Fixture f;
    f.act(TrayAction::Kind::Restart);
    // The first restart has already requested a quit, so this one must neither add a second plan
    // nor replace the first.
    f.act(TrayAction::Kind::Restart);
    EXPECT_EQ(f.relaunch.plans().size(), 1u);
    EXPECT_EQ(capture.count("restart ignored: a full quit is already in progress"), 1u);

    // With neither a desktop program nor the agent's own path there is nothing to start again. The
    // quit must then not be requested, or the agent would stop with no successor.
    Fixture g(std::nullopt, std::nullopt);
    g.act(TrayAction::Kind::Restart);
    EXPECT_TRUE(g.relaunch.plans().empty());
    EXPECT_FALSE(g.lifecycle.quit_requested());
    EXPECT_EQ(capture.count("restart unavailable: cannot locate a program to start; keeping running"), 1u);
}

}  // namespace
}  // namespace quorvale::agent::shell
