// Tests of the open and reveal operations: the fallbacks through the recording runner, one start
// of a real tool through the POSIX runner.
#include "platform/opener.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/environment.hpp"
#include "platform/posix_process_runner.hpp"
#include "platform/recording_process_runner.hpp"
#include "platform_test_support.hpp"

namespace quorvale::agent::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks what Opener starts, and what it refuses, when asked to open or reveal a path or a task's
// file. Most tests pass it a recording runner, which keeps the commands instead of running them,
// and then compare the single argument handed to the tool or the text of the error. The tool is
// either given as a path or looked up through PATH in a MapEnvironment. Refusals are checked
// together with an empty call list, since a refused path must not start anything. The last test
// uses the POSIX runner and waits for a visible effect of the tool.
void touch(const fs::path& path) { write_file(path, "x"); }

class OpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With an empty folder path the names below would become relative and the files would land
        // in the working directory. A fatal failure here also keeps the test body from running.
        ASSERT_FALSE(dir_.path().empty());
        tool_ = dir_.path() / "xdg-open";
        touch(tool_);
        downloads_ = dir_.path() / "Downloads";
        // Creates Downloads and, inside it, a folder "album" that serves as a task whose download
        // is a directory.
        fs::create_directories(downloads_ / "album");
    }

    // The arguments of the only command started, which must be a spawn of the tool.
    std::vector<std::string> started_args() const {
        const auto calls = runner_.calls();
        // The fatal assertion macros need a void function, so a wrong count is recorded as a
        // failure and an empty list returned. That also avoids indexing calls[0] when there is
        // none.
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
    // Each call makes a new Opener over the shared runner_, so commands add up across calls within
    // a test.
    Opener opener() { return Opener(runner_, tool_); }
};

TEST_F(OpenerTest, OpenStartsTheToolOnThePathAndRevealOnItsFolder) {
    const fs::path file = downloads_ / "movie.mkv";
    touch(file);
    ASSERT_TRUE(opener().open_path(file, false).ok());
    EXPECT_EQ(started_args(), (std::vector<std::string>{file.string()}));

    // A runner of its own, because started_args() accepts exactly one call in runner_ and that one
    // is already used.
    RecordingProcessRunner reveal_runner;
    ASSERT_TRUE(Opener(reveal_runner, tool_).open_path(file, true).ok());
    ASSERT_EQ(reveal_runner.commands().size(), 1u);
    EXPECT_EQ(reveal_runner.commands()[0].args, (std::vector<std::string>{downloads_.string()}));
}

TEST_F(OpenerTest, AbsolutePathsReachTheToolAsGiven) {
    struct Row {
        const char* name;
        fs::path path;
        bool reveal;
        const char* argument;
    };
    // The test creates none of these paths, so open_path must pass an absolute path on without
    // requiring that it exists. Arguments travel as separate list items, so spaces and "$(x)" need
    // no quoting. For a reveal the trailing slash is dropped before the parent is taken:
    // "/srv/data/sub/" gives "/srv/data", not "/srv/data/sub". The root is its own parent.
    const Row rows[] = {
        {"a name like an option", "/srv/-h", false, "/srv/-h"},
        {"spaces and shell characters", "/srv/a b;$(x)", false, "/srv/a b;$(x)"},
        {"reveal of a folder with a trailing slash", "/srv/data/sub/", true, "/srv/data"},
        {"reveal of a top-level entry", "/srv", true, "/"},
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

// The agent's working directory ("/" under a login start) gives a relative path no meaning: such
// a path is not found, whether it exists there or not, and nothing starts; nor does a path that
// no file can have.
TEST_F(OpenerTest, PathsThatAreNotAbsoluteAreNotFoundAndStartNothing) {
    // The same folder expressed from the working directory, so that these rows name things that do
    // exist.
    const fs::path relative_downloads = fs::relative(downloads_, fs::current_path());
    touch(downloads_ / "movie.mkv");
    // Without this check a refusal below could simply mean that the file is missing.
    ASSERT_TRUE(fs::exists(relative_downloads / "movie.mkv")) << "the relative form names the same file from here";
    // Selects which of the Opener calls a row makes; the two path operations differ only in the
    // reveal flag.
    enum class Op { open_path, reveal_path, open_task, reveal_task };
    struct Row {
        const char* name;
        Op op;
        fs::path path;
        std::string file_name;
        std::string missing;  // the path the error names
    };
    // The path in the error depends on the operation. Opening a task names the folder joined with
    // the file name, and an empty folder adds no separator, leaving "movie.mkv". Revealing a task
    // names just the folder. The NUL row passes the length 8 explicitly, since a plain literal
    // would end at the NUL and turn into the ordinary absolute path "/tmp/a".
    const Row rows[] = {
        {"empty path", Op::open_path, "", "", ""},
        {"empty path revealed", Op::reveal_path, "", "", ""},
        {"dot", Op::open_path, ".", "", "."},
        {"a name like an option", Op::open_path, "-h", "", "-h"},
        {"a name like an address", Op::open_path, "https:/example.com", "", "https:/example.com"},
        {"an existing folder, relative", Op::open_path, relative_downloads, "", relative_downloads.string()},
        {"an existing file, relative, revealed", Op::reveal_path, relative_downloads / "movie.mkv", "",
         (relative_downloads / "movie.mkv").string()},
        {"task in a relative folder", Op::open_task, relative_downloads, "movie.mkv",
         (relative_downloads / "movie.mkv").string()},
        {"task in an empty folder", Op::open_task, "", "movie.mkv", "movie.mkv"},
        {"task revealed in a relative folder", Op::reveal_task, relative_downloads, "movie.mkv",
         relative_downloads.string()},
        {"task revealed in the working directory", Op::reveal_task, ".", "", "."},
        {"task revealed in an empty folder", Op::reveal_task, "", "", ""},
        {"an absolute path holding a NUL byte", Op::open_path, std::string("/tmp/a\0b", 8), "", std::string("/tmp/a\0b", 8)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingProcessRunner runner;
        const Opener opener(runner, tool_);
        Result<void, PlatformError> outcome;
        switch (row.op) {
            case Op::open_path: outcome = opener.open_path(row.path, false); break;
            case Op::reveal_path: outcome = opener.open_path(row.path, true); break;
            case Op::open_task: outcome = opener.open_task(row.path, row.file_name); break;
            case Op::reveal_task: outcome = opener.reveal_task(row.path, row.file_name); break;
        }
        ASSERT_FALSE(outcome.ok());
        EXPECT_TRUE(outcome.error() == PlatformErrc::path_not_found);
        EXPECT_EQ(format_error_chain(outcome.error()), "path not found: " + row.missing);
        // Looks at calls(), which would also show a command started in some way other than a
        // spawn.
        EXPECT_TRUE(runner.calls().empty());
    }
}

TEST_F(OpenerTest, TheToolIsFoundThroughThePath) {
    // touch() creates a file without execute permission, and the search only counts executables.
    fs::permissions(tool_, fs::perms::owner_all);
    const fs::path shadowed = dir_.path() / "later";
    fs::create_directories(shadowed);
    // A second executable with the same name, in a folder that comes later in PATH. It would be a
    // valid hit by itself, so only the order decides against it.
    write_file(shadowed / "xdg-open", "");
    fs::permissions(shadowed / "xdg-open", fs::perms::owner_all);
    // A relative entry and an entry without the tool are passed over; the first hit wins.
    MapEnvironment env{{"PATH", "bin:/nonexistent:" + dir_.path().string() + ":" + shadowed.string()}};
    ASSERT_TRUE(Opener(runner_, env).open_path(downloads_, false).ok());
    // started_args() also compares the program with tool_, which is what proves that the earlier
    // folder won over the later one.
    EXPECT_EQ(started_args(), (std::vector<std::string>{downloads_.string()}));
}

TEST_F(OpenerTest, WithoutTheToolOnThePathNothingStartsAndTheActionFails) {
    // The tool exists in the folder but is not executable: it does not count.
    MapEnvironment env{{"PATH", "/nonexistent:" + dir_.path().string()}};
    auto opened = Opener(runner_, env).open_path(downloads_, false);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.error() == PlatformErrc::action_failed);
    // No path was found, so the error names the bare tool. The reason is taken from the standard
    // library instead of being written out, since its wording varies between platforms.
    EXPECT_EQ(format_error_chain(opened.error()), "platform action failed: could not start xdg-open: " +
                                                      std::make_error_code(std::errc::no_such_file_or_directory).message());
    EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(OpenerTest, AToolThatCannotStartIsAnActionFailure) {
    // Queues the result the runner gives for the next spawn, so the failure comes from starting
    // the tool and not from searching for it.
    runner_.push_spawn(Err(ProcessError(ProcessErrc::spawn_failed, {tool_.string()},
                                        Error::system(std::make_error_code(std::errc::permission_denied)))));
    auto opened = opener().open_path(downloads_, false);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.error() == PlatformErrc::action_failed);
    // Here the tool is known, so its full path is named, followed directly by the system's reason;
    // the process error in between adds no text of its own.
    EXPECT_EQ(format_error_chain(opened.error()),
              "platform action failed: could not start " + tool_.string() + ": Permission denied");
}

TEST_F(OpenerTest, OpenTaskNeedsAPlainNameAndAnExistingFile) {
    touch(downloads_ / "song.mp3");
    // A file that exists beside the save directory, so the names that reach it are refused for
    // their form and not for a missing target.
    touch(dir_.path() / "outside.txt");
    const std::string outside = (dir_.path() / "outside.txt").string();
    struct Row {
        const char* name;
        std::string file_name;
        std::optional<std::string> missing;  // the path the error names; nullopt: opened
    };
    // The error shows the joined path without tidying it, as in "Downloads/../outside.txt".
    // Joining an absolute name replaces the folder, so that row expects the outside path alone.
    // "song" is missing although "song.mp3" exists: the name has to match in full.
    const Row rows[] = {
        {"existing file", "song.mp3", std::nullopt},
        {"existing folder", "album", std::nullopt},
        {"missing file", "other.mp3", (downloads_ / "other.mp3").string()},
        {"in-progress file is not opened", "song", (downloads_ / "song").string()},
        {"empty name: the folder with a separator", "", downloads_.string() + "/"},
        // Names that would leave the save directory are refused although their target exists.
        {"parent component", "../outside.txt", (downloads_ / "../outside.txt").string()},
        {"absolute name", outside, outside},
        {"sub-path", "album/.", (downloads_ / "album/.").string()},
        {"dot", ".", (downloads_ / ".").string()},
        {"dot dot", "..", (downloads_ / "..").string()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingProcessRunner runner;
        auto opened = Opener(runner, tool_).open_task(downloads_, row.file_name);
        if (!row.missing) {
            ASSERT_TRUE(opened.ok()) << format_error_chain(opened.error());
            ASSERT_EQ(runner.commands().size(), 1u);
            EXPECT_EQ(runner.commands()[0].args, (std::vector<std::string>{(downloads_ / row.file_name).string()}));
        } else {
            ASSERT_FALSE(opened.ok());
            EXPECT_TRUE(opened.error() == PlatformErrc::path_not_found);
            EXPECT_EQ(format_error_chain(opened.error()), "path not found: " + *row.missing);
            EXPECT_TRUE(runner.calls().empty());
        }
    }
    // A directory that already ends with a separator gets no second one.
    auto empty = Opener(runner_, tool_).open_task(downloads_.string() + "/", "");
    // Joining "Downloads/" with an empty name leaves the text as it is, so the error ends in one
    // slash, just like the row with the plain folder.
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(format_error_chain(empty.error()), "path not found: " + downloads_.string() + "/");
}

TEST_F(OpenerTest, RevealFallsBackToTheInProgressFileThenOpensTheFolder) {
    const fs::path album = downloads_ / "album";
    touch(album / "done.flac");
    // There is no plain "partial.flac", so this file is reached only by adding the ending to the
    // task's name.
    touch(album / "partial.flac.qdownloading");
    // An existing path that is not a directory; the last fallback must not accept it as a folder
    // to open.
    touch(downloads_ / "not-a-folder");
    struct Row {
        const char* name;
        fs::path dir;
        std::string file_name;
        // The flag tells a file to be revealed (true) from a folder to be opened (false).
        std::optional<RevealTarget> target;
        std::string missing;   // the path the error names when there is no target
        std::string argument;  // what the tool is started on
    };
    // A file target "album/done.flac" makes the tool start on its parent, and the fallback target
    // "album" makes it start on the folder itself. The argument is the same in both cases, so the
    // expected target is what tells them apart. A name with a folder in it is refused even though
    // "album/done.flac" exists, and then the error names the joined path instead of the folder.
    const Row rows[] = {
        {"finished file", album, "done.flac", RevealTarget{album / "done.flac", true}, "", album.string()},
        {"in-progress file", album, "partial.flac", RevealTarget{album / "partial.flac.qdownloading", true}, "",
         album.string()},
        {"neither: the folder is opened", album, "gone.flac", RevealTarget{album, false}, "", album.string()},
        {"empty name: the folder is opened", album, "", RevealTarget{album, false}, "", album.string()},
        {"folder is a file", downloads_ / "not-a-folder", "gone.flac", std::nullopt,
         (downloads_ / "not-a-folder").string(), ""},
        {"nothing exists", downloads_ / "missing", "gone.flac", std::nullopt, (downloads_ / "missing").string(), ""},
        {"escaping name", album, "../not-a-folder", std::nullopt, (album / "../not-a-folder").string(), ""},
        {"name with a folder", downloads_, "album/done.flac", std::nullopt, (downloads_ / "album/done.flac").string(), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The choice of target is checked by itself first, then again through the command that
        // reveal_task starts.
        auto target = reveal_target(row.dir, row.file_name);
        EXPECT_EQ(target.ok(), row.target.has_value());
        // Both sides are tested before dereferencing, because the check above does not end the
        // test when they disagree.
        if (target.ok() && row.target) {
            EXPECT_EQ(*target, *row.target);
        }
        RecordingProcessRunner runner;
        auto revealed = Opener(runner, tool_).reveal_task(row.dir, row.file_name);
        if (row.target) {
            ASSERT_TRUE(revealed.ok()) << format_error_chain(revealed.error());
            ASSERT_EQ(runner.commands().size(), 1u);
            EXPECT_EQ(runner.commands()[0].args, (std::vector<std::string>{row.argument}));
        } else {
            ASSERT_FALSE(revealed.ok());
            EXPECT_EQ(format_error_chain(revealed.error()), "path not found: " + row.missing);
            EXPECT_TRUE(runner.calls().empty());
        }
    }
}

TEST_F(OpenerTest, AMissingPathThatIsNotUtf8IsShownWithReplacementCharacters) {
    // The byte 0xff cannot occur in UTF-8. The path is not there, so it ends up in the error text,
    // where that one byte becomes the three bytes of U+FFFD and the rest stays readable.
    auto opened = opener().open_task(fs::path("/srv/d\xffir"), "f");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(format_error_chain(opened.error()), "path not found: /srv/d\xef\xbf\xbdir/f");
}

TEST_F(OpenerTest, TheRealRunnerStartsTheToolWithoutWaitingForIt) {
    // touch stands in for the opener: the file it creates shows the tool really ran.
    const fs::path created = dir_.path() / "opened-by-tool";
    PosixProcessRunner runner;
    // The file does not exist at this point. This works because open_path leaves an absolute path
    // unchecked, and touch then creates it.
    ASSERT_TRUE(Opener(runner, "/usr/bin/touch").open_path(created, false).ok());
    // The call returns before the tool has finished, so the file is polled for every 5 ms, for at
    // most 10 seconds. The check after the loop tells success from running out of time.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(created) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(fs::exists(created));
}

}  // namespace
}  // namespace quorvale::agent::platform
