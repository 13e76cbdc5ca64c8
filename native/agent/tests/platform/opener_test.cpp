// Tests of the open and reveal operations: the fallbacks through the recording runner, one start
// of a real tool through the POSIX runner.
#include "platform/opener.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/posix_process_runner.hpp"
#include "platform/recording_process_runner.hpp"
#include "platform_test_support.hpp"

namespace quorvale::agent::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void touch(const fs::path& path) { write_file(path, "x"); }

class OpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        tool_ = dir_.path() / "xdg-open";
        touch(tool_);
        downloads_ = dir_.path() / "Downloads";
        fs::create_directories(downloads_ / "album");
    }

    // The arguments of the only command started, which must be a spawn of the tool.
    std::vector<std::string> started_args() const {
        const auto calls = runner_.calls();
        if (calls.size() != 1) {
            ADD_FAILURE() << calls.size() << " commands started";
            return {};
        }
        EXPECT_EQ(calls[0].kind, RecordingProcessRunner::Call::Kind::spawn) << "the opener must not wait";
        EXPECT_EQ(calls[0].command.program, tool_);
        return calls[0].command.args;
    }

    TempDir dir_;
    fs::path tool_;
    fs::path downloads_;
    RecordingProcessRunner runner_;
    Opener opener() { return Opener(runner_, tool_); }
};

TEST_F(OpenerTest, OpenStartsTheToolOnThePathAndRevealOnItsFolder) {
    const fs::path file = downloads_ / "movie.mkv";
    touch(file);
    ASSERT_TRUE(opener().open_path(file, false).ok());
    EXPECT_EQ(started_args(), (std::vector<std::string>{file.string()}));

    RecordingProcessRunner reveal_runner;
    ASSERT_TRUE(Opener(reveal_runner, tool_).open_path(file, true).ok());
    ASSERT_EQ(reveal_runner.commands().size(), 1u);
    EXPECT_EQ(reveal_runner.commands()[0].args, (std::vector<std::string>{downloads_.string()}));
}

TEST_F(OpenerTest, ToolArgumentsCannotBeMistakenForOptionsOrAddresses) {
    struct Row {
        const char* name;
        fs::path path;
        bool reveal;
        const char* argument;
    };
    const Row rows[] = {
        {"relative name like an option", "-h", false, "./-h"},
        {"relative name like a URL", "https:/example.com", false, "./https:/example.com"},
        {"absolute path unchanged", "/srv/-h", false, "/srv/-h"},
        {"reveal of a bare name is the working directory", "file.txt", true, "."},
        {"relative path from the working directory", "./-h", false, "./-h"},
        {"reveal of a folder with a trailing slash", "/srv/data/sub/", true, "/srv/data"},
        {"reveal of the root", "/", true, "/"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingProcessRunner runner;
        ASSERT_TRUE(Opener(runner, tool_).open_path(row.path, row.reveal).ok());
        ASSERT_EQ(runner.commands().size(), 1u);
        EXPECT_EQ(runner.commands()[0].args, (std::vector<std::string>{row.argument}));
    }
}

TEST_F(OpenerTest, WithoutTheToolTheIntegrationIsUnsupportedAndNothingStarts) {
    const fs::path missing_tool = dir_.path() / "no-xdg-open";
    auto opened = Opener(runner_, missing_tool).open_path(downloads_, false);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.error() == PlatformErrc::unsupported);
    EXPECT_EQ(format_error_chain(opened.error()),
              "platform integration unsupported: " + missing_tool.string() + " is not installed");
    EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(OpenerTest, AToolThatCannotStartIsAnActionFailure) {
    runner_.push_spawn(Err(ProcessError(ProcessErrc::spawn_failed, {tool_.string()},
                                        Error::system(std::make_error_code(std::errc::permission_denied)))));
    auto opened = opener().open_path(downloads_, false);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.error() == PlatformErrc::action_failed);
    EXPECT_EQ(format_error_chain(opened.error()),
              "platform action failed: could not start " + tool_.string() + ": Permission denied");
}

TEST_F(OpenerTest, OpenTaskNeedsANameAndAnExistingFile) {
    touch(downloads_ / "song.mp3");
    struct Row {
        const char* name;
        const char* file_name;
        const char* error;  // nullptr: opened
    };
    const Row rows[] = {
        {"existing file", "song.mp3", nullptr},
        {"existing folder", "album", nullptr},
        {"missing file", "other.mp3", "other.mp3"},
        {"in-progress file is not opened", "song", "song"},
        {"empty name", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingProcessRunner runner;
        auto opened = Opener(runner, tool_).open_task(downloads_, row.file_name);
        if (row.error == nullptr) {
            ASSERT_TRUE(opened.ok()) << format_error_chain(opened.error());
            ASSERT_EQ(runner.commands().size(), 1u);
            EXPECT_EQ(runner.commands()[0].args, (std::vector<std::string>{(downloads_ / row.file_name).string()}));
        } else {
            ASSERT_FALSE(opened.ok());
            EXPECT_TRUE(opened.error() == PlatformErrc::path_not_found);
            EXPECT_EQ(format_error_chain(opened.error()), "path not found: " + (downloads_ / row.error).string());
            EXPECT_TRUE(runner.calls().empty());
        }
    }
}

TEST_F(OpenerTest, RevealFallsBackToTheInProgressFileThenTheFolder) {
    touch(downloads_ / "album" / "done.flac");
    touch(downloads_ / "album" / "partial.flac.qdownloading");
    struct Row {
        const char* name;
        fs::path dir;
        const char* file_name;
        std::optional<fs::path> target;
        std::optional<fs::path> argument;  // what the tool is started on
    };
    const Row rows[] = {
        {"finished file", downloads_, "album/done.flac", downloads_ / "album/done.flac", downloads_ / "album"},
        {"in-progress file", downloads_, "album/partial.flac", downloads_ / "album/partial.flac.qdownloading",
         downloads_ / "album"},
        {"neither: the folder", downloads_ / "album", "gone.flac", downloads_ / "album", downloads_},
        {"nothing exists", downloads_ / "missing", "gone.flac", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(reveal_target(row.dir, row.file_name), row.target);
        RecordingProcessRunner runner;
        auto revealed = Opener(runner, tool_).reveal_task(row.dir, row.file_name);
        if (row.argument) {
            ASSERT_TRUE(revealed.ok()) << format_error_chain(revealed.error());
            ASSERT_EQ(runner.commands().size(), 1u);
            EXPECT_EQ(runner.commands()[0].args, (std::vector<std::string>{row.argument->string()}));
        } else {
            ASSERT_FALSE(revealed.ok());
            EXPECT_EQ(format_error_chain(revealed.error()), "path not found: " + (row.dir / row.file_name).string());
            EXPECT_TRUE(runner.calls().empty());
        }
    }
}

TEST_F(OpenerTest, TheRealRunnerStartsTheToolWithoutWaitingForIt) {
    // touch stands in for the opener: the file it creates shows the tool really ran.
    const fs::path created = dir_.path() / "opened-by-tool";
    PosixProcessRunner runner;
    ASSERT_TRUE(Opener(runner, "/usr/bin/touch").open_path(created, false).ok());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(created) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(fs::exists(created));
}

}  // namespace
}  // namespace quorvale::agent::platform
