/*
 * Exercises how the agent's state is loaded, completed and written back as agent-state.json.
 * Writes carry a generation number drawn from a shared data directory object, and a write older
 * than the last successful one is skipped, so concurrent writers cannot put stale content over
 * newer. Loading either yields a state, sets an unparsable file aside under a numbered name, or
 * fails when the file cannot be read. A start runs these in order: load, complete the missing
 * identity, then persist if something changed. The fixture gives the asynchronous tests a
 * temporary folder and a runtime; the completion rules further down are tested on plain values.
 */
#include "state/state_store.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"

namespace quorvale::agent::state {
namespace {

using test_files::names_in;
using test_files::read_file;
using test_files::TempDir;
using test_files::write_file;
namespace fs = std::filesystem;
namespace net = boost::asio;
using StateResult = Result<void, AgentStateError>;

class StateStoreTest : public ::testing::Test {
protected:
    StateStoreTest() : runtime_(async::Runtime::create({.worker_threads = 4, .blocking_threads = 4}).value()) {}

    // Runs a coroutine to its end on the runtime while the test thread waits. Two layers of
    // failure are possible: the task itself may not complete, which is handled here, and the value
    // it returns may be an error, which is left to the test.
    template <typename T>
    T run(net::awaitable<T> body) {
        auto joined = runtime_->block_on(std::move(body));
        if (!joined.ok()) {
            ADD_FAILURE() << joined.error().display();
            // Without a completed task there is no T to return, so the process stops after the
            // failure has been recorded.
            std::abort();
        }
        return std::move(joined).value();
    }
    // Being no template, this overload is preferred for store calls. The explicit template
    // argument sends the call on to the general version; without it the function would call itself
    // forever.
    StateResult run(net::awaitable<StateResult> body) { return run<StateResult>(std::move(body)); }

    // Each call makes a new object whose generation counters start over, as they do after a
    // restart. Tests that look at the counters, or need several writes ordered against each other,
    // must keep one pointer and reuse it.
    DataDirectoryRef data_dir() const { return std::make_shared<DataDirectory>(dir_.path()); }
    fs::path state_path() const { return dir_.path() / "agent-state.json"; }

    TempDir dir_;
    // Declared after dir_ and therefore destroyed before it, so the folder still exists while the
    // runtime shuts down.
    std::unique_ptr<async::Runtime> runtime_;
};

TEST_F(StateStoreTest, FirstPersistWritesGenerationOneWithEveryMemberAndNullsForAbsentOnes) {
    auto dir = data_dir();
    AgentState state;
    state.device_id = "dev";
    AgentStateStore store(state, dir);
    ASSERT_TRUE(run(store.persist()).ok());

    const std::string bytes = read_file(state_path());
    EXPECT_EQ(bytes, state.write_json());
    EXPECT_EQ(bytes.back(), '}') << "no line feed at the end";
    // Absent members are spelled out as null instead of being left out, and the search strings
    // contain no space after the colon, so they also pin the compact form.
    for (const char* member : {"\"credentials\":null", "\"accountUid\":null", "\"linkIdentity\":null",
                               "\"linkMigrationRevision\":null", "\"gatewayMigrationRevision\":null",
                               "\"cloudBaseUrlOverride\":null"}) {
        EXPECT_NE(bytes.find(member), std::string::npos) << member;
    }
    EXPECT_EQ(dir->last_written_generation, 1u);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"agent-state.json"}) << "no temporary file left";
}

// A write is skipped when its number is lower than the last one written. After 6, number 5 leaves
// the file alone but still returns success, since newer content is already there; a second 6 is
// not lower and goes through.
TEST_F(StateStoreTest, AnOlderGenerationNeverOverwritesANewerOne) {
    auto dir = data_dir();
    ASSERT_TRUE(run(AgentStateStore::write_generation(dir, "six", 6)).ok());
    EXPECT_TRUE(run(AgentStateStore::write_generation(dir, "five", 5)).ok()) << "a stale write reports success";
    EXPECT_EQ(read_file(state_path()), "six");
    ASSERT_TRUE(run(AgentStateStore::write_generation(dir, "six again", 6)).ok());
    EXPECT_EQ(read_file(state_path()), "six again") << "an equal generation is written";
    EXPECT_EQ(dir->last_written_generation, 6u);
}

TEST_F(StateStoreTest, AFailedWriteLetsAnOlderQueuedGenerationThrough) {
    auto dir = data_dir();
    // A folder in the file's place makes the rename fail after the bytes were written.
    fs::create_directory(state_path());
    auto failed = run(AgentStateStore::write_generation(dir, "six", 6));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), AgentStateErrc::Io);
    EXPECT_TRUE(failed.error().display().starts_with("agent state I/O failed: ")) << failed.error().display();
    // The number is recorded after a successful rename, not before. Had the failed 6 been
    // recorded, the 5 below would count as stale and be skipped, and neither content would reach
    // the disk.
    EXPECT_EQ(dir->last_written_generation, 0u);

    fs::remove(state_path());
    ASSERT_TRUE(run(AgentStateStore::write_generation(dir, "five", 5)).ok());
    EXPECT_EQ(read_file(state_path()), "five");
}

TEST_F(StateStoreTest, PersistReportsAFailedWriteAndKeepsThePreviousFile) {
    auto dir = data_dir();
    AgentStateStore store(AgentState{}, dir);
    fs::create_directory(state_path());
    // With a file inside, the folder cannot be replaced by a rename, and the content of that file
    // shows afterwards that nothing was removed to make room. The listing at the end also proves
    // that the temporary file is gone after a failure.
    write_file(state_path() / "keep", "x");
    auto result = run(store.persist());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), AgentStateErrc::Io);
    EXPECT_EQ(read_file(state_path() / "keep"), "x");
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"agent-state.json"});
}

TEST_F(StateStoreTest, ConcurrentChangesAreSerialisedAndTheNewestStateIsTheFile) {
    auto dir = data_dir();
    AgentStateStore store(AgentState{}, dir);
    constexpr int kWriters = 24;
    // The store is a parameter and not a capture, because a coroutine copies its parameters into
    // its own frame, whereas captures stay in the lambda object, which here is a temporary.
    auto all = run([](AgentStateStore store) -> net::awaitable<StateResult> {
        auto executor = co_await net::this_coro::executor;
        std::vector<async::JoinHandle<StateResult>> writers;
        for (int i = 0; i < kWriters; ++i) {
            writers.push_back(async::spawn(executor, [store]() -> net::awaitable<StateResult> {
                {
                    // The guard lives in this inner block, so the lock is released before
                    // persist() is called below.
                    auto state = co_await store.lock();
                    // A read-modify-write that loses updates unless the lock serialises it.
                    const auto day = state->analytics_last_active_day;
                    // Yields between the read and the write to give other writers a chance to run
                    // in the gap. Without the lock two of them could both read 3 and both store 4,
                    // and the final count would fall short of 24.
                    co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
                    state->analytics_last_active_day = day + 1;
                }
                co_return co_await store.persist();
            }));
        }
        for (auto& writer : writers) {
            auto joined = co_await writer.join();
            EXPECT_TRUE(joined.ok() && joined.value().ok());
        }
        co_return StateResult{};
    }(store));
    ASSERT_TRUE(all.ok());

    auto on_disk = AgentState::from_json(read_file(state_path()));
    ASSERT_TRUE(on_disk.ok());
    // This needs persist() to take its copy of the state and its number as one step. Otherwise a
    // writer could copy day 23, let another raise it to 24 and draw number 23, then draw 24 itself
    // and leave the older content in the file.
    EXPECT_EQ(on_disk->analytics_last_active_day, static_cast<std::uint64_t>(kWriters));
    // Numbers start at 1 and each persist draws one, so 24 writers use 1 to 24 and leave 25 as the
    // next. Some of the writes may have been skipped as stale; the last number written is 24
    // either way.
    EXPECT_EQ(dir->next_generation.load(), kWriters + 1u);
    EXPECT_EQ(dir->last_written_generation, static_cast<std::uint64_t>(kWriters));
}

TEST_F(StateStoreTest, GenerationsFollowTheMomentTheyAreDrawnNotTheAgeOfTheContent) {
    auto dir = data_dir();
    AgentState state;
    state.device_name = "old";
    AgentStateStore store(state, dir);
    const AgentState copy_taken_before = state;
    auto newer = run([](AgentStateStore store) -> net::awaitable<StateResult> {
        (co_await store.lock())->device_name = "new";
        // The guard in the statement above was a temporary and is gone by now, so this coroutine
        // no longer holds the lock when it persists.
        co_return co_await store.persist();
    }(store));
    ASSERT_TRUE(newer.ok());
    // The old copy draws number 2 because it is handed in second, so it beats the newer content
    // written as number 1. The order of the numbers protects against late writes, not against a
    // caller passing an outdated state.
    ASSERT_TRUE(run(store.persist_snapshot(copy_taken_before)).ok());
    EXPECT_EQ(AgentState::from_json(read_file(state_path()))->device_name, "old")
        << "which is why callers pass the state they hold locked";
}

TEST_F(StateStoreTest, GatewayChangeWritesBothFilesAndRestoresTheEndpointWhenPersistingFails) {
    TempDir endpoint_dir;
    const fs::path endpoint = endpoint_dir.path() / "gateway-endpoint.json";
    AgentState state;
    state.gateway.port = 9100;

    {
        AgentStateStore store(state, data_dir());
        ASSERT_TRUE(run(store.persist_gateway_change(endpoint_dir.path(), state, {"0.0.0.0", 9100})).ok());
        EXPECT_EQ(read_file(endpoint), R"({"rpcUrl":"ws://127.0.0.1:9100/rpc"})");
        EXPECT_EQ(read_file(state_path()), state.write_json());
    }

    // A data directory that does not exist: the state file reads as absent but cannot be written.
    struct Case {
        const char* name;
        std::optional<std::string> endpoint_before;
    };
    for (const Case& c : {Case{"endpoint existed", R"({"rpcUrl":"ws://127.0.0.1:17800/rpc"})"},
                          Case{"no endpoint before", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        // Clears what the successful change above or the previous case left behind; otherwise the
        // case without an earlier endpoint would start with one. Removing a file that is not there
        // is no error.
        fs::remove(endpoint);
        if (c.endpoint_before) write_file(endpoint, *c.endpoint_before);
        auto missing = std::make_shared<DataDirectory>(dir_.path() / "missing");
        AgentStateStore store(state, missing);
        // The new port differs from the one in the earlier endpoint, so an endpoint that was not
        // rolled back would show 9200 where 17800 is expected.
        auto result = run(store.persist_gateway_change(endpoint_dir.path(), state, {"127.0.0.1", 9200}));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind(), AgentStateErrc::Io);
        EXPECT_EQ(result.error().display().find("gateway rollback failed"), std::string::npos)
            << "the caller gets the persistence error itself";
        // Rolling back means two things: earlier content returns byte for byte, and where there
        // was no file the new one is deleted, so no client finds an endpoint that was never
        // persisted.
        if (c.endpoint_before) {
            EXPECT_EQ(read_file(endpoint), *c.endpoint_before);
        } else {
            EXPECT_FALSE(fs::exists(endpoint));
        }
        // The failed write must not create the data folder on its way.
        EXPECT_FALSE(fs::exists(missing->dir));
    }
}

// ---- Reading the file at start ----

TEST_F(StateStoreTest, MissingFileGivesTheFreshStateAndWritesNothing) {
    auto loaded = load_state_file(*data_dir(), std::chrono::system_clock::now());
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->state, AgentState{});
    EXPECT_FALSE(loaded->corrupt_backup.has_value());
    EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(StateStoreTest, ReadableFileIsLoadedAsItIs) {
    AgentState state;
    state.device_id = "d";
    state.analytics_id = "a";
    // White space after the closing brace is accepted. The next test has other text in the same
    // place, and there the file counts as corrupt.
    write_file(state_path(), state.write_json() + " \n");
    auto loaded = load_state_file(*data_dir(), std::chrono::system_clock::now());
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->state, state);
}

TEST_F(StateStoreTest, UnreadableFileIsSetAsideAndTheStartGoesOnWithDefaults) {
    // Four ways to be unusable: no content, no JSON, text after a complete object, and valid JSON
    // whose member has the wrong type.
    const std::string cases[] = {"", "{not json", R"({"deviceId":"d"} trailing)", R"({"deviceId":5})"};
    for (const auto& content : cases) {
        SCOPED_TRACE(content);
        TempDir dir;
        write_file(dir.path() / "agent-state.json", content);
        // A new capture per content starts its count at zero, which the check for exactly one
        // record relies on.
        log::ScopedCapture capture;
        const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
        auto loaded = load_state_file(DataDirectory(dir.path()), now);
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ(loaded->state, AgentState{});
        ASSERT_TRUE(loaded->corrupt_backup.has_value());
        // The time in milliseconds is padded to twenty digits: 1700000000123 has thirteen, so
        // seven zeros go in front.
        EXPECT_EQ(loaded->corrupt_backup->filename(), "agent-state.corrupt-00000001700000000123.json");
        EXPECT_EQ(read_file(*loaded->corrupt_backup), content) << "the bytes are kept as they were";
        EXPECT_FALSE(fs::exists(dir.path() / "agent-state.json"));
        ASSERT_EQ(capture.count("agent state file is corrupt; started with default state (backup kept)"), 1u);
        const auto record = capture.records().back();
        EXPECT_EQ(record.level, log::Level::error);
        EXPECT_EQ(record.field("backup"), loaded->corrupt_backup->string());
        EXPECT_FALSE(record.field("error").empty());
    }
}

TEST_F(StateStoreTest, OnlyTheThreeNewestCorruptBackupsRemain) {
    const std::vector<std::string> older = {
        "agent-state.corrupt-00000000000000000001.json", "agent-state.corrupt-00000000000000000002.json",
        "agent-state.corrupt-00000000000000000003.json", "agent-state.corrupt-00000000000000000004.json",
        "agent-state.corrupt-00000000000000000005.json"};
    for (const auto& name : older) write_file(dir_.path() / name, "old");
    // Shares the beginning of the backup names but not their form, so it must neither be deleted
    // nor take one of the three places.
    write_file(dir_.path() / "agent-state.corrupt-notes.txt", "not a backup");
    write_file(state_path(), "garbage");

    log::ScopedCapture capture;
    // Nine milliseconds after the epoch gives a backup ending in 9, newer than the five existing
    // ones. Of the numbers 1 to 5 and 9, the files 4, 5 and 9 stay. The fixed width makes the
    // order of the names agree with the order of the numbers.
    auto loaded = load_state_file(*data_dir(), std::chrono::system_clock::time_point(std::chrono::milliseconds(9)));
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(names_in(dir_.path()),
              (std::vector<std::string>{"agent-state.corrupt-00000000000000000004.json",
                                        "agent-state.corrupt-00000000000000000005.json",
                                        "agent-state.corrupt-00000000000000000009.json",
                                        "agent-state.corrupt-notes.txt"}));
}

// A folder in the file's place exists but cannot be read as a file. Treating that like a missing
// or corrupt file would start the agent with defaults and a new identity, so the load returns an
// error and leaves the path as it is.
TEST_F(StateStoreTest, AStateFileThatCannotBeReadStopsTheStart) {
    fs::create_directory(state_path());
    auto loaded = load_state_file(*data_dir(), std::chrono::system_clock::now());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind(), AgentStateErrc::Io);
    EXPECT_TRUE(fs::is_directory(state_path())) << "nothing was set aside";
}

// The start's sequence: load, settle, persist only when something changed.
TEST_F(StateStoreTest, SettledIdentityIsPersistedOnceAndASecondStartWritesNothing) {
    auto start = [&](DataDirectoryRef dir) {
        auto loaded = load_state_file(*dir, std::chrono::system_clock::now());
        EXPECT_TRUE(loaded.ok());
        AgentState state = std::move(loaded)->state;
        // The return value tells whether anything was filled in, and it alone decides about the
        // write.
        if (complete_state(state, true, CompletionSources{})) {
            EXPECT_TRUE(run(AgentStateStore::persist_snapshot(dir, state)).ok());
        }
        return state;
    };
    auto first_dir = data_dir();
    const AgentState first = start(first_dir);
    EXPECT_EQ(first_dir->last_written_generation, 1u);
    auto on_disk = AgentState::from_json(read_file(state_path()));
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(*on_disk, first);
    EXPECT_FALSE(first.device_id.empty());

    // A new directory object begins at generation 0, so the 0 checked below proves that the second
    // start wrote nothing, rather than repeating the count of the first.
    auto second_dir = data_dir();
    const AgentState second = start(second_dir);
    EXPECT_EQ(second, first) << "the identity survives the restart";
    EXPECT_EQ(second_dir->last_written_generation, 0u) << "nothing to change, nothing written";
}

TEST(AgentStateErrorForms, EachCaseShowsItsTextAndItsDebugForm) {
    struct Row {
        AgentStateError error;
        std::string display;
        std::string debug;
    };
    // A case without detail has its bare name as debug form. The others put the detail in brackets
    // and quotes, with inner quotes escaped, while the display text leaves them unescaped. The I/O
    // row splits the system error into code, kind and message.
    const Row rows[] = {
        {AgentStateError(AgentStateErrc::Locked), "agent state is already locked", "Locked"},
        {io_error(std::make_error_code(std::errc::permission_denied)), "agent state I/O failed: Permission denied",
         R"(Io(Os { code: 13, kind: PermissionDenied, message: "Permission denied" }))"},
        {AgentStateError(AgentStateErrc::Json, {"expected value"}), "agent state JSON is invalid: expected value",
         R"(Json("expected value"))"},
        {AgentStateError(AgentStateErrc::Acl, {"no \"acl\""}), "agent state ACL setup failed: no \"acl\"",
         R"(Acl("no \"acl\""))"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.display);
        EXPECT_EQ(row.error.display(), row.display);
        EXPECT_EQ(row.error.debug(), row.debug);
        // Boxed as a general error it keeps both.
        const Error boxed(row.error);
        EXPECT_EQ(boxed.display(), row.display);
        EXPECT_EQ(boxed.debug(), row.debug);
    }
}

// Five milliseconds before the epoch is a negative count, which would bring a minus sign or a huge
// unsigned number into the name. It is held at zero, so the name keeps its fixed form.
TEST(CorruptBackupPath, UsesTwentyDigitsAndZeroBeforeTheEpoch) {
    EXPECT_EQ(corrupt_backup_path("/d", std::chrono::system_clock::time_point(std::chrono::milliseconds(-5))),
              fs::path("/d/agent-state.corrupt-00000000000000000000.json"));
}

// ---- Settling identity, credentials and account ----

CompletionSources names(std::vector<std::optional<std::string>> candidates) {
    CompletionSources sources;
    for (auto& candidate : candidates) {
        // Captured by value because the candidates belong to a parameter that is gone once this
        // function returns, while the sources are called later. An entry of nullopt plays a source
        // that has no answer.
        sources.name_candidates.push_back([candidate] { return candidate; });
    }
    return sources;
}

protocol::AgentSessionDto session_of(std::string user_id) {
    protocol::AgentSessionDto session;
    session.user.id = std::move(user_id);
    return session;
}

TEST(CompleteState, AFirstStartGetsAnIdentityAndInTrayModeTheDefaultEndpoints) {
    AgentState tray;
    // The first source has no answer and is passed over. In the second the tab and the line feed
    // are dropped without a space in their place, and the blanks at both ends are trimmed.
    EXPECT_TRUE(complete_state(tray, true, names({std::nullopt, "  Work\tLaptop\n "})));
    // The form of a random UUID in lower case: the third group starts with the version digit 4 and
    // the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(tray.device_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(tray.device_name, "WorkLaptop") << "first usable candidate, control characters dropped";
    EXPECT_EQ(tray.platform, "macos");
    EXPECT_TRUE(tray.gateway.takeover_enabled);
    EXPECT_TRUE(tray.gateway.jsonrpc_enabled);
    EXPECT_FALSE(tray.gateway.api_enabled);

    AgentState server;
    EXPECT_TRUE(complete_state(server, false, names({})));
    EXPECT_EQ(server.device_name, "Quorvale");
    EXPECT_FALSE(server.gateway.takeover_enabled);
    EXPECT_FALSE(server.gateway.jsonrpc_enabled);

    AgentState again = tray;
    // A different name is on offer, but the stored one is usable, so the sources do not override
    // it.
    EXPECT_FALSE(complete_state(again, true, names({"Other"}))) << "a settled state needs no write";
    EXPECT_EQ(again, tray);
}

TEST(CompleteState, ALegacyIdentityIsTakenOverWithItsName) {
    AgentState state;
    CompletionSources sources = names({"Host"});
    sources.legacy_identity = [] {
        return std::optional<LegacyIdentity>(LegacyIdentity{"0f8b0a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b", "Old Mac"});
    };
    EXPECT_TRUE(complete_state(state, true, sources));
    EXPECT_EQ(state.device_id, "0f8b0a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b");
    EXPECT_EQ(state.device_name, "Old Mac");

    // Identity, name and platform are filled in, so nothing is left to complete and a call to the
    // legacy source would be the one thing to notice.
    AgentState known;
    known.device_id = "kept";
    known.device_name = "Name";
    known.platform = "macos";
    bool asked = false;
    sources.legacy_identity = [&asked] {
        asked = true;
        return std::optional<LegacyIdentity>();
    };
    EXPECT_FALSE(complete_state(known, true, sources));
    EXPECT_FALSE(asked) << "legacy sources are read only without a device id";
}

TEST(CompleteState, DeviceNameRules) {
    struct Case {
        const char* name;
        std::string stored;
        std::string expected;
    };
    // The limit of 64 counts characters, not bytes. The last row repeats a two-byte character 64
    // times, which makes 128 bytes and is still kept.
    const Case cases[] = {
        {"the placeholder is replaced", "Quorvale", "Host"},
        {"an empty name is replaced", "", "Host"},
        {"65 characters are too many", std::string(65, 'n'), "Host"},
        {"64 characters are kept", std::string(64, 'n'), std::string(64, 'n')},
        {"64 multi-byte characters are kept", [] {
             std::string s;
             for (int i = 0; i < 64; ++i) s += "\xC3\xA9";
             return s;
         }(), [] {
             std::string s;
             for (int i = 0; i < 64; ++i) s += "\xC3\xA9";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentState state;
        state.device_id = "d";
        state.platform = "macos";
        state.device_name = c.stored;
        // Identity and platform are set beforehand, so the name is the one thing that can change,
        // and the function must report a change exactly when the stored name differs from the
        // expected one.
        EXPECT_EQ(complete_state(state, true, names({"Host"})), c.stored != c.expected);
        EXPECT_EQ(state.device_name, c.expected);
    }
}

TEST(CleanDeviceName, DropsControlsKeeps64AndTrims) {
    // Besides tab and line feed this covers DEL (7F) and U+0085, a control character that takes
    // the two bytes C2 85 in UTF-8. Looking at single bytes below 20 hex would miss both.
    EXPECT_EQ(clean_device_name(" a\tb\nc\x7F\xC2\x85 "), "abc");
    EXPECT_EQ(clean_device_name(std::string(70, 'x')), std::string(64, 'x'));
    // The cut at 64 keeps the 63 letters and one blank, and trimming then removes that blank. In
    // the opposite order the name would end in a blank.
    EXPECT_EQ(clean_device_name(std::string(63, 'x') + "  yz"), std::string(63, 'x')) << "trimmed after the cut";
    EXPECT_EQ(clean_device_name(" \t\n"), std::nullopt);
    EXPECT_EQ(clean_device_name(""), std::nullopt);
    // Bytes that are not UTF-8 (a system tool's output) are repaired, so the state file reads back.
    EXPECT_EQ(clean_device_name("Build\xFF Box\xE2\x82"), "Build\uFFFD Box\uFFFD");
}

TEST(CompleteState, CredentialsThatCannotWorkAreDroppedWithTheAccount) {
    struct Case {
        const char* name;
        std::string access;
        std::string refresh;
        bool with_session;
    };
    const Case cases[] = {{"empty refresh token", "a", "", true},
                          {"empty access token", "", "r", true},
                          {"no session", "a", "r", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentState state;
        state.device_id = "d";
        state.device_name = "Name";
        state.platform = "macos";
        state.account_uid = "u1";
        state.credentials = CloudCredentials{c.access, c.refresh, 0, std::nullopt};
        // The two rows with an empty token do have a session, so the token alone is the reason for
        // dropping the credentials; in the last row it is the absent session.
        if (c.with_session) state.credentials->session = session_of("u1");
        EXPECT_TRUE(complete_state(state, true, names({})));
        EXPECT_FALSE(state.credentials.has_value());
        EXPECT_FALSE(state.account_uid.has_value());
    }
}

TEST(CompleteState, TheAccountIdComesFromTheSignedInSession) {
    AgentState state;
    state.device_id = "d";
    state.device_name = "Name";
    state.platform = "macos";
    state.credentials = CloudCredentials{"a", "r", 0, session_of("user-7")};
    // No account id is stored yet, so it is copied from the user of the session and the change is
    // reported. The second call finds it in place and reports nothing to write.
    EXPECT_TRUE(complete_state(state, true, names({})));
    EXPECT_EQ(state.account_uid, "user-7");
    EXPECT_FALSE(complete_state(state, true, names({})));

    state.account_uid = "user-other";
    EXPECT_FALSE(complete_state(state, true, names({}))) << "a stored account id is kept";
    EXPECT_EQ(state.account_uid, "user-other");
}

}  // namespace
}  // namespace quorvale::agent::state
