// Clicks on completion notifications: which responses are routed, and what the executor opens.
#include "notification/actions.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "notification/macos/center.hpp"
#include "platform/recording_process_runner.hpp"

namespace quorvale::agent::notification {
namespace {

using actions::NotificationAction;
using macos::NotificationDelegate;

// The defaults describe a click that routing accepts, so a caller can spoil one ingredient and
// know that it alone caused a refusal. Passing std::nullopt as the category models a notification
// posted without buttons.
platform::NotificationResponseSpec response(std::string action, std::string path,
                                            std::string identifier = "quorvale.notification.0f8b0a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b",
                                            std::optional<std::string> category = "quorvale.download-complete.v1") {
    platform::NotificationResponseSpec r;
    r.action_identifier = std::move(action);
    r.request.identifier = std::move(identifier);
    r.request.content.category_identifier = std::move(category);
    r.request.content.user_info = std::map<std::string, platform::UserInfoValue>{{"quorvale.completion-path.v1", std::move(path)}};
    return r;
}

TEST(Routing, Responses) {
    struct Row {
        const char* name;
        platform::NotificationResponseSpec response;
        std::optional<NotificationAction> routed;
    };
    // The next three variants are edited after the call because the helper can only store a string
    // path. They cover a map without the entry, an entry holding an integer, and no map at all.
    auto no_path = response("open-file", "/a");
    no_path.request.content.user_info->clear();
    auto number_path = response("open-file", "/a");
    (*number_path.request.content.user_info)["quorvale.completion-path.v1"] = std::int64_t{42};
    auto no_user_info = response("open-file", "/a");
    no_user_info.request.content.user_info.reset();
    // Rows expecting std::nullopt fail on one condition while the path or the identifier stays
    // acceptable elsewhere. Action names are matched by case, so "OPEN-FILE" is not "open-file",
    // and a click on the body is translated from the platform's constant to the plain name
    // "default".
    const Row rows[] = {
        {"click on the body", response(std::string(platform::kDefaultActionIdentifier), "/d/a.zip"), NotificationAction{"default", "/d/a.zip"}},
        {"open-file", response("open-file", "/d/a.zip"), NotificationAction{"open-file", "/d/a.zip"}},
        {"open-folder", response("open-folder", "/d/a.zip"), NotificationAction{"open-folder", "/d/a.zip"}},
        {"dismissed", response(std::string(platform::kDismissActionIdentifier), "/d/a.zip"), std::nullopt},
        {"another action", response("OPEN-FILE", "/d/a.zip"), std::nullopt},
        {"identifier without the prefix", response("open-file", "/d/a.zip", "other.123"), std::nullopt},
        {"a system notification has no category", response("open-file", "/d/a.zip", "quorvale.notification.x", std::nullopt), std::nullopt},
        {"no path entry", no_path, std::nullopt},
        {"a path that is not a string", number_path, std::nullopt},
        {"no userInfo", no_user_info, std::nullopt},
        {"a refused path", response("open-file", "/d/../etc/passwd"), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(NotificationDelegate::route(row.response), row.routed);
    }
}

TEST(Routing, TheHandlerIsAlwaysCompletedAndRefusedPathsAreLogged) {
    log::ScopedCapture capture;
    std::vector<NotificationAction> started;
    // The callback stands where the real work would start, so its vector shows what got past
    // routing. The vector is captured by reference and is therefore declared before the delegate.
    NotificationDelegate delegate([&](NotificationAction action) { started.push_back(std::move(action)); });
    int completions = 0;
    delegate.did_receive(response("open-file", "/d/../x"), [&] { ++completions; });
    delegate.did_receive(response("something-else", "/d/a"), [&] { ++completions; });
    // The handler itself checks the vector, because a check after the call could not tell whether
    // the answer came before or after the callback ran.
    delegate.did_receive(response("open-folder", "/d/a"), [&] {
        ++completions;
        EXPECT_TRUE(started.empty());  // answered before any work starts
    });
    EXPECT_EQ(completions, 3);
    EXPECT_EQ(started, (std::vector<NotificationAction>{{"open-folder", "/d/a"}}));
    // One line for three responses: "/d/../x" is logged as a bad path, while "something-else"
    // carries a good path and is dropped without this message.
    EXPECT_EQ(capture.count("rejected invalid macOS notification action path"), 1u);
}

// Gives a test a temporary folder with a download in it and an opener whose commands are recorded.
// Members are initialised in declaration order, so dir must precede the three paths built from it,
// and runner must precede the opener that uses it. The constructor body creates the files
// afterwards.
struct Executor {
    Executor() {
        test_files::write_file(tool, "");
        std::filesystem::create_directories(folder);
        test_files::write_file(file, "data");
    }
    // Keeps just the arguments of the recorded commands, in the order they were run, so a test can
    // compare whole sequences without repeating the tool's path.
    std::vector<std::vector<std::string>> opened() {
        std::vector<std::vector<std::string>> out;
        for (const auto& command : runner.commands()) out.push_back(command.args);
        return out;
    }

    test_files::TempDir dir;
    std::filesystem::path tool = dir.path() / "open-tool";
    std::filesystem::path folder = dir.path() / "Downloads";
    std::filesystem::path file = folder / "a.zip";
    platform::RecordingProcessRunner runner;
    platform::Opener opener{runner, tool};
};

TEST(Executor, OpensOrRevealsTheFile) {
    Executor e;
    ASSERT_TRUE(actions::run({"open-file", e.file.string()}, e.opener).ok());
    // A click on the body reveals the file as "open-folder" does, which is why the second expected
    // command names the folder and not a.zip.
    ASSERT_TRUE(actions::run({"default", e.file.string()}, e.opener).ok());
    ASSERT_TRUE(actions::run({"open-folder", e.file.string()}, e.opener).ok());
    // This build's opener reveals a file by opening the folder that holds it.
    EXPECT_EQ(e.opened(), (std::vector<std::vector<std::string>>{{e.file.string()}, {e.folder.string()}, {e.folder.string()}}));
}

TEST(Executor, WhenTheFileIsGone) {
    Executor e;
    // The folder stays in place for now, which separates a missing file from a missing file and
    // folder.
    std::filesystem::remove(e.file);
    // Reveal falls back to opening the folder; opening the file does not.
    ASSERT_TRUE(actions::run({"open-folder", e.file.string()}, e.opener).ok());
    EXPECT_EQ(e.opened(), (std::vector<std::vector<std::string>>{{e.folder.string()}}));
    auto open = actions::run({"open-file", e.file.string()}, e.opener);
    ASSERT_FALSE(open.ok());
    EXPECT_EQ(open.error(), "notification file no longer exists");
    // With the folder gone too, revealing has nothing left to fall back to and reports its own
    // error, different from the one for opening.
    std::filesystem::remove_all(e.folder);
    auto reveal = actions::run({"default", e.file.string()}, e.opener);
    ASSERT_FALSE(reveal.ok());
    EXPECT_EQ(reveal.error(), "notification file and containing folder no longer exist");
}

TEST(Executor, FailuresAreLogged) {
    struct Row {
        NotificationAction action;
        const char* error;
    };
    Executor e;
    // An empty path counts as not absolute, so it shares the relative path's error. The "print"
    // row uses a file that exists, leaving the action name as the reason for failure.
    const Row rows[] = {
        {{"open-file", "relative/a.zip"}, "notification file path must be absolute"},
        {{"open-file", ""}, "notification file path must be absolute"},
        {{"print", e.file.string()}, "unknown notification action"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        // A fresh capture per row keeps the count at one; a capture shared by the loop would reach
        // two on the second row.
        log::ScopedCapture capture;
        actions::run_and_log(row.action, e.opener);
        ASSERT_EQ(capture.count("notification file action failed"), 1u);
        const auto record = capture.records().front();
        EXPECT_EQ(record.level, log::Level::warn);
        EXPECT_EQ(record.field("error"), row.error);
        EXPECT_EQ(record.field("action"), row.action.action);
    }
    // No opener tool on the PATH: the platform error's text.
    const MapEnvironment no_path{{"PATH", ""}};
    const platform::Opener broken(e.runner, no_path);
    // The file still exists, so the path checks pass and the error comes from the opener. Building
    // an opener without a tool succeeds; the failure appears when an action is run.
    auto failed = actions::run({"open-file", e.file.string()}, broken);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().starts_with("platform action failed: ")) << failed.error();
}

}  // namespace
}  // namespace quorvale::agent::notification
