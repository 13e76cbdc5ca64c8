// start_prepare_test.cpp: the first stretch of the start: the single-instance lock, leftovers of
// interrupted writes, unreadable state set aside, and a settled state written only when it changed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "runtime/start_prepare.hpp"
#include "runtime_test_support.hpp"
#include "startup_failure/startup_failure.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::runtime {
namespace {

namespace fs = std::filesystem;
using testing::make_runtime;

// The fixture only names the agent and engine folders and does not create them; a test that needs
// files there before the start makes the folder itself. Members are initialised in the order they
// are declared, so temp must stay above the two paths, and the paths above env.
class StartPrepareTest : public ::testing::Test {
protected:
    test_files::TempDir temp;
    fs::path agent_dir = temp.path() / "agent";
    fs::path engine_dir = temp.path() / "engine";
    MapEnvironment env{{"QUORVALE_AGENT_DATA_DIR", agent_dir.string()}, {"QUORVALE_DATA_DIR", engine_dir.string()},
                       {"PATH", ""}};
    std::unique_ptr<async::Runtime> runtime = make_runtime();

    // Runs the whole preparation to its end on the fixture's runtime. There are three outcomes: an
    // error, success without a value when another agent holds the directory, and success with a
    // Prepared. The Prepared keeps the directory locked, so how long a test holds the result
    // matters.
    Result<std::optional<Prepared>, Error> prepare(bool tray = true) {
        return testing::run(*runtime, prepare_start(PrepareInputs{.env = &env, .tray_mode = tray}));
    }
    std::vector<std::string> names_in(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        // Directory iteration has no defined order; sorting lets tests check backups by position.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(StartPrepareTest, FirstStartMakesAPrivateDirectoryAndPersistsACompletedState) {
    auto prepared = prepare();
    ASSERT_TRUE(prepared.ok()) << prepared.error().display();
    ASSERT_TRUE(prepared.value().has_value());
    struct stat info {};
    ASSERT_EQ(::stat(agent_dir.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions: full access for the owner, none
    // for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(agent_dir / "agent.lock"));
    const auto& state = prepared.value()->state;
    // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(state.device_id.size(), 36u);
    EXPECT_EQ(state.platform, "macos");
    EXPECT_TRUE(state.gateway.takeover_enabled);
    EXPECT_TRUE(state.gateway.jsonrpc_enabled);
    const std::string saved = test_files::read_file(agent_dir / "agent-state.json");
    // The generated id must reach the disk, otherwise the next start would come up with another
    // identity.
    EXPECT_NE(saved.find(state.device_id), std::string::npos);
}

TEST_F(StartPrepareTest, ServerModeFirstStartLeavesTheEndpointsOff) {
    // The argument turns tray mode off. The same first start with tray mode on has both endpoints
    // enabled, so the defaults depend on the mode.
    auto prepared = prepare(false);
    ASSERT_TRUE(prepared.ok() && prepared.value());
    EXPECT_FALSE(prepared.value()->state.gateway.takeover_enabled);
    EXPECT_FALSE(prepared.value()->state.gateway.jsonrpc_enabled);
}

TEST_F(StartPrepareTest, SecondAgentOnTheSameDirectoryEndsWithSuccessAndOneInfoLine) {
    auto first = prepare();
    ASSERT_TRUE(first.ok() && first.value());
    // Starting the capture after the first start means that only lines of the second one are
    // counted.
    log::ScopedCapture capture;
    auto second = prepare();
    ASSERT_TRUE(second.ok());
    // Finding the directory owned is not an error: the result is ok but holds nothing to run.
    EXPECT_FALSE(second.value().has_value());
    int lines = 0;
    for (const auto& record : capture.records()) {
        if (record.message != "another quorvale-agent owns the data directory") continue;
        ++lines;
        EXPECT_EQ(record.level, log::Level::info);
        EXPECT_EQ(record.field("data_dir"), agent_dir.string());
    }
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(fs::exists(agent_dir / "agent.lock"));
    // The lock goes with the data-directory record: a holder of the record keeps it held.
    state::DataDirectoryRef still_held = first.value()->dir;
    // Dropping the Prepared is not enough to release the lock, because still_held shares the same
    // directory record.
    first.value().reset();
    auto held = prepare();
    ASSERT_TRUE(held.ok());
    EXPECT_FALSE(held.value().has_value());
    // Releasing its last holder frees the directory for the next start.
    still_held.reset();
    auto third = prepare();
    ASSERT_TRUE(third.ok());
    EXPECT_TRUE(third.value().has_value());
}

TEST_F(StartPrepareTest, AFolderThatCannotBeMadeIsNamedInTheFailure) {
    // A plain file as a parent makes directory creation fail with "Not a directory" whatever
    // rights the test user has, so the case also holds for root.
    test_files::write_file(agent_dir.parent_path() / "a-file", "in the way");
    const fs::path beneath = agent_dir.parent_path() / "a-file" / "agent";
    auto locked = lock_data_dir(beneath);
    ASSERT_FALSE(locked.ok());
    // The display text is the outer message alone; the system's reason appears only in the
    // formatted chain.
    EXPECT_EQ(locked.error().display(), "could not create the agent data directory " + beneath.string());
    EXPECT_NE(format_error_chain(locked.error()).find("Not a directory"), std::string::npos)
        << format_error_chain(locked.error());
}

// The holder of a whole-file lock, read from the system's lock table by the file's device and inode.
TEST_F(StartPrepareTest, TheLockOwnerIsTheHolderOfTheLockFileInTheLockTable) {
    fs::create_directories(agent_dir);
    const fs::path file = agent_dir / "agent.lock";
    test_files::write_file(file, "");
    // The descriptor serves only to identify the file by device and inode. No lock is taken on it,
    // so the table text alone decides the result.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    // This follows the layout of the Linux lock table: major and minor device numbers as two-digit
    // hex, then the inode in decimal.
    const std::string here = fmt::format("{:02x}:{:02x}:{}", major(info.st_dev), minor(info.st_dev), info.st_ino);
    // Same device but the next inode number, so a lookup that compared only the device would give
    // a wrong owner.
    const std::string elsewhere = fmt::format("{:02x}:{:02x}:{}", major(info.st_dev), minor(info.st_dev), info.st_ino + 1);
    // Only a granted FLOCK entry for this very file names an owner. A POSIX lock, a waiting entry
    // marked "->", the test's own process id and a number such as "42x" all give none. In the
    // second row the first line belongs to another file, so the search must go on to 4243.
    const struct {
        std::string table;
        std::optional<pid_t> owner;
    } cases[] = {
        {"1: FLOCK  ADVISORY  WRITE 4242 " + here + " 0 EOF\n", 4242},
        {"1: POSIX  ADVISORY  WRITE 77 " + elsewhere + " 0 EOF\n2: FLOCK  ADVISORY  WRITE 4243 " + here + " 0 EOF\n", 4243},
        {"1: FLOCK  ADVISORY  WRITE 4242 " + elsewhere + " 0 EOF\n", std::nullopt},
        {"1: POSIX  ADVISORY  WRITE 4242 " + here + " 0 EOF\n", std::nullopt},
        {"1: -> FLOCK  ADVISORY  WRITE 4244 " + here + " 0 EOF\n", std::nullopt},
        {"1: FLOCK  ADVISORY  WRITE " + std::to_string(::getpid()) + " " + here + " 0 EOF\n", std::nullopt},
        {"1: FLOCK  ADVISORY  WRITE 42x " + here + " 0 EOF", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        EXPECT_EQ(lock_owner_in(c.table, fd), c.owner);
    }
    ::close(fd);
}

TEST_F(StartPrepareTest, OnlyTheAtomicWritersTemporaryFilesAreRemoved) {
    fs::create_directories(agent_dir);
    // One name for each of the three writers whose leftovers are removed.
    const std::vector<std::string> stale = {".agent-state.1234.tmp", ".gateway-endpoint.ab.tmp",
                                            ".agent-startup-failure.x.tmp"};
    // Each kept name misses one part of the rule: the .tmp ending, a known writer's name, the
    // leading dot, or .tmp as the very end.
    const std::vector<std::string> kept = {".agent-state.1234", ".agent.token.5678.tmp", "agent-state.tmp",
                                           ".gateway-endpoint.tmp.bak"};
    for (const auto& name : stale) test_files::write_file(agent_dir / name, "x");
    for (const auto& name : kept) test_files::write_file(agent_dir / name, "x");
    // The removal is a side effect of the normal start; no separate call is made.
    auto prepared = prepare();
    ASSERT_TRUE(prepared.ok() && prepared.value());
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(agent_dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(agent_dir / name)) << name;
}

TEST_F(StartPrepareTest, StaleNameRule) {
    struct Case {
        std::string_view name;
        bool stale;
    };
    // ".agent-state.tmp" counts as stale although nothing stands between name and suffix: one dot
    // serves both parts. ".agent-statex.tmp" does not, because the dot must follow the known name
    // directly.
    for (const Case& c : {Case{".agent-state.a.tmp", true}, Case{".agent-state..tmp", true},
                          Case{".gateway-endpoint.z.tmp", true}, Case{".agent-startup-failure.q.tmp", true},
                          Case{".agent-state.tmp", true}, Case{".agent-statex.tmp", false},
                          Case{".agent-state.a.tmpx", false},
                          Case{"agent-state.a.tmp", false}, Case{".agent.token.a.tmp", false}, Case{"", false}}) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(is_stale_temp_name(c.name), c.stale);
    }
}

TEST_F(StartPrepareTest, EmptyStateFileIsSetAsideAndOnlyTheNewestThreeBackupsRemain) {
    fs::create_directories(agent_dir);
    // The number has a fixed width of 20 digits, so sorting by name is sorting by age. These are
    // backups 1 to 5.
    for (int i = 1; i <= 5; ++i) {
        test_files::write_file(agent_dir / ("agent-state.corrupt-0000000000000000000" + std::to_string(i) + ".json"), "{");
    }
    // The empty file is no readable state and becomes the sixth backup. Keeping three leaves 4, 5
    // and the new one; 1 to 3 are deleted.
    test_files::write_file(agent_dir / "agent-state.json", "");
    log::ScopedCapture capture;
    auto prepared = prepare();
    ASSERT_TRUE(prepared.ok()) << prepared.error().display();
    ASSERT_TRUE(prepared.value());
    std::vector<std::string> backups;
    for (const auto& name : names_in(agent_dir)) {
        if (name.rfind("agent-state.corrupt-", 0) == 0) backups.push_back(name);
    }
    ASSERT_EQ(backups.size(), 3u);
    EXPECT_EQ(backups[0], "agent-state.corrupt-00000000000000000004.json");
    EXPECT_EQ(backups[1], "agent-state.corrupt-00000000000000000005.json");
    // The name is the prefix, 20 digits and the five characters of ".json".
    EXPECT_EQ(backups[2].size(), std::string("agent-state.corrupt-").size() + 20 + 5);
    // The new stamp must sort after the old ones, or the pruning would delete the fresh backup
    // first.
    EXPECT_GT(backups[2], backups[1]);
    bool logged = false;
    for (const auto& record : capture.records()) {
        logged |= record.message == "agent state file is corrupt; started with default state (backup kept)";
    }
    EXPECT_TRUE(logged);
    // The defaults were completed and written back.
    EXPECT_FALSE(prepared.value()->state.device_id.empty());
    // The id in memory and the id on disk must be the same one.
    EXPECT_NE(test_files::read_file(agent_dir / "agent-state.json").find(prepared.value()->state.device_id),
              std::string::npos);
}

TEST_F(StartPrepareTest, UnreadableStateStopsTheStartAsADataDirFailure) {
    // A directory in the place of the state file makes the read itself fail. That is an I/O error
    // and not corrupt content, so the start stops instead of setting the state aside and going on
    // with defaults.
    fs::create_directories(agent_dir / "agent-state.json");
    auto prepared = prepare();
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(startup_failure::kind_of(prepared.error()), startup_failure::StartupErrorKind::DataDir);
    EXPECT_NE(prepared.error().display().find("agent state I/O failed"), std::string::npos);
    // What the process prints after "Error: ": the state error's case with its I/O error.
    EXPECT_EQ(prepared.error().debug().rfind("StartupError { kind: DataDir, source: Io(Os { code: ", 0), 0u)
        << prepared.error().debug();
}

TEST_F(StartPrepareTest, UnusableDataDirectoryIsADataDirFailure) {
    // A plain file takes the path of the agent directory, so no directory can be made there.
    test_files::write_file(temp.path() / "agent", "a file where the directory should be");
    auto prepared = prepare();
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(startup_failure::kind_of(prepared.error()), startup_failure::StartupErrorKind::DataDir);
}

TEST_F(StartPrepareTest, UnresolvableDirectoryIsReturnedUnchanged) {
    // Without a single variable there is nothing to derive the data directory from.
    MapEnvironment bare{};
    auto prepared = testing::run(*runtime, prepare_start(PrepareInputs{.env = &bare, .tray_mode = true}));
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().display(), "could not resolve application data directory");
    // The kind stays Other: this error is passed on as it is and not wrapped as a DataDir failure.
    EXPECT_EQ(startup_failure::kind_of(prepared.error()), startup_failure::StartupErrorKind::Other);
}

TEST_F(StartPrepareTest, SecondStartWithNothingToChangeDoesNotRewriteTheState) {
    {
        // The inner scope ends the first start and releases its lock; otherwise the second start
        // would be turned away as a second agent.
        auto first = prepare();
        ASSERT_TRUE(first.ok() && first.value());
    }
    const auto before = fs::last_write_time(agent_dir / "agent-state.json");
    const std::string bytes = test_files::read_file(agent_dir / "agent-state.json");
    // The pause makes a rewrite visible in the file time. Equal bytes alone would not show it,
    // since a rewrite could store the same content.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto second = prepare();
    ASSERT_TRUE(second.ok() && second.value());
    EXPECT_EQ(fs::last_write_time(agent_dir / "agent-state.json"), before);
    EXPECT_EQ(test_files::read_file(agent_dir / "agent-state.json"), bytes);
}

TEST_F(StartPrepareTest, LegacySettingsFileGivesTheDeviceIdentity) {
    fs::create_directories(engine_dir);
    // The id is expected trimmed and in lower case. Inside the raw string, \t is a JSON escape, so
    // the parsed name holds a real tab, which is dropped: "Studio", tab, "Mac" becomes
    // "StudioMac".
    test_files::write_file(engine_dir / "settings.json",
                           R"({"cloud_device_id":"  6F1C2A3B-0D4E-4F5A-8B6C-7D8E9F0A1B2C ","flutter.cloud_device_name":"Studio\tMac"})");
    auto prepared = prepare();
    ASSERT_TRUE(prepared.ok() && prepared.value());
    EXPECT_EQ(prepared.value()->state.device_id, "6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c");
    EXPECT_EQ(prepared.value()->state.device_name, "StudioMac");
}

TEST_F(StartPrepareTest, HostNameFromTheEnvironmentIsCleaned) {
    // Control characters are removed, not replaced by spaces, so the two words join into
    // "buildhost".
    env.set("HOSTNAME", "build\thost\n");
    auto prepared = prepare();
    ASSERT_TRUE(prepared.ok() && prepared.value());
    EXPECT_EQ(prepared.value()->state.device_name, "buildhost");
}

TEST_F(StartPrepareTest, StartPathsFollowTheEnvironment) {
    struct Case {
        const char* name;
        std::optional<std::string> token_file;
        std::optional<std::string> daemon_url;
        fs::path expected_token;
        std::optional<std::string> expected_url;
    };
    // The token file is taken as given, even when relative, and defaults to daemon.token in the
    // engine folder. The URL keeps its surrounding spaces, but one that is blank or not UTF-8
    // counts as not set.
    const std::vector<Case> cases = {
        {"defaults", std::nullopt, std::nullopt, engine_dir / "daemon.token", std::nullopt},
        {"token file verbatim", "rel/token", " ws://127.0.0.1:9/rpc ", "rel/token", " ws://127.0.0.1:9/rpc "},
        {"blank url is absent", std::nullopt, "  \t", engine_dir / "daemon.token", std::nullopt},
        {"non-UTF-8 url is absent", std::nullopt, "ws://\xff", engine_dir / "daemon.token", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row builds its own environment, so a variable set for one row cannot leak into the
        // next.
        MapEnvironment e{{"QUORVALE_AGENT_DATA_DIR", agent_dir.string()}, {"QUORVALE_DATA_DIR", engine_dir.string()}};
        if (c.token_file) e.set("QUORVALE_DAEMON_TOKEN_FILE", *c.token_file);
        if (c.daemon_url) e.set("QUORVALE_DAEMON_URL", *c.daemon_url);
        auto paths = start_paths(e);
        ASSERT_TRUE(paths.ok());
        EXPECT_EQ(paths.value().agent_data_dir, agent_dir);
        EXPECT_EQ(paths.value().engine_data_dir, engine_dir);
        EXPECT_EQ(paths.value().daemon_token_file, c.expected_token);
        EXPECT_EQ(paths.value().daemon_url, c.expected_url);
    }
}

}  // namespace
}  // namespace quorvale::agent::runtime
