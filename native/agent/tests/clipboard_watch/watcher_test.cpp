// watcher_test.cpp: the clipboard watch's polls over a stand-in clipboard, with time moved by hand:
// baselines, change counts, known tasks and the 30-minute window; and the clipboard read through
// a clipboard tool that fails, hangs or floods.
#include "clipboard_watch/watcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "async/clock.hpp"
#include "base/testing/temp_files.hpp"
#include "async/shutdown_token.hpp"
#include "protocol/agent_event.hpp"
#include "protocol/agent_snapshot.hpp"
#include "../test_runtime.hpp"
#include "platform/thread.hpp"

namespace quorvale::agent::clipboard_watch {
namespace {

using namespace std::chrono_literals;

// What capture does with the links of a submission, settled at once in the watch's RecentLinks.
enum class Capture { queues, refuses, is_still_busy };

// Stands in for the tasks behind the watch and settles links inside the call itself, so the next
// poll already sees the window as capture left it.
class RecordingWatchTasks final : public WatchTasks {
public:
    // With is_still_busy neither branch runs, and the links stay claimed. They are settled before
    // the list is moved into submissions, which leaves it unspecified.
    void submit_direct(std::vector<std::string> links) override {
        for (const auto& link : links) {
            if (capture == Capture::queues) recent->queued(link);
            if (capture == Capture::refuses) recent->released(link);
        }
        submissions.push_back(std::move(links));
    }
    // A probe is still running: its link stays handed on.
    void probe(std::string link, classify::SharedExtensionSet extensions) override {
        probes.push_back(std::move(link));
        probe_sets.push_back(std::move(extensions));
    }
    // Set by WatcherRig's constructor. It must be the same object the watcher uses, or settling a
    // link here would not show in the next poll; queues and refuses dereference it without a
    // check.
    std::shared_ptr<RecentLinks> recent;
    // Read at each submission, so a test can change it between two copies.
    Capture capture = Capture::queues;
    std::vector<std::vector<std::string>> submissions;
    std::vector<std::string> probes;
    // Runs parallel to probes: the set at an index is the one handed over with the link at that
    // index.
    std::vector<classify::SharedExtensionSet> probe_sets;
};

event_hub::AgentStateTables tables_with_tasks(std::vector<protocol::TaskDto> tasks) {
    protocol::AgentSnapshot snapshot;
    snapshot.daemon.tasks = std::move(tasks);
    return event_hub::AgentStateTables(std::move(snapshot));
}

// The order of the members matters: the watcher comes last because it is built from the hub,
// board, tasks and recent above it, and recent needs the clock.
struct WatcherRig {
    // The parameter hides the member of the same name, hence this->tasks. The window is handed
    // over in the body because recent is declared after tasks and does not exist yet when tasks is
    // built.
    explicit WatcherRig(std::vector<protocol::TaskDto> tasks = {}) : hub(tables_with_tasks(std::move(tasks))) {
        this->tasks.recent = recent;
    }

    // Publishes the whole set of preferences, so keys set earlier stay in force. It does not poll:
    // the watcher sees the change at its next poll.
    void set(std::string key, boost::json::value value) {
        preferences.values[std::move(key)] = std::move(value);
        hub.publish(protocol::AgentEvent::preferences_changed(preferences));
    }
    // Switches the watch on and takes the clipboard's current content as the baseline.
    void switch_on() {
        set(std::string(kWatchKey), true);
        watcher.poll();
    }
    // One copy, one poll. Two copies before a poll would show the watcher only the second text.
    void copy(std::string text) {
        board.copy(std::move(text));
        watcher.poll();
    }

    event_hub::EventHub hub;
    protocol::AgentPreferencesDto preferences;
    StandInPasteboard board;
    RecordingWatchTasks tasks;
    async::ManualClock clock;
    std::shared_ptr<RecentLinks> recent = std::make_shared<RecentLinks>(clock);
    Watcher watcher{hub, board, tasks, recent};
};

using Links = std::vector<std::string>;

// Both links have a download extension, so they go out together in the order of the text, without
// a probe.
TEST(ClipboardWatcher, TwoLinksMakeOneSubmission) {
    WatcherRig rig;
    rig.switch_on();
    rig.copy("get https://a.example/one.zip and https://b.example/two.iso, thanks");
    ASSERT_EQ(rig.tasks.submissions.size(), 1u);
    EXPECT_EQ(rig.tasks.submissions[0], (Links{"https://a.example/one.zip", "https://b.example/two.iso"}));
    EXPECT_TRUE(rig.tasks.probes.empty());
}

TEST(ClipboardWatcher, SameLinksWithinThirtyMinutesAreTakenOnce) {
    WatcherRig rig;
    rig.switch_on();
    rig.copy("https://a.example/one.zip");
    // Another text holding the same link, then the same text again under a new count.
    rig.copy("again: https://a.example/one.zip");
    rig.copy("again: https://a.example/one.zip");
    EXPECT_EQ(rig.tasks.submissions.size(), 1u);

    // One second before the window ends. The next text differs from the last one polled, so it is
    // the window and not the unchanged text that holds the link back.
    rig.clock.advance(30min - 1s);
    rig.copy("https://a.example/one.zip");
    EXPECT_EQ(rig.tasks.submissions.size(), 1u);
    // Completes the 30 minutes since the link was queued: the copy turned away a second ago did
    // not start the window again. The text is a new one, as the same text would count as no
    // change.
    rig.clock.advance(1s);
    rig.copy("later https://a.example/one.zip");
    ASSERT_EQ(rig.tasks.submissions.size(), 2u);
    EXPECT_EQ(rig.tasks.submissions[1], (Links{"https://a.example/one.zip"}));
}

TEST(ClipboardWatcher, ALinkCaptureDidNotQueueIsTakenAgain) {
    WatcherRig rig;
    rig.switch_on();
    // Each refusal releases the link, so both copies make a submission.
    rig.tasks.capture = Capture::refuses;
    rig.copy("https://a.example/one.zip");
    rig.copy("again: https://a.example/one.zip");
    EXPECT_EQ(rig.tasks.submissions.size(), 2u);
    // From here the link is queued: the third copy submits it and the fourth finds it in the
    // window, so the count stays at 3.
    rig.tasks.capture = Capture::queues;
    rig.copy("once more: https://a.example/one.zip");
    rig.copy("and again: https://a.example/one.zip");
    EXPECT_EQ(rig.tasks.submissions.size(), 3u);
}

TEST(ClipboardWatcher, ALinkStillBeingHandedOnIsNotHandedOnTwice) {
    WatcherRig rig;
    rig.switch_on();
    // The first submission neither queues nor releases one.zip, so its claim still stands at the
    // second copy and only two.zip goes out.
    rig.tasks.capture = Capture::is_still_busy;
    rig.copy("https://a.example/one.zip");
    rig.copy("again: https://a.example/one.zip https://a.example/two.zip");
    ASSERT_EQ(rig.tasks.submissions.size(), 2u);
    EXPECT_EQ(rig.tasks.submissions[1], (Links{"https://a.example/two.zip"}));
}

TEST(ClipboardWatcher, FiftyFirstLinkPushesOutTheOldest) {
    WatcherRig rig;
    rig.switch_on();
    // Queues f0 to f50, 51 links for a window of 50, so f0 falls out while f50 stays.
    for (int i = 0; i <= 50; ++i) rig.copy("https://a.example/f" + std::to_string(i) + ".zip");
    ASSERT_EQ(rig.tasks.submissions.size(), 51u);
    // Taking f0 again makes submission 52. That queues it anew as the latest, and f50 is still
    // among the last 50.
    rig.copy("x https://a.example/f0.zip");
    EXPECT_EQ(rig.tasks.submissions.size(), 52u);
    rig.copy("y https://a.example/f50.zip");
    EXPECT_EQ(rig.tasks.submissions.size(), 52u);
}

TEST(ClipboardWatcher, SwitchingOnTakesABaseline) {
    WatcherRig rig;
    rig.board.copy("https://a.example/before.zip");
    rig.switch_on();
    EXPECT_TRUE(rig.tasks.submissions.empty());
    // Copying the same text again is no change either.
    rig.copy("https://a.example/before.zip");
    EXPECT_TRUE(rig.tasks.submissions.empty());

    // While off the clipboard is not read; on again, what is there now is the new baseline.
    rig.set(std::string(kWatchKey), false);
    // The number of reads so far. It must not grow while the watch is off, which shows that the
    // text is not even fetched, let alone dropped after reading.
    const auto reads = rig.board.reads();
    rig.copy("https://a.example/while-off.zip");
    EXPECT_EQ(rig.board.reads(), reads);
    rig.switch_on();
    EXPECT_TRUE(rig.tasks.submissions.empty());

    rig.copy("other text");
    // The link was part of a baseline before, but a baseline claims nothing, so it is not in the
    // window and goes out now.
    rig.copy("https://a.example/before.zip");
    ASSERT_EQ(rig.tasks.submissions.size(), 1u);
    EXPECT_EQ(rig.tasks.submissions[0], (Links{"https://a.example/before.zip"}));
}

TEST(ClipboardWatcher, UnchangedCountIsNotRead) {
    WatcherRig rig;
    rig.switch_on();
    const auto reads = rig.board.reads();
    // The count is the same as at the last poll, so these two polls end without reading the text.
    rig.watcher.poll();
    rig.watcher.poll();
    EXPECT_EQ(rig.board.reads(), reads);
    // A clipboard that cannot tell its count is read on every poll.
    rig.board.set_change_count(-1);
    rig.watcher.poll();
    rig.watcher.poll();
    EXPECT_EQ(rig.board.reads(), reads + 2);
}

TEST(ClipboardWatcher, FailedOrEmptyReadForgetsTheLastText) {
    WatcherRig rig;
    rig.switch_on();
    rig.copy("https://a.example/one.zip");
    ASSERT_EQ(rig.tasks.submissions.size(), 1u);
    // Applies to one read only: the poll in the next copy fails and must neither submit anything
    // nor end the watch.
    rig.board.fail_next_read("Unknown error while interacting with the clipboard: broken");
    rig.copy("https://a.example/one.zip");
    // Goes to the board directly because rig.copy() takes a string and cannot pass on an empty
    // clipboard.
    rig.board.copy(std::nullopt);
    rig.watcher.poll();
    // The text counts as new again, but the window still holds its link.
    rig.copy("https://a.example/one.zip https://a.example/two.zip");
    ASSERT_EQ(rig.tasks.submissions.size(), 2u);
    EXPECT_EQ(rig.tasks.submissions[1], (Links{"https://a.example/two.zip"}));
}

TEST(ClipboardWatcher, KnownTasksAreNotSubmitted) {
    protocol::TaskDto task;
    task.task_id = "t1";
    // Differs from the copied link in the case of scheme and host and in the final slash, so it
    // matches only if both are normalized before they are compared.
    task.url = "HTTPS://A.Example/known.zip/";
    protocol::TaskDto origin;
    origin.task_id = "t2";
    origin.url = "https://cdn.example/blob";
    // The copied link equals this address and not the url above, so a task is known by either of
    // its two addresses.
    origin.origin_url = "https://b.example/origin.iso";
    WatcherRig rig({task, origin});
    rig.switch_on();
    rig.copy("https://a.example/known.zip https://b.example/origin.iso https://c.example/new.zip");
    ASSERT_EQ(rig.tasks.submissions.size(), 1u);
    EXPECT_EQ(rig.tasks.submissions[0], (Links{"https://c.example/new.zip"}));
}

TEST(ClipboardWatcher, OwnSchemeLinksAreSubmittedAsTheirAddress) {
    WatcherRig rig;
    rig.switch_on();
    // The url parameter is percent-decoded, %3A to ":" and %2F to "/", and only the address inside
    // is handed on, not the quorvale link around it.
    rig.copy("quorvale://download?url=https%3A%2F%2Fa.example%2Fx.zip");
    ASSERT_EQ(rig.tasks.submissions.size(), 1u);
    EXPECT_EQ(rig.tasks.submissions[0], (Links{"https://a.example/x.zip"}));
}

TEST(ClipboardWatcher, OwnSchemeLinksAreJudgedByTheAddressTheyCarry) {
    WatcherRig rig;
    rig.switch_on();
    // Four links of the own scheme: a file address, a loopback address and an empty one are
    // dropped, and the last loses the spaces around its address. Judging the outer scheme alone
    // would let the first two through.
    rig.copy("quorvale://download?url=file%3A%2F%2F%2Fetc%2Fpasswd "
             "quorvale://download?url=http%3A%2F%2F127.0.0.1%2Fx.zip quorvale://download?url= "
             "quorvale://download?url=%20%20https%3A%2F%2Fa.example%2Fx.zip%20");
    ASSERT_EQ(rig.tasks.submissions.size(), 1u);
    EXPECT_EQ(rig.tasks.submissions[0], (Links{"https://a.example/x.zip"}));
}

TEST(ClipboardWatcher, DoubtfulLinksAreProbedUnlessSwitchedOff) {
    WatcherRig rig;
    rig.set(std::string(kExtensionsKey), "txt");
    rig.switch_on();
    rig.copy("https://a.example/download/1 https://a.example/get.php?fid=2 https://a.example/a.zip");
    // Neither path ends in a download extension, yet both may lead to a file, so they are probed.
    // a.zip from the same text is clear by its extension and takes the direct way.
    EXPECT_EQ(rig.tasks.probes, (Links{"https://a.example/download/1", "https://a.example/get.php?fid=2"}));
    // Guards the index below. The set handed over with the probe must hold the user's extension,
    // since the probe needs it to judge the final URL.
    ASSERT_EQ(rig.tasks.probe_sets.size(), 2u);
    EXPECT_TRUE(rig.tasks.probe_sets[0]->contains("txt"));
    ASSERT_EQ(rig.tasks.submissions.size(), 1u);

    rig.set(std::string(kProbeKey), false);
    rig.copy("https://a.example/download/3");
    EXPECT_EQ(rig.tasks.probes.size(), 2u);
    // Dropped without entering the window: with probing on again it is probed.
    rig.set(std::string(kProbeKey), true);
    // The added "x " makes this a new text; the same text again would be skipped as unchanged
    // before its link was looked at.
    rig.copy("x https://a.example/download/3");
    EXPECT_EQ(rig.tasks.probes.size(), 3u);
}

TEST(ClipboardWatcher, ExtensionSettingIsReadOnEveryPoll) {
    WatcherRig rig;
    rig.switch_on();
    rig.copy("https://a.example/notes.txt");
    EXPECT_TRUE(rig.tasks.submissions.empty());
    // A leading dot and capital letters are accepted: ".TXT" covers notes.txt.
    rig.set(std::string(kExtensionsKey), ".TXT");
    // The space at the end makes the text a new one, so the poll looks at it again. The link is
    // free because it was not handed on the first time.
    rig.copy("https://a.example/notes.txt ");
    ASSERT_EQ(rig.tasks.submissions.size(), 1u);
}

TEST(ClipboardWatcher, SettingsOfAnotherTypeGiveTheDefaults) {
    WatcherRig rig;
    rig.set(std::string(kWatchKey), "true");
    rig.set(std::string(kExtensionsKey), 5);
    rig.set(std::string(kProbeKey), "no");
    // The hub's lock is a temporary that lives to the end of this statement, so the tables stay
    // locked while they are read.
    const auto settings = read_settings(rig.hub.lock().tables());
    // Values of the wrong type are not converted: the string "true" does not switch the watch on,
    // 5 gives no extensions, and "no" leaves probing at its default, on.
    EXPECT_FALSE(settings.enabled);
    EXPECT_EQ(settings.extensions, "");
    EXPECT_TRUE(settings.probe);
}

TEST(ClipboardWatcher, LoopPollsEveryQuarterSecondUntilShutdown) {
    WatcherRig rig;
    rig.set(std::string(kWatchKey), true);
    async::ShutdownToken shutdown;
    boost::asio::io_context io;
    bool ended = false;
    // The handler also runs if the loop ends by an exception, so ended says only that the loop is
    // over.
    boost::asio::co_spawn(io, watch_loop(rig.watcher, rig.clock, shutdown), [&](std::exception_ptr) { ended = true; });
    // poll() runs what is ready and returns without blocking, so the loop goes on only when the
    // test lets it. Here it gets as far as its first sleep: it waits before it polls, hence no
    // read yet.
    io.poll();
    EXPECT_EQ(rig.board.reads(), 0u);
    rig.clock.advance(249ms);
    io.poll();
    EXPECT_EQ(rig.board.reads(), 0u);
    rig.clock.advance(1ms);
    // 249 ms + 1 ms reach the 250 ms interval, so the first read happens now. It takes the
    // baseline, which is why a link copied after it counts as new.
    io.poll();
    EXPECT_EQ(rig.board.reads(), 1u);

    rig.board.copy("https://a.example/loop.zip");
    rig.clock.advance(250ms);
    io.poll();
    EXPECT_EQ(rig.tasks.submissions.size(), 1u);

    // The clock is not moved again, so the loop must end out of its sleep rather than at the next
    // interval.
    shutdown.cancel();
    io.poll();
    EXPECT_TRUE(ended);
}


// ---- The clipboard through a clipboard tool ----

struct ToolScript {
    test_files::TempDir dir;
    // Writes a shell script that plays the clipboard tool. The returned ClipboardTool holds only
    // its path, so the directory has to exist for as long as the tool is run.
    ClipboardTool write(const std::string& name, const std::string& body) const {
        const auto path = dir.path() / name;
        test_files::write_file(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return ClipboardTool{path, {}};
    }
};

TEST(ClipboardTool, ReadsWhatTheToolPrints) {
    ToolScript scripts;
    // The doubled backslashes reach the shell's printf as \000 and \377, which print a NUL and the
    // byte 0xFF.
    const auto tool = scripts.write("print", "printf 'a\\000b\\377 https://x.example/a.zip'");
    auto text = run_clipboard_tool(tool, std::chrono::seconds(10), 1024);
    ASSERT_TRUE(text.ok()) << text.error();
    ASSERT_TRUE(text.value().has_value());
    // The length must be given, or the string would end at the NUL. It is 5 bytes up to and
    // including the space plus 23 for the link, 28 in all. The bytes come back as printed, with no
    // UTF-8 repair at this stage.
    EXPECT_EQ(*text.value(), std::string("a\0b\xFF https://x.example/a.zip", 28));
}

TEST(ClipboardTool, FailureStatusMeansNoText) {
    ToolScript scripts;
    auto text = run_clipboard_tool(scripts.write("empty", "echo 'no STRING target' >&2; exit 1"), std::chrono::seconds(10), 1024);
    // A tool that runs but exits with a failure gives a good result without text, unlike one that
    // hangs or cannot be started, which is an error. What it wrote to stderr is not taken as text.
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_FALSE(text.value().has_value());
}

TEST(ClipboardTool, FloodIsCutAtTheLimit) {
    ToolScript scripts;
    // yes prints without end, so the reader has to stop at 4096 bytes by itself. exec puts it in
    // the shell's place, so the process started is the one that floods. Text cut at the limit
    // still counts as read.
    auto text = run_clipboard_tool(scripts.write("flood", "exec yes https://flood.example/a.zip"), std::chrono::seconds(10), 4096);
    ASSERT_TRUE(text.ok()) << text.error();
    ASSERT_TRUE(text.value().has_value());
    EXPECT_EQ(text.value()->size(), 4096u);
}

TEST(ClipboardTool, HangingToolIsKilledAtTheDeadline) {
    ToolScript scripts;
    // With exec the sleep is the started process itself and not a child of the shell, so ending
    // that process leaves nothing running for the rest of the 30 seconds.
    auto text = run_clipboard_tool(scripts.write("hang", "exec sleep 30"), std::chrono::milliseconds(100), 1024);
    ASSERT_FALSE(text.ok());
    EXPECT_TRUE(text.error().starts_with(kClipboardReadFailed)) << text.error();
}

TEST(ClipboardTool, MissingToolIsAReadFailure) {
    auto text = run_clipboard_tool(ClipboardTool{"/nonexistent/xclip", {}}, std::chrono::seconds(1), 1024);
    ASSERT_FALSE(text.ok());
    EXPECT_TRUE(text.error().starts_with(kClipboardReadFailed)) << text.error();
}

TEST(ClipboardTool, ChangeCountFollowsTheContent) {
    ToolScript scripts;
    const auto content = scripts.dir.path() / "content.txt";
    test_files::write_file(content, "first");
    // The tool prints the file, so the test changes the clipboard by writing the file, and a
    // missing file becomes exit status 1.
    ToolPasteboard board(scripts.write("cat", "cat '" + content.string() + "' || exit 1"));
    const auto first = board.change_count();
    EXPECT_GT(first, 0);
    // Asked twice with the same content, the count must stay the same, or the watch would take
    // each poll for a change.
    EXPECT_EQ(board.change_count(), first);
    auto text = board.read_text();
    ASSERT_TRUE(text.ok() && text.value().has_value());
    EXPECT_EQ(*text.value(), "first");
    test_files::write_file(content, "second");
    EXPECT_NE(board.change_count(), first);
    std::filesystem::remove(content);
    // A tool that reports failure gives 0, which the positive count of real content cannot be
    // mistaken for.
    EXPECT_EQ(board.change_count(), 0);
    text = board.read_text();
    ASSERT_TRUE(text.ok());
    EXPECT_FALSE(text.value().has_value());
}

// Shows the search a PATH and nothing else, so its result depends only on the scripts in the
// test's directory and not on the machine's desktop session or installed tools.
class PathOnlyEnvironment final : public Environment {
public:
    explicit PathOnlyEnvironment(std::string path) : path_(std::move(path)) {}
    std::optional<std::string> get(std::string_view name) const override {
        if (name == "PATH") return path_;
        return std::nullopt;
    }
    std::optional<std::string> passwd_home() const override { return std::nullopt; }

private:
    std::string path_;
};

TEST(ClipboardTool, FoundThroughThePathOrTheClipboardIsUnavailable) {
    ToolScript scripts;
    EXPECT_FALSE(open_general_pasteboard(PathOnlyEnvironment(scripts.dir.path().string())).ok());
    EXPECT_EQ(open_general_pasteboard(PathOnlyEnvironment(scripts.dir.path().string())).error(), kClipboardUnsupported);
    // The script only fails, yet it is found: the search looks for the program and does not depend
    // on a successful run.
    scripts.write("wl-paste", "exit 1");
    auto found = find_clipboard_tool(PathOnlyEnvironment(scripts.dir.path().string()));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->program, scripts.dir.path() / "wl-paste");
    scripts.write("xclip", "exit 1");
    found = find_clipboard_tool(PathOnlyEnvironment(scripts.dir.path().string()));
    ASSERT_TRUE(found.has_value());
    // wl-paste is still in the directory, so this shows that xclip is preferred when both are
    // there.
    EXPECT_EQ(found->program, scripts.dir.path() / "xclip");
    EXPECT_EQ(found->args, (std::vector<std::string>{"-selection", "clipboard", "-out"}));
    EXPECT_TRUE(open_general_pasteboard(PathOnlyEnvironment(scripts.dir.path().string())).ok());
}

// ---- Starting the watch ----

bool clipboard_thread_running() {
    // On Linux this directory has one entry for each thread of the process, and the file comm in
    // it holds the thread's name.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // Linux keeps at most 15 characters of a thread's name and this one has 24, so it is
        // compared in the form os_thread_name gives.
        if (name == platform::os_thread_name("quorvale-clipboard-watch")) return true;
    }
    return false;
}

TEST(ClipboardWatchStart, WithoutAClipboardToolNoThreadStarts) {
    // A thread started anyway would hold the runtime's executor and the gateway's services until
    // it noticed there was nothing to watch, possibly after the runtime was gone.
    test_files::TempDir empty;
    const char* saved = std::getenv("PATH");
    // Copied before setenv, which may make the pointer from getenv invalid.
    const std::string path_before = saved != nullptr ? saved : "";
    ::setenv("PATH", empty.path().c_str(), 1);
    auto runtime = agent::testing::make_runtime();
    async::ShutdownToken shutdown;
    start(runtime->executor(), event_hub::EventHub(tables_with_tasks({})), nullptr, shutdown);
    bool seen = false;
    // That no thread starts can only be observed for a while: the loop looks for 200 ms and ends
    // early if one appears.
    const auto until = std::chrono::steady_clock::now() + 200ms;
    while (!seen && std::chrono::steady_clock::now() < until) seen = clipboard_thread_running();
    ::setenv("PATH", path_before.c_str(), 1);
    EXPECT_FALSE(seen);
}

}  // namespace
}  // namespace quorvale::agent::clipboard_watch
