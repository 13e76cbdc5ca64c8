// autostart_test.cpp: the login item file against its golden copy, the state read back from
// launchctl, turning on and off, the legacy-file migration and the atomic replacement.
#include "platform/autostart.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/environment.hpp"
#include "base/log_capture.hpp"
#include "platform/recording_process_runner.hpp"
#include "platform_test_support.hpp"
#include "state/atomic_file.hpp"

namespace quorvale::agent::platform::autostart {
namespace {

namespace fs = std::filesystem;

// Reads the golden file from the directory of this source file, so the source tree must be present
// when the test runs. Binary mode keeps the bytes exact. The 7 is the length of "@AGENT@"; if the
// marker or the file is missing, find returns npos and replace throws std::out_of_range.
std::string login_item_golden(const std::string& agent) {
    std::ifstream in(fs::path(__FILE__).parent_path() / "golden" / "login_item.plist", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = text.find("@AGENT@");
    return text.replace(at, 7, agent);
}

ProcessOutput launchctl_says(std::string out) { return ProcessOutput{ExitStatus::exited(0), std::move(out), {}}; }

class AutostartTest : public ::testing::Test {
protected:
    // Wires an Autostart to the fixture's environment and runner, which it reaches through
    // pointers, so it must not outlive the test. The agent path is read from agent_ whenever the
    // callback runs, while the desktop path is a copy fixed by this call; std::nullopt stands for
    // no desktop program.
    Autostart make(std::optional<fs::path> desktop = fs::path("/Applications/Q.app/Contents/MacOS/quorvale-desktop")) {
        return Autostart(Seams{.env = &env_,
                               .runner = &runner_,
                               .own_executable = [this] { return agent_; },
                               .desktop_executable = [desktop] { return desktop; }});
    }
    fs::path plist() const { return home_.path() / "Library" / "LaunchAgents" / "dev.vorn.quorvale.desktop.plist"; }
    void write_plist_by_hand(const std::string& text) {
        fs::create_directories(plist().parent_path());
        write_file(plist(), text);
    }
    // Returns the arguments of the recorded commands in call order and checks along the way that
    // each one ran /bin/launchctl.
    std::vector<std::vector<std::string>> launchctl_args() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& command : runner_.commands()) {
            EXPECT_EQ(command.program, fs::path("/bin/launchctl"));
            out.push_back(command.args);
        }
        return out;
    }

    // Must stay before env_, which takes HOME from this directory while the members are
    // initialized in order.
    TempDir home_;
    MapEnvironment env_{{{"HOME", home_.path().string()}}};
    RecordingProcessRunner runner_;
    std::optional<fs::path> agent_ = fs::path("/Applications/Q.app/Contents/Helpers/quorvale-agent");
};

TEST_F(AutostartTest, EnableWritesTheGoldenFileAndDisableRemovesIt) {
    log::ScopedCapture logs;
    const auto autostart = make();
    ASSERT_TRUE(autostart.set_enabled(true).ok());
    EXPECT_EQ(read_file(plist()), login_item_golden(agent_->string()));
    // No launchctl result is queued in this test; the runner's default answer does not mark the
    // item as disabled.
    EXPECT_EQ(autostart.status(), AutostartStatus::Enabled);
    EXPECT_EQ(logs.count("enabled autostart"), 1u);

    ASSERT_TRUE(autostart.set_enabled(false).ok());
    EXPECT_FALSE(fs::exists(plist()));
    EXPECT_EQ(autostart.status(), AutostartStatus::Disabled);
    // Turning off again: a missing file counts as removed.
    ASSERT_TRUE(autostart.set_enabled(false).ok());
    // The second call had nothing to remove but is logged as well, hence two.
    EXPECT_EQ(logs.count("disabled autostart"), 2u);
    // No temporary files are left beside the item.
    EXPECT_TRUE(fs::is_empty(plist().parent_path()));
}

TEST_F(AutostartTest, StatusFollowsLaunchdsDisabledList) {
    struct Case {
        const char* name;
        std::string listing;
        AutostartStatus expected;
    };
    // Only "disabled" and "true" block the item, with any spacing and a possible carriage return
    // around them. The label must match as a whole: the one ending in ".helper" begins with ours
    // but belongs to another item.
    const Case cases[] = {
        {"disabled", "disabled services = {\n\t\"dev.vorn.quorvale.desktop\" => disabled\n}\n", AutostartStatus::Blocked},
        {"true with spaces", "  \"dev.vorn.quorvale.desktop\"   =>   true  \r\n", AutostartStatus::Blocked},
        {"enabled", "\t\"dev.vorn.quorvale.desktop\" => enabled\n", AutostartStatus::Enabled},
        {"false", "\"dev.vorn.quorvale.desktop\" => false\n", AutostartStatus::Enabled},
        {"longer label", "\"dev.vorn.quorvale.desktop.helper\" => disabled\n", AutostartStatus::Enabled},
        {"other label", "\"com.other\" => true\n", AutostartStatus::Enabled},
    };
    const auto autostart = make();
    // The item must exist and name the agent; otherwise the status would be Disabled whatever
    // launchctl lists.
    write_plist_by_hand(plist_text(*agent_));
    for (const auto& c : cases) {
        // A fresh runner for each case, so the command count below starts from zero.
        RecordingProcessRunner runner;
        Autostart probe(Seams{.env = &env_,
                              .runner = &runner,
                              .own_executable = [this] { return agent_; },
                              .desktop_executable = [] { return std::optional(fs::path("/d/quorvale-desktop")); }});
        // The user id is queued first because it is needed for the second command: " 501\n" is
        // trimmed and gives "gui/501".
        runner.push_run(launchctl_says(" 501\n"));
        runner.push_run(launchctl_says(c.listing));
        EXPECT_EQ(probe.status(), c.expected) << c.name;
        const auto commands = runner.commands();
        ASSERT_EQ(commands.size(), 2u) << c.name;
        EXPECT_EQ(commands[0].args, std::vector<std::string>{"manageruid"});
        EXPECT_EQ(commands[1].args, (std::vector<std::string>{"print-disabled", "gui/501"}));
        EXPECT_EQ(commands[1].standard_input, Stdio::null());
    }
}

TEST_F(AutostartTest, FailingLaunchctlCountsAsNotDisabled) {
    const auto autostart = make();
    write_plist_by_hand(plist_text(*agent_));
    // The query for the user id fails here, and the status stays Enabled: an unanswered question
    // is not taken as a block. Below, launchctl cannot even be started, with the same outcome.
    runner_.push_run(ProcessOutput{ExitStatus::exited(1), "", "no"});
    EXPECT_EQ(autostart.status(), AutostartStatus::Enabled);
    runner_.push_run(Err(ProcessError(ProcessErrc::spawn_failed, {"/bin/launchctl"})));
    EXPECT_FALSE(autostart.launchd_disabled());
}

TEST_F(AutostartTest, EnableClearsLaunchdsDisabledFlag) {
    const auto autostart = make();
    // The results are used up in this order: user id, disabled list, then the user id once more
    // for clearing the flag. The fourth command, "enable", gets the runner's default answer.
    runner_.push_run(launchctl_says("501\n"));
    runner_.push_run(launchctl_says("\"dev.vorn.quorvale.desktop\" => disabled\n"));
    runner_.push_run(launchctl_says("501\n"));
    ASSERT_TRUE(autostart.set_enabled(true).ok());
    EXPECT_EQ(launchctl_args(), (std::vector<std::vector<std::string>>{
                                    {"manageruid"},
                                    {"print-disabled", "gui/501"},
                                    {"manageruid"},
                                    {"enable", "gui/501/dev.vorn.quorvale.desktop"}}));
}

TEST_F(AutostartTest, EnableSucceedsWhenTheFlagCannotBeCleared) {
    log::ScopedCapture logs;
    const auto autostart = make();
    runner_.push_run(launchctl_says("501\n"));
    runner_.push_run(launchctl_says("\"dev.vorn.quorvale.desktop\" => disabled\n"));
    runner_.push_run(ProcessOutput{ExitStatus::exited(3), "", ""});  // manageruid fails
    ASSERT_TRUE(autostart.set_enabled(true).ok());
    // The item is written even though the flag stays, and the caller gets success with a logged
    // warning instead of an error.
    EXPECT_EQ(read_file(plist()), plist_text(*agent_));
    EXPECT_EQ(logs.count("could not clear the launchd disabled flag for autostart"), 1u);
    EXPECT_EQ(launchctl_args().size(), 3u);  // no "enable" without a user id
    // launchd still holds the label disabled.
    runner_.push_run(launchctl_says("501\n"));
    runner_.push_run(launchctl_says("\"dev.vorn.quorvale.desktop\" => true\n"));
    // Writing the file was not enough: with the label still disabled the status says Blocked, not
    // Enabled.
    EXPECT_EQ(autostart.status(), AutostartStatus::Blocked);
}

TEST_F(AutostartTest, ProgramPathIsEscapedAndStillMatches) {
    agent_ = fs::path("/Apps/A&B <x> \"q\"/quorvale-agent");
    // Ampersands and angle brackets are escaped, while the quotation marks stay, as XML allows
    // inside element text.
    EXPECT_EQ(plist_program_entry(*agent_), "<string>/Apps/A&amp;B &lt;x&gt; \"q\"/quorvale-agent</string>");
    const auto autostart = make();
    ASSERT_TRUE(autostart.set_enabled(true).ok());
    // The lookup must use the same escaping as the writer; a search for the raw path would not
    // find it.
    EXPECT_TRUE(autostart.plist_targets(*agent_));
    EXPECT_EQ(autostart.status(), AutostartStatus::Enabled);
}

TEST_F(AutostartTest, HandWrittenFileInAnotherOrderCounts) {
    // Neither the order of the arguments nor the layout of the file matters, as long as both the
    // program entry and --autostart are present.
    write_plist_by_hand("<plist><dict><key>ProgramArguments</key><array><string>--autostart</string>" +
                        plist_program_entry(*agent_) + "</array><key>KeepAlive</key><false/></dict></plist>");
    EXPECT_EQ(make().status(), AutostartStatus::Enabled);
    write_plist_by_hand(plist_program_entry(*agent_));  // no --autostart
    EXPECT_EQ(make().status(), AutostartStatus::Disabled);
    // The text is otherwise a complete item, so the single invalid byte alone turns the answer
    // into Disabled.
    write_plist_by_hand(plist_text(*agent_) + "\xff");  // not UTF-8
    EXPECT_EQ(make().status(), AutostartStatus::Disabled);
}

TEST_F(AutostartTest, RefusalsLeaveNothingWritten) {
    const auto no_desktop = make(std::nullopt);
    EXPECT_EQ(no_desktop.status(), AutostartStatus::Unsupported);
    auto refused = no_desktop.set_enabled(true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), PlatformErrc::unsupported);
    EXPECT_EQ(refused.error().display(),
              "platform integration unsupported: quorvale-desktop is not installed next to quorvale-agent");
    // The refusal comes before anything is created, even the LaunchAgents directory.
    EXPECT_FALSE(fs::exists(plist().parent_path()));

    agent_.reset();
    EXPECT_EQ(make().status(), AutostartStatus::Unsupported);
    // An unknown own path shows as Unsupported in the status, but turning on reports
    // action_failed, unlike a missing desktop program.
    EXPECT_EQ(make().set_enabled(true).error(), PlatformErrc::action_failed);

    // Without HOME there is no place for the item, so turning off fails as well instead of
    // counting the file as already removed.
    MapEnvironment homeless;
    Autostart no_home(Seams{.env = &homeless,
                            .runner = &runner_,
                            .own_executable = [] { return std::optional(fs::path("/a/quorvale-agent")); },
                            .desktop_executable = [] { return std::optional(fs::path("/a/quorvale-desktop")); }});
    for (const bool enabled : {true, false}) {
        auto result = no_home.set_enabled(enabled);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().display(), "platform integration unsupported: home directory unavailable");
    }
}

TEST_F(AutostartTest, LegacyFileIsRetargetedAndOthersAreLeftAlone) {
    const fs::path desktop = "/Applications/Q.app/Contents/MacOS/quorvale-desktop";
    const auto autostart = make(desktop);
    // The legacy form is the same file with the desktop program in place of the agent.
    write_plist_by_hand(plist_text(desktop));
    log::ScopedCapture logs;
    ASSERT_TRUE(autostart.retarget_legacy_entry().ok());
    EXPECT_EQ(read_file(plist()), plist_text(*agent_));
    EXPECT_EQ(logs.count("migrating legacy desktop autostart entry to quorvale-agent"), 1u);
    EXPECT_EQ(logs.count("retargeted autostart entry"), 1u);

    // An item that starts some third program is not ours to change; the call succeeds and the text
    // stays identical.
    const std::string other = plist_text("/usr/local/bin/something-else");
    write_plist_by_hand(other);
    ASSERT_TRUE(autostart.retarget_legacy_entry().ok());
    EXPECT_EQ(read_file(plist()), other);

    // Without the desktop UI nothing is looked at, even without an own path.
    agent_.reset();
    EXPECT_TRUE(make(std::nullopt).retarget_legacy_entry().ok());
    // Once the desktop program is found, the agent's own path is needed, and its absence becomes
    // an error.
    EXPECT_EQ(make(desktop).retarget_legacy_entry().error(), PlatformErrc::action_failed);
}

// What a reader of the item sees while a new one is being written.
std::optional<std::string> g_seen_mid_write;
// Kept in globals because the step hook is a plain function, which cannot capture the fixture.
fs::path g_item_path;

void read_item_mid_write(state::atomic_file::WriteStep step) {
    // At this step the new text is in the temporary file but has not replaced the item yet, so a
    // reader must still find the old one.
    if (step == state::atomic_file::WriteStep::temp_written) g_seen_mid_write = read_file(g_item_path);
}

TEST_F(AutostartTest, RewriteNeverShowsAPartialFile) {
    const fs::path desktop = "/Applications/Q.app/Contents/MacOS/quorvale-desktop";
    write_plist_by_hand(plist_text(desktop));
    g_item_path = plist();
    g_seen_mid_write.reset();
    state::atomic_file::set_step_hook(&read_item_mid_write);
    const auto migrated = make(desktop).retarget_legacy_entry();
    // Cleared before the assertions: a failing ASSERT leaves the test at once and would keep the
    // hook installed for later tests.
    state::atomic_file::set_step_hook(nullptr);
    ASSERT_TRUE(migrated.ok());
    // Shows that the hook ran at all; without it the comparison below would have nothing to read.
    ASSERT_TRUE(g_seen_mid_write.has_value());
    EXPECT_EQ(*g_seen_mid_write, plist_text(desktop));
    EXPECT_EQ(read_file(plist()), plist_text(*agent_));
}

}  // namespace
}  // namespace quorvale::agent::platform::autostart
