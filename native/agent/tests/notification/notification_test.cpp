// Native notifications over the recording notification framework: the bundle check, the
// delegate, the lazy permission request, posting with and without buttons, the deadlines,
// the texts, and the whole path from a completed download to the file opening on a click.
#include "notification/notification.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "notification/macos/center.hpp"
#include "notification/notification_text.hpp"
#include "platform/recording_process_runner.hpp"

namespace quorvale::agent::notification {
namespace {

using namespace std::chrono_literals;
using macos::MacNotifications;
using platform::StandinNotificationCenter;

// A bundle that passes the check: the expected identifier, a path ending in .app, and an
// executable at Contents/MacOS/quorvale-agent beneath that path. Tests needing a refusal replace
// it before installing.
const platform::BundleInfo kGoodBundle{"com.quorvale.app.agent",
                                       "/Applications/Quorvale.app/Contents/Helpers/Quorvale Agent.app",
                                       "/Applications/Quorvale.app/Contents/Helpers/Quorvale Agent.app/Contents/MacOS/quorvale-agent"};

struct Fixture {
    explicit Fixture(macos::NotificationTimeouts timeouts = {}) {
        center.set_bundle(kGoodBundle);
        // The first number is the permission status that posting looks at: 0 leads to a request,
        // and 2, 3 and 4 allow the post.
        center.set_settings({2, 2, 2});
        notifications = std::make_unique<MacNotifications>(
            center, MacNotifications::Options{timeouts, [this] { return on_main.load(); },
                                              [this](actions::NotificationAction action) {
                                                  // The same mutex guards the reader below, so actions
                                                  // may arrive on one thread while a test reads the
                                                  // list on another.
                                                  std::lock_guard lock(mutex);
                                                  started.push_back(std::move(action));
                                              }});
    }

    // Installs on the "main thread", then leaves it, as main does before starting the runtime.
    void install() {
        // Installing requires the flag to be true and posting requires it to be false. Leaving it
        // set would make every later post fail with the main-thread error.
        on_main = true;
        notification::install(*notifications);
        on_main = false;
    }

    // Returns a copy made under the lock, so the caller can inspect it while further actions
    // arrive.
    std::vector<actions::NotificationAction> started_actions() {
        std::lock_guard lock(mutex);
        return started;
    }

    StandinNotificationCenter center;
    std::atomic<bool> on_main{false};
    std::mutex mutex;
    std::vector<actions::NotificationAction> started;
    // Declared last so that it is destroyed first: its callbacks use the flag, mutex and vector
    // above, and it was built on the center, so these have to outlive it.
    std::unique_ptr<MacNotifications> notifications;
};

// The path comes first, then the label of the button that opens the file, then the label of the
// one that opens its folder.
const NotificationActions kActions{"/Users/me/Downloads/a.zip", "Open File", "Open Folder"};

// A valid path starts with exactly one slash, has no ".." component, holds no NUL byte and still
// names something below the root once dots are dropped. That last part is why "/." is refused like
// "/", while "/Users/me/./a.zip/" passes.
TEST(ActionPath, Rule) {
    // The NUL row gives its length, 4, explicitly. Built from the literal alone, the view would
    // end at the NUL and the row would test the valid path "/a".
    const std::pair<std::string_view, bool> rows[] = {
        {"/Users/me/a.zip", true},
        {"/Users/me/./a.zip/", true},
        {"/a", true},
        {"", false},
        {"relative/a.zip", false},
        {"//server/share/a.zip", false},
        {"/Users/../etc/passwd", false},
        {"/Users/me/..", false},
        {"/", false},
        {"/.", false},
        {"/Users/file:///x", false},
        {std::string_view("/a\0b", 4), false},
    };
    for (const auto& [path, valid] : rows) {
        SCOPED_TRACE(std::string(path));
        EXPECT_EQ(is_valid_action_path(path), valid);
    }
}

// Three things must hold together: the exact identifier, a lower-case .app extension, and the
// agent's executable at its fixed place inside the bundle. An absent identifier or executable path
// counts as a mismatch.
TEST(BundleCheck, OnlyTheAgentBundleCounts) {
    struct Row {
        const char* name;
        platform::BundleInfo bundle;
        bool ok;
    };
    const std::string base = "/A/Agent.app";
    // The second row shows that paths are compared after tidying: "/A/Agent.app/" and
    // "/A/Agent.app/./Contents/MacOS/quorvale-agent" still belong together. The bare executable
    // has the right identifier and is refused for its location.
    const Row rows[] = {
        {"the agent bundle", {"com.quorvale.app.agent", base, base + "/Contents/MacOS/quorvale-agent"}, true},
        {"trailing slash and dot components", {"com.quorvale.app.agent", base + "/", base + "/./Contents/MacOS/quorvale-agent"}, true},
        {"another identifier", {"com.quorvale.app", base, base + "/Contents/MacOS/quorvale-agent"}, false},
        {"no identifier", {std::nullopt, base, base + "/Contents/MacOS/quorvale-agent"}, false},
        {"upper-case extension", {"com.quorvale.app.agent", "/A/Agent.APP", "/A/Agent.APP/Contents/MacOS/quorvale-agent"}, false},
        {"a bare executable", {"com.quorvale.app.agent", "/usr/local/bin", "/usr/local/bin/quorvale-agent"}, false},
        {"another executable path", {"com.quorvale.app.agent", base, base + "/Contents/MacOS/other"}, false},
        {"no executable path", {"com.quorvale.app.agent", base, std::nullopt}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto checked = macos::check_bundle(row.bundle);
        EXPECT_EQ(checked.ok(), row.ok);
        if (!checked.ok()) {
            // Only the shared beginning is compared, since what follows the semicolon depends on
            // which condition failed.
            EXPECT_TRUE(checked.error().starts_with("native notifications require the com.quorvale.app.agent agent .app bundle; "));
        }
    }
}

TEST(Install, OutsideTheBundleEveryPostFailsAsNotInitialized) {
    log::ScopedCapture capture;
    Fixture f;
    // Replaces the fixture's good bundle, and must come before the install because the bundle is
    // checked there.
    f.center.set_bundle({std::nullopt, "/usr/local/bin", "/usr/local/bin/quorvale-agent"});
    f.install();
    // The install helper reports the failure in the log and lets the program go on. The agent then
    // runs without notifications, and the reason for a later failed post is to be found in this
    // earlier line.
    ASSERT_EQ(capture.count("native notification initialization unavailable"), 1u);
    EXPECT_FALSE(f.notifications->delegate_installed());
    EXPECT_FALSE(f.center.has_delegate());
    auto posted = f.notifications->post("t", "b", std::nullopt);
    ASSERT_FALSE(posted.ok());
    EXPECT_EQ(posted.error(), "native notification delegate has not been initialized");
}

TEST(Install, RefusesAnyThreadButTheMain) {
    Fixture f;
    // Calls the method directly, without the fixture's helper, so the main-thread flag is still
    // false. The refusal leaves no lasting mark: the proper install just below succeeds on the
    // same object.
    auto installed = f.notifications->install_delegate();
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "notification delegate must be initialized on the main thread before the event loop");
    f.install();
    EXPECT_TRUE(f.center.has_delegate());
    // Posting waits for the framework's answers, so it is refused on the main thread, where
    // waiting would hold up the event loop.
    f.on_main = true;
    auto posted = f.notifications->post("t", "b", std::nullopt);
    ASSERT_FALSE(posted.ok());
    EXPECT_EQ(posted.error(), "blocking notification operations must run off the main thread");
}

TEST(Post, ACompletionNotificationCarriesItsCategoryButtonsAndPath) {
    Fixture f;
    f.install();
    ASSERT_TRUE(f.notifications->post("Download Complete", "a.zip", kActions).ok());
    // The second, identical post shows that identifiers are not derived from the content and that
    // the categories are registered again.
    ASSERT_TRUE(f.notifications->post("Download Complete", "a.zip", kActions).ok());
    const auto requests = f.center.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& request = requests[0];
    // The prefix "quorvale.notification." has 22 characters and the unique part 36, the length of
    // a UUID written with hyphens, which makes 58. Routing relies on this prefix to recognise the
    // agent's own notifications.
    EXPECT_EQ(request.identifier.size(), 58u);
    EXPECT_TRUE(request.identifier.starts_with("quorvale.notification."));
    EXPECT_NE(requests[0].identifier, requests[1].identifier);
    // Without a trigger the framework delivers the notification right away and does not schedule
    // it.
    EXPECT_FALSE(request.has_trigger);
    EXPECT_EQ(request.content.title, "Download Complete");
    EXPECT_EQ(request.content.body, "a.zip");
    EXPECT_EQ(request.content.category_identifier, "quorvale.download-complete.v1");
    ASSERT_TRUE(request.content.user_info.has_value());
    // The path travels inside the notification and is read back from this key when the user
    // clicks, so the key has to be the same on both sides.
    EXPECT_EQ(*request.content.user_info,
              (std::map<std::string, platform::UserInfoValue>{{"quorvale.completion-path.v1", std::string("/Users/me/Downloads/a.zip")}}));
    const auto sets = f.center.category_sets();
    ASSERT_EQ(sets.size(), 2u);  // replaced on every post with buttons
    // The button identifiers are the action names that routing and the executor understand, while
    // the titles are just the labels passed in. Changing an identifier here without changing it
    // there would leave a button that does nothing.
    const std::vector<platform::NotificationCategorySpec> expected = {
        {"quorvale.download-complete.v1",
         {{"open-file", "Open File", platform::kActionForeground}, {"open-folder", "Open Folder", platform::kActionForeground}},
         {},
         0}};
    EXPECT_EQ(sets[0], expected);
}

TEST(Post, ASystemNotificationHasNoCategoryAndLeavesTheCategoriesAlone) {
    Fixture f;
    f.install();
    ASSERT_TRUE(f.notifications->post("Quorvale", "ignored", std::nullopt).ok());
    ASSERT_EQ(f.center.requests().size(), 1u);
    EXPECT_FALSE(f.center.requests()[0].content.category_identifier.has_value());
    EXPECT_FALSE(f.center.requests()[0].content.user_info.has_value());
    // Registering categories replaces the whole set, so a notification without buttons must not
    // touch it, or it could take the buttons away from completion notifications already shown.
    EXPECT_TRUE(f.center.category_sets().empty());
}

TEST(Post, PathsThatAreNotAbsoluteLocalPathsAreRefusedBeforeAnythingIsPosted) {
    Fixture f;
    f.install();
    // Two entries go beyond the plain path rule. The NUL path again needs its explicit length, and
    // "/a\xff" is absolute but not valid UTF-8, so it could not be stored as text in the
    // notification.
    for (const std::string& path : std::vector<std::string>{"relative/a", "//host/a", "/a/../b", "/", "file:///a",
                                                          std::string("/a\0b", 4), std::string("/a\xff")}) {
        SCOPED_TRACE(path);
        auto posted = f.notifications->post("t", "b", NotificationActions{path, "o", "f"});
        ASSERT_FALSE(posted.ok());
        EXPECT_EQ(posted.error(), "notification action requires an absolute UTF-8 filesystem path, not a URI");
    }
    // One fixture serves the whole loop, so these two checks cover every path in it. The path is
    // tested before the categories are registered, which keeps a refused post free of side
    // effects.
    EXPECT_TRUE(f.center.requests().empty());
    EXPECT_TRUE(f.center.category_sets().empty());
}

TEST(Post, PermissionIsAskedLazilyOnce) {
    Fixture f;
    f.install();
    // Changed after the install on purpose: the status is read when a post is made, and installing
    // the delegate asks the user nothing.
    f.center.set_settings({0, 0, 0});
    f.center.set_permission_answer(false);
    auto refused = f.notifications->post("t", "b", std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "macOS notification permission was not granted");
    // Exactly one request, and for alerts alone. Asking for more options would change the question
    // that the user sees.
    EXPECT_EQ(f.center.authorization_requests(), std::vector<std::uint64_t>{platform::kAuthorizationAlert});
    // Now denied: the next post fails at once without asking.
    auto denied = f.notifications->post("t", "b", std::nullopt);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error(), "macOS notification permission is denied or unsupported");
    EXPECT_EQ(f.center.authorization_requests().size(), 1u);

    // A new fixture is needed because the refusal above has turned the first center's status to
    // denied, and a post there no longer asks.
    Fixture g;
    g.install();
    g.center.set_settings({0, 0, 0});
    g.center.set_permission_answer(true);
    EXPECT_TRUE(g.notifications->post("t", "b", std::nullopt).ok());
    EXPECT_EQ(g.center.requests().size(), 1u);

    Fixture h;
    h.install();
    h.center.set_settings({0, 0, 0});
    // The answer is both "not granted" and an error. The error's own text is returned, since it
    // says more than the general message about permission.
    h.center.set_permission_answer(false, platform::FrameworkError{"The operation couldn't be completed."});
    auto failed = h.notifications->post("t", "b", std::nullopt);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "The operation couldn't be completed.");
}

TEST(Post, AuthorizedStatusesPostAndOthersDoNot) {
    for (std::int64_t status : {2, 3, 4}) {
        Fixture f;
        f.install();
        f.center.set_settings({status, 2, 2});
        EXPECT_TRUE(f.notifications->post("t", "b", std::nullopt).ok()) << status;
    }
    // Status 0 is left out of both lists because it is the one that leads to a request. Numbers
    // the code does not know, such as 7 and -1, are treated as denied, and the user is not asked
    // for them either.
    for (std::int64_t status : {1, 7, -1}) {
        Fixture f;
        f.install();
        f.center.set_settings({status, 2, 2});
        auto posted = f.notifications->post("t", "b", std::nullopt);
        ASSERT_FALSE(posted.ok());
        EXPECT_EQ(posted.error(), "macOS notification permission is denied or unsupported");
        EXPECT_TRUE(f.center.authorization_requests().empty());
    }
}

TEST(Post, FrameworkWaitsHaveDeadlines) {
    // Short enough to keep the test quick, long enough for the steps that do answer on a loaded machine.
    const macos::NotificationTimeouts short_limits{200ms, 200ms, 200ms};
    struct Row {
        const char* name;
        std::function<void(StandinNotificationCenter&)> arrange;
        const char* error;
    };
    // The rows follow the order of a post: reading the settings, asking for permission,
    // submitting. Each timeout names its step, and the one for submission adds that delivery is
    // unknown, because the framework may still show a notification whose answer did not come. The
    // last row does get an answer, so its error is passed on as it is, without a timeout text.
    const Row rows[] = {
        {"settings never answered", [](auto& c) { c.set_settings_timing(StandinNotificationCenter::Timing::never()); },
         "could not read macOS notification settings: timed out waiting on channel"},
        {"permission never answered",
         [](auto& c) {
             // Status 0 is needed to reach this step. With the fixture's granted status the
             // request would be skipped and the post would succeed.
             c.set_settings({0, 0, 0});
             c.set_authorization_timing(StandinNotificationCenter::Timing::never());
         },
         "macOS notification permission request did not complete: timed out waiting on channel"},
        {"submission never answered", [](auto& c) { c.set_submission_timing(StandinNotificationCenter::Timing::never()); },
         "macOS notification submission did not complete (delivery is unknown): timed out waiting on channel"},
        {"submission refused", [](auto& c) { c.set_submission_error(platform::FrameworkError{"Notifications are not allowed"}); },
         "Notifications are not allowed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f(short_limits);
        f.install();
        // Runs after the install, so the fault meets the post and not the setup.
        row.arrange(f.center);
        auto posted = f.notifications->post("t", "b", std::nullopt);
        ASSERT_FALSE(posted.ok());
        EXPECT_EQ(posted.error(), row.error);
    }
}

TEST(Post, ALateCompletionIsDroppedWithADebugLine) {
    // Declared outside the inner block so that it is still capturing when the fixture is
    // destroyed, which is when the late answer is certain to have arrived.
    log::ScopedCapture capture;
    {
        // The third limit is the one for submission. The post gives up after 10 ms while the
        // answer comes after 100 ms, so the callback finds nobody waiting; it must cope with that
        // and not touch the finished call.
        Fixture f({5'000ms, 60'000ms, 10ms});
        f.install();
        f.center.set_submission_timing(StandinNotificationCenter::Timing::after(100ms));
        auto posted = f.notifications->post("t", "b", std::nullopt);
        ASSERT_FALSE(posted.ok());
        EXPECT_TRUE(posted.error().ends_with("timed out waiting on channel"));
    }  // the stand-in joins its late completion here
    EXPECT_EQ(capture.count("notification callback receiver is no longer waiting"), 1u);
}

// A post that fails is a warning whether the delegate was never installed (every post fails) or
// the post itself failed afterwards, and it carries the post's error.
TEST(ShowHelpers, EveryFailedPostIsAWarningWithItsError) {
    // An empty error in a row means that some text has to be present but its wording is not fixed
    // here.
    struct Row {
        const char* name;
        bool installed;
        std::string error;
    };
    const Row rows[] = {
        {"never installed", false, "native notification delegate has not been initialized"},
        {"installed, the post runs out of time", true, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture capture;
        {
            // The same 10 ms against 100 ms as in the test above makes the second row time out. In
            // the first row the limits play no part, because the post fails before it waits.
            Fixture f({5'000ms, 60'000ms, 10ms});
            if (row.installed) {
                f.install();
                f.center.set_submission_timing(StandinNotificationCenter::Timing::after(100ms));
            }
            // The helpers hand no result to their caller, so the log is where a failure shows. A
            // download that has finished is not disturbed by a notification that could not be
            // shown.
            show_completion(*f.notifications, "t", "b", kActions);
            show_system(*f.notifications, "t", "b");
        }
        for (const char* message : {"could not show completion notification", "could not show system notification"}) {
            ASSERT_EQ(capture.count(message), 1u) << message;
            for (const auto& record : capture.records()) {
                // Other records are expected here, such as the debug line for a late completion,
                // so they are passed over and not counted as mistakes.
                if (record.message != message) continue;
                EXPECT_EQ(record.level, log::Level::warn);
                EXPECT_FALSE(record.field("error").empty());
                if (!row.error.empty()) EXPECT_EQ(record.field("error"), row.error);
            }
        }
    }
}

TEST(Delegate, PresentsAsBannerAndListSilently) {
    Fixture f;
    f.install();
    // The expected value is a set of option bits compared as a whole, so adding an option, sound
    // for example, fails the test just as dropping one does.
    EXPECT_EQ(f.center.present({"quorvale.notification.x", {"t", "b"}}), 28u);
}

TEST(Texts, LookupWithAndWithoutACatalog) {
    MapEnvironment env{{"LANG", "zh_TW.UTF-8"}};
    SharedCatalog catalog;
    // With no language given, the environment decides, and zh_TW yields the Traditional text. The
    // next call names "zh" and gets the Simplified one, so an explicit language wins over LANG.
    EXPECT_EQ(notification_text::lookup(catalog, "openFile", std::nullopt, env), "開啟檔案");
    EXPECT_EQ(notification_text::lookup(catalog, "openFile", "zh", env), "打开文件");
    log::ScopedCapture capture;
    int loads = 0;
    // The loader fails on purpose and counts its calls, to show what a lookup does without
    // translations.
    SharedCatalog broken([&]() -> Result<std::shared_ptr<const logging::LocaleCatalog>, logging::LocaleError> {
        ++loads;
        return Err(logging::LocaleError(logging::LocaleErrc::missing_fallback, {"en"}));
    });
    // The English text is built in and is returned even though Chinese was asked for, so a
    // notification still has a title and labels when the catalog cannot be loaded.
    EXPECT_EQ(notification_text::lookup(broken, "openFolder", "zh", env), "Open Folder");
    EXPECT_EQ(notification_text::lookup(broken, "downloadCompleted", "zh", env), "Download Complete");
    // Two lookups lead to one load and one log line: the failure is remembered, so a broken
    // catalog does not add a warning for every text.
    EXPECT_EQ(loads, 1);  // never retried
    EXPECT_EQ(capture.count("notification translations unavailable"), 1u);
}

// A finished download raises a notification in the user's language; its button opens the file.
TEST(CompletionFlow, TheButtonOpensTheFileThroughTheOpener) {
    test_files::TempDir dir;
    const auto file = dir.path() / "report.pdf";
    const auto tool = dir.path() / "open-tool";
    test_files::write_file(file, "%PDF");
    test_files::write_file(tool, "");
    platform::RecordingProcessRunner runner;
    // The opener is given the empty file as its tool, and the recording runner notes the command,
    // which the end of the test then examines.
    const platform::Opener opener(runner, tool);

    StandinNotificationCenter center;
    center.set_bundle(kGoodBundle);
    center.set_settings({2, 2, 2});
    std::atomic<bool> on_main{true};
    std::promise<void> done;
    // The work moves to its own thread, so the click is answered without waiting for the opener.
    // The thread copies the action, which is gone once the callback returns, but refers to the
    // opener and the promise, so the test has to wait for it before they go out of scope.
    MacNotifications notifications(center, {{}, [&] { return on_main.load(); }, [&](actions::NotificationAction action) {
                                                std::thread([&, action] {
                                                    actions::run_and_log(action, opener);
                                                    // Set after the action has run, so whoever waits on
                                                    // the future also sees the recorded command.
                                                    done.set_value();
                                                }).detach();
                                            }});
    install(notifications);
    // From here the test plays a worker thread; the post below would be refused otherwise.
    on_main = false;

    SharedCatalog catalog;
    MapEnvironment env{{"LANG", "zh_CN.UTF-8"}};
    // The labels are looked up before posting and travel as finished text. LANG is zh_CN, so they
    // come out in Simplified Chinese, and the title follows the same route.
    const NotificationActions buttons{file.string(), notification_text::lookup(catalog, "openFile", std::nullopt, env),
                                      notification_text::lookup(catalog, "openFolder", std::nullopt, env)};
    show_completion(notifications, notification_text::lookup(catalog, "downloadCompleted", std::nullopt, env), "report.pdf",
                    buttons);
    ASSERT_EQ(center.requests().size(), 1u);
    EXPECT_EQ(center.requests()[0].content.title, "下载完成");
    EXPECT_EQ(center.category_sets()[0][0].actions[0].title, "打开文件");
    EXPECT_EQ(center.category_sets()[0][0].actions[1].title, "打开文件夹");

    // Answers with the very request that was posted, so the path reaches the opener through the
    // notification's own data and not through a variable of the test.
    EXPECT_TRUE(center.respond({"open-file", center.requests()[0]}));
    // Five seconds is an upper bound for a slow machine; the wait ends as soon as the thread
    // reports. The commands are read after it, because the thread may still be adding one before
    // that.
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    ASSERT_EQ(runner.commands().size(), 1u);
    EXPECT_EQ(runner.commands()[0].program, tool);
    // The argument is the file itself. Had the click been taken for a reveal, the folder would
    // stand here.
    EXPECT_EQ(runner.commands()[0].args, std::vector<std::string>{file.string()});
}

}  // namespace
}  // namespace quorvale::agent::notification
