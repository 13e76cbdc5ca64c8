/*
 * Checks how a start that fails is recorded in a JSON file for the desktop, while the caller still
 * gets the original error. Each run goes through run_recorded with a fake run that ends as the
 * test wants, and an environment that points at a temporary folder. That environment decides where
 * the record goes, or that there is none. The run is handed the record's slot and clears it once
 * the start is complete; an error after that point is returned but leaves no record.
 */
#include "startup_failure/startup_failure.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "async/runtime.hpp"
#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"

namespace quorvale::agent::startup_failure {
namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using test_files::read_file;
using test_files::TempDir;
using test_files::write_file;

// A run that fails (or succeeds) with `outcome`, clearing the previous record first when `completes`.
RunFn run_ending_with(Result<void, Error> outcome, bool completes = false) {
    // The coroutine reads outcome and completes through the closure, not from copies in its own
    // frame. The RunFn must therefore outlive the awaitable it returned, which is why run_with
    // moves it into run_recorded.
    return [outcome, completes](std::optional<server_mode::ServerModeOptions>, program::RuntimeLaunch,
                                async::ShutdownToken, StartupRecordSlot* slot) -> net::awaitable<Result<void, Error>> {
        // The slot is null when the run has no record, so it is tested before use.
        if (completes && slot != nullptr) clear_previous(*slot);
        co_return outcome;
    };
}

Result<void, Error> run_with(RunFn run, const Environment& env, bool server = false) {
    auto runtime = async::Runtime::create({.worker_threads = 1}).value();
    std::optional<server_mode::ServerModeOptions> options;
    // Default options are enough: their presence alone marks the run as server mode.
    if (server) options.emplace();
    auto joined = runtime->block_on(run_recorded(options, {}, async::ShutdownToken(), std::move(run), env));
    // There are two layers: the outer value is what block_on delivers, and inside it is the run's
    // own result, which may be an error.
    return std::move(joined).value();
}

// An operating system error wrapped in a context, then in a startup kind. display() shows the
// outermost text, while the record's detail holds the whole chain, ending in "Address already in
// use".
Error bind_error() {
    Error os = Error::system(std::make_error_code(std::errc::address_in_use));
    return Error(StartupError(StartupErrorKind::GatewayBind, os.context("could not bind 127.0.0.1:17800")));
}

TEST(StartupFailure, FailedStartWritesTheRecordAndReturnsTheSameError) {
    TempDir dir;
    MapEnvironment env{{"QUORVALE_AGENT_DATA_DIR", dir.path().string()}};
    auto result = run_with(run_ending_with(Err(bind_error())), env);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "could not bind 127.0.0.1:17800");

    const std::string text = read_file(dir.path() / "agent-startup-failure.json");
    // Matches the whole text, so the order of the members and the absence of others are fixed too.
    // The version is spelled out and has to follow the one written to the record.
    const std::regex expected(
        R"(\{"kind":"gatewayBind","detail":"could not bind 127\.0\.0\.1:17800: Address already in use","atMs":(\d+),"version":"0\.6\.3"\})");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, expected)) << text;
    const auto now = unix_millis(std::chrono::system_clock::now());
    // The subtraction is unsigned, so a record time later than now would wrap round to a huge
    // number and fail as well. One comparison thus checks that the time is neither in the future
    // nor more than a minute old.
    EXPECT_LE(now - std::stoull(match[1]), 60'000u);
    // Nothing but the record is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(StartupFailure, KindsOfErrors) {
    struct Row {
        const char* name;
        Error error;
        const char* kind;
    };
    const Row rows[] = {
        {"plain error", Error::message("boom"), "other"},
        {"data directory", Error(StartupError(StartupErrorKind::DataDir, Error::message("read-only"))), "dataDir"},
        {"explicit other", Error(StartupError(StartupErrorKind::Other, Error::message("x"))), "other"},
    };
    // Each row gets a folder of its own, so a record left by the row before cannot pass for this
    // one's.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        MapEnvironment env{{"QUORVALE_AGENT_DATA_DIR", dir.path().string()}};
        (void)run_with(run_ending_with(Err(row.error)), env);
        const std::string text = read_file(dir.path() / "agent-startup-failure.json");
        EXPECT_TRUE(text.starts_with(std::string("{\"kind\":\"") + row.kind + "\",")) << text;
        // What was written must also be readable by the record's own parser.
        EXPECT_TRUE(StartupFailureRecord::from_json(text).ok());
    }
}

TEST(StartupFailure, CompletedStartRemovesThePreviousRecordAndLaterErrorsAreNotRecorded) {
    TempDir dir;
    MapEnvironment env{{"QUORVALE_AGENT_DATA_DIR", dir.path().string()}};
    write_file(dir.path() / "agent-startup-failure.json", "{\"kind\":\"other\"}");
    auto result = run_with(run_ending_with(Err(Error::message("serving failed")), true), env);
    EXPECT_FALSE(result.ok());
    // One check for two rules: the old record was removed when the start completed, and the later
    // error did not write a new one.
    EXPECT_FALSE(fs::exists(dir.path() / "agent-startup-failure.json"));
}

TEST(StartupFailure, QuietEndLeavesThePreviousRecord) {
    TempDir dir;
    MapEnvironment env{{"QUORVALE_AGENT_DATA_DIR", dir.path().string()}};
    // The content is no JSON on purpose. It comes back unchanged, so a run that ends well without
    // completing its start does not touch the file.
    write_file(dir.path() / "agent-startup-failure.json", "previous");
    EXPECT_TRUE(run_with(run_ending_with({}), env).ok());
    EXPECT_EQ(read_file(dir.path() / "agent-startup-failure.json"), "previous");
}

TEST(StartupFailure, RecordGoesBesideAConfiguredTokenFile) {
    TempDir dir;
    MapEnvironment env{{"QUORVALE_AGENT_DATA_DIR", (dir.path() / "agent").string()},
                       {"QUORVALE_AGENT_TOKEN_FILE", (dir.path() / "tokens" / "agent.token").string()}};
    (void)run_with(run_ending_with(Err(Error::message("x"))), env);
    // The token file's folder wins over the data directory and is created for the record, since it
    // did not exist. The data directory is left uncreated.
    EXPECT_TRUE(fs::exists(dir.path() / "tokens" / "agent-startup-failure.json"));
    EXPECT_FALSE(fs::exists(dir.path() / "agent"));

    auto bare = record_slot(false, MapEnvironment{{"QUORVALE_AGENT_TOKEN_FILE", "agent.token"}, {"HOME", "/h"}});
    ASSERT_TRUE(bare.has_value());
    // A bare file name has no parent folder, so the record goes to the current directory.
    EXPECT_EQ(bare->path, fs::path(".") / "agent-startup-failure.json");
}

TEST(StartupFailure, NoRecordInServerModeOrWithoutADataDirectory) {
    log::ScopedCapture capture;
    TempDir dir;
    MapEnvironment env{{"QUORVALE_AGENT_DATA_DIR", dir.path().string()}};
    EXPECT_FALSE(run_with(run_ending_with(Err(Error::message("x"))), env, true).ok());
    EXPECT_FALSE(fs::exists(dir.path() / "agent-startup-failure.json"));

    // An empty HOME counts as no HOME. The count of 1 below also shows that the server mode run
    // above did not log this message.
    EXPECT_FALSE(record_slot(false, MapEnvironment{{"HOME", ""}}).has_value());
    EXPECT_EQ(capture.count("agent data directory is unresolvable; startup failures cannot be reported to the desktop"),
              1u);
}

TEST(StartupFailure, UnwritableRecordIsLoggedAndTheErrorStillReturned) {
    log::ScopedCapture capture;
    TempDir dir;
    // A file where the record's folder should be makes the folder impossible to create.
    write_file(dir.path() / "blocked", "");
    MapEnvironment env{{"QUORVALE_AGENT_DATA_DIR", (dir.path() / "blocked" / "agent").string()}};
    auto result = run_with(run_ending_with(Err(Error::message("start failed"))), env);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "start failed");
    // Failing to write the record costs a log line; the error that stopped the start is still the
    // one returned.
    EXPECT_EQ(capture.count("could not write the agent startup failure record"), 1u);
}

TEST(StartupFailure, UnixMillisSaturatesAndClampsAtTheEpoch) {
    using namespace std::chrono;
    EXPECT_EQ(unix_millis(system_clock::time_point(milliseconds(1500))), 1500u);
    // A time before 1970 becomes 0; converted to an unsigned number without the clamp, -5 would
    // turn into a huge value.
    EXPECT_EQ(unix_millis(system_clock::time_point(milliseconds(-5))), 0u);
}

}  // namespace
}  // namespace quorvale::agent::startup_failure
