/*
 * Pins down the stored form of the agent's state and what happens to sync data when the account
 * changes. The first half reads JSON texts and compares the resulting state, its rewritten text or
 * the exact error message, because a file that cannot be read would cost the user the whole state.
 * The second half starts from a filled state and calls switch_sync_account. That puts the current
 * account's entries into a stash of at most eight accounts, takes the new account's entries out of
 * it, and works out the dirty keys again.
 */
#include "state/agent_state.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quorvale::agent::state {
namespace {

// The exact text a default state writes, with the order of the members and the nulls. It has to
// change along with any member added, renamed or given another default.
constexpr const char* kFreshText =
    R"({"deviceId":"","deviceName":"","platform":"","credentials":null,)"
    R"("sync":{"enabled":false,"revision":0,"dirtyKeys":[],"lastError":null,"lastErrorReason":null,)"
    R"("connected":false,"halted":false,"lastSyncedAtUnixMs":null,"localOnlyKeys":[]},)"
    R"("preferences":{"revision":0,"values":{}},"syncEntries":{},"syncPulled":false,"accountUid":null,)"
    R"("syncStash":{},"syncUserDisabled":false,)"
    R"("gateway":{"takeoverEnabled":false,"jsonrpcEnabled":false,"apiEnabled":false,"mcpEnabled":false,)"
    R"("corsEnabled":false,"userTokenConfigured":false,"port":17800,"portEditable":true,"lanEnabled":false,)"
    R"("lanActive":false},"gatewayUserToken":"","linkIdentity":null,"linkedDevices":[],"remoteTasks":[],)"
    R"("remoteBindings":{},"linkMigrationRevision":null,"gatewayMigrationRevision":null,)"
    R"("analyticsInstallReported":false,"analyticsLastActiveDay":0,"analyticsId":"",)"
    R"("cloudBaseUrlOverride":null,"cloudNotify":{"reporting":false,"includeUrl":false,"includeSaveDir":false}})";

// Something in every member, free JSON values in an order that is not sorted.
constexpr const char* kRichText =
    R"({"deviceId":"6f1c2d0e-9a4b-4c3d-8e7f-0a1b2c3d4e5f","deviceName":"Mac \"Pro\"\n","platform":"macos",)"
    R"("credentials":{"accessToken":"a","refreshToken":"r","expiresAtUnix":-1,"session":)"
    R"({"user":{"id":"u1","email":"a@b","nickname":"N","status":"pending","createdAt":"2024","lastLoginAt":"2025",)"
    R"("originId":9223372036854775807,"originIdChanged":true,"membershipOrdinal":-2,"hasPassword":false},)"
    R"("device":{"id":"d1","deviceId":"dev","name":"Mac","platform":"macos","createdAt":"","lastSeenAt":"",)"
    R"("lastIp":"10.0.0.1","appVersion":"2.0","isOnline":true,"isCurrent":true,"defaultSaveDir":"/Users/a",)"
    R"("pathStyle":"posix"}}},)"
    R"("sync":{"enabled":true,"revision":12,"dirtyKeys":["b"],"lastError":"boom","lastErrorReason":"rateLimited",)"
    R"("connected":true,"halted":true,"lastSyncedAtUnixMs":-9223372036854775808,"localOnlyKeys":["z","a"]},)"
    R"("preferences":{"revision":3,"values":{"a":[1,2.5,{"z":null,"b":true}],"b":"x"}},)"
    R"("syncEntries":{"a":{"value":null,"version":1,"dirty":false,"deleted":true,"editedAtMs":null},)"
    R"("b":{"value":{"z":1,"a":-2},"version":18446744073709551615,"dirty":true,"deleted":false,"editedAtMs":-3}},)"
    R"("syncPulled":true,"accountUid":"u1",)"
    R"("syncStash":{"u0":{"revision":2,"entries":{"k":{"value":"v","version":0,"dirty":true,"deleted":false,)"
    R"("editedAtMs":null}},"pulled":true}},"syncUserDisabled":true,)"
    R"("gateway":{"takeoverEnabled":true,"jsonrpcEnabled":true,"apiEnabled":false,"mcpEnabled":true,)"
    R"("corsEnabled":false,"userTokenConfigured":true,"port":65535,"portEditable":false,"lanEnabled":true,)"
    R"("lanActive":true},"gatewayUserToken":"tok\\en","linkIdentity":{"z":1,"secretB64":"AAAA","a":[]},)"
    R"("linkedDevices":[{"fingerprint":"f","candidatesJson":"[]"},7,"x",null],)"
    R"("remoteTasks":[{"id":"r1","fromDevice":"a","toDevice":"b","url":"https://e.x/f","saveDir":"/d",)"
    R"("fileName":"f.bin","status":"unknown","totalBytes":100,"downloadedBytes":50,"speed":-1,"progress":0.5,)"
    R"("error":"e","createdAt":"c","updatedAt":"u"}],)"
    R"("remoteBindings":{"r0":"t0","r1":"t1"},"linkMigrationRevision":3,)"
    R"("gatewayMigrationRevision":18446744073709551615,"analyticsInstallReported":true,)"
    R"("analyticsLastActiveDay":19999,"analyticsId":"id","cloudBaseUrlOverride":"https://cloud.example",)"
    R"("cloudNotify":{"reporting":true,"includeUrl":true,"includeSaveDir":false}})";

// The fresh state's 24 members in the positional form, without the closing bracket.
const std::string kTwentyFour =
    R"(["","","",null,{"enabled":false,"revision":0,"dirtyKeys":[]},{"revision":0,"values":{}},{},false,null,{},)"
    R"(false,{"takeoverEnabled":false,"jsonrpcEnabled":false,"apiEnabled":false,"mcpEnabled":false,)"
    R"("corsEnabled":false,"userTokenConfigured":false},"",null,[],[],{},null,null,false,0,"",null,{})";

// An empty string stands for a successful read, which is how the lenient tests below use it.
std::string error_of(std::string_view text) {
    auto read = AgentState::from_json(text);
    return read.ok() ? std::string() : read.error().message();
}

// The object around the arrays is one level itself: 126 arrays make 127 levels, which still read,
// and 127 arrays make 128, which do not.
std::string nested(std::size_t arrays) { return R"({"linkIdentity":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}"; }

TEST(AgentState, EmptyObjectIsTheFreshStateAndWritesItInFull) {
    auto fresh = AgentState::from_json("{}");
    ASSERT_TRUE(fresh.ok()) << fresh.error().display();
    EXPECT_EQ(*fresh, AgentState{});
    EXPECT_EQ(fresh->write_json(), kFreshText);
    auto back = AgentState::from_json(kFreshText);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, AgentState{});
    // The state can also be read from an array of its members in order. An empty one leaves each
    // member at its default, and white space around it is allowed.
    EXPECT_EQ(*AgentState::from_json(" [ ] \n"), AgentState{});
}

TEST(AgentState, RichStateRoundTripsByteForByte) {
    auto state = AgentState::from_json(kRichText);
    ASSERT_TRUE(state.ok()) << state.error().display();
    // Comparing bytes shows that free JSON keeps its order: linkIdentity has z before a and must
    // not come back sorted.
    EXPECT_EQ(state->write_json(), kRichText);
    EXPECT_EQ(state->credentials->session->user.membership_ordinal, -2);
    // The text "unknown" is a status of its own, so it reads and is written back as it stood.
    EXPECT_EQ(state->remote_tasks[0].status, protocol::RemoteTaskStatus::unknown);
    // The largest 64-bit value must survive exactly; passing it through a double would round it.
    EXPECT_EQ(state->sync_entries.at("b").version, std::numeric_limits<std::uint64_t>::max());
    auto again = AgentState::from_json(state->write_json());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *state);
}

TEST(AgentState, ReadingErrors) {
    // The texts are part of the contract and are compared whole. Where an array is too short, the
    // message tells whether the record was read by struct name or as a plain sequence. A repeated
    // member is an error here, whereas a repeated key inside a map is not, as LenientReadings
    // shows.
    const struct {
        const char* name;
        std::string json;
        const char* error;
    } cases[] = {
        {"credentials without expiry", R"({"credentials":{"accessToken":"a","refreshToken":"r","session":null}})",
         "missing field `expiresAtUnix`"},
        {"a member twice", R"({"deviceId":"a","platform":"p","deviceId":"b"})", "duplicate field `deviceId`"},
        {"sync entry without version", R"({"syncEntries":{"k":{"value":1,"dirty":true,"deleted":false}}})",
         "missing field `version`"},
        {"remote task without id", R"({"remoteTasks":[{"url":"u"}]})", "missing field `id`"},
        {"an array of 25", kTwentyFour + ",0]", "invalid length 25, expected 24 elements in sequence"},
        {"credentials of three elements", R"({"credentials":["a","r",1]})",
         "invalid length 3, expected struct CloudCredentials with 4 elements"},
        {"sync entry of three elements", R"({"syncEntries":{"k":[null,1,true]}})",
         "invalid length 3, expected struct PersistedSyncEntry with 5 elements"},
        {"remote task of seven elements", R"({"remoteTasks":[["r","","","",null,"","pending"]]})",
         "invalid length 7, expected struct RemoteTaskDto with 14 elements"},
        {"notify preferences of four elements", R"({"cloudNotify":[true,false,true,false]})",
         "invalid length 4, expected 3 elements in sequence"},
        {"deviceId null", R"({"deviceId":null})", "invalid type: null, expected a string"},
        {"linkedDevices null", R"({"linkedDevices":null})", "invalid type: null, expected a sequence"},
        {"gateway null", R"({"gateway":null})", "invalid type: null, expected struct GatewayStatusDto"},
        {"port 65536", R"({"gateway":{"takeoverEnabled":false,"jsonrpcEnabled":false,"apiEnabled":false,)"
                       R"("mcpEnabled":false,"corsEnabled":false,"userTokenConfigured":false,"port":65536}})",
         "invalid value: integer `65536`, expected u16"},
        {"active day -1", R"({"analyticsLastActiveDay":-1})", "invalid value: integer `-1`, expected u64"},
        {"active day 1.5", R"({"analyticsLastActiveDay":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {"a binding that is no text", R"({"remoteBindings":{"r":1}})", "invalid type: integer `1`, expected a string"},
        {"a number", "5", "invalid type: integer `5`, expected struct AgentState"},
        {"nesting 128 levels", nested(127), "recursion limit exceeded"},
        {"nesting 128 levels in a skipped member", R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
         "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.json), c.error);
    }
    // A text reader's errors say where reading stopped.
    auto located = AgentState::from_json("{\n\"deviceId\":null}");
    ASSERT_FALSE(located.ok());
    EXPECT_EQ(located.error().line(), 2u);
}

TEST(AgentState, TextsThatAreNoStateDoNotRead) {
    // Nothing at all, white space alone, text after the closing brace, a second object, and an
    // object cut off before its end. The wording of these errors is left open.
    for (const char* text : {"", "  \n\t", R"({"deviceId":"a"} x)", R"({"deviceId":"a"}{})", R"({"deviceId":"a")"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(AgentState::from_json(text).ok());
    }
}

TEST(AgentState, LenientReadings) {
    // The same limit holds inside an unknown member, though its content is skipped: the next line
    // reads with 126 arrays, and ReadingErrors refuses 127.
    EXPECT_EQ(error_of(nested(126)), "");  // 127 levels with the record's own object
    EXPECT_EQ(error_of(R"({"x":)" + std::string(126, '[') + std::string(126, ']') + "}"), "");
    // All 24 members are given by position. Records inside may still leave out members that have a
    // default, such as the sync record without its last fields and the empty object for
    // cloudNotify.
    EXPECT_EQ(error_of(kTwentyFour + "]"), "");

    // For optional members null means the same as leaving them out. Members without an empty
    // state, such as deviceId or gateway, refuse it.
    auto signed_out = AgentState::from_json(R"({"accountUid":null,"linkIdentity":null,"credentials":null})");
    ASSERT_TRUE(signed_out.ok());
    EXPECT_EQ(*signed_out, AgentState{});

    // A session may be left out, unlike the expiry, which ReadingErrors shows to be required. A
    // negative expiry is accepted as it stands.
    auto no_session = AgentState::from_json(
        R"({"credentials":{"accessToken":"a","refreshToken":"r","expiresAtUnix":-1}})");
    ASSERT_TRUE(no_session.ok()) << no_session.error().display();
    EXPECT_EQ(no_session->credentials->expires_at_unix, -1);
    EXPECT_FALSE(no_session->credentials->session.has_value());

    auto repeated_key = AgentState::from_json(
        R"({"syncEntries":{"k":{"value":1,"version":1,"dirty":true,"deleted":false},)"
        R"("k":{"value":2,"version":2,"dirty":false,"deleted":false}}})");
    ASSERT_TRUE(repeated_key.ok()) << repeated_key.error().display();
    // In a map the last of two equal keys wins, so the entry with version 2 is kept.
    EXPECT_EQ(repeated_key->sync_entries.at("k").version, 2u);

    auto unsorted = AgentState::from_json(R"({"remoteBindings":{"r1":"t1","r0":"t0"}})");
    ASSERT_TRUE(unsorted.ok());
    // Bindings are kept by key, so they are written in key order whatever the order in the file.
    EXPECT_NE(unsorted->write_json().find(R"("remoteBindings":{"r0":"t0","r1":"t1"})"), std::string::npos);

    auto unknown_member = AgentState::from_json(R"({"extra":{"deep":[1]},"deviceId":"d"})");
    ASSERT_TRUE(unknown_member.ok());
    // Unknown members do not stop the read, but they are not kept either: the next write loses
    // them.
    EXPECT_EQ(unknown_member->write_json().find("extra"), std::string::npos);

    auto top_day = AgentState::from_json(R"({"analyticsLastActiveDay":18446744073709551615})");
    ASSERT_TRUE(top_day.ok());
    EXPECT_EQ(top_day->analytics_last_active_day, std::numeric_limits<std::uint64_t>::max());

    auto positional = AgentState::from_json(R"(["dev","Mac"])");
    // A short array fills the members from the front, and the rest keep their defaults.
    ASSERT_TRUE(positional.ok());
    EXPECT_EQ(positional->device_name, "Mac");
}

// A remote task whose progress is not finite used to be written as null, which the next start
// refused, setting the whole state aside. It is written as 0, and a stored null reads as 0.
TEST(AgentState, RemoteTaskProgressAlwaysReadsBack) {
    AgentState state;
    protocol::RemoteTaskDto task;
    task.id = "r";
    // JSON has no way to write NaN, so the writer must put a number in its place.
    task.progress = std::numeric_limits<double>::quiet_NaN();
    state.remote_tasks.push_back(task);
    const std::string text = state.write_json();
    // Written as a floating-point 0.0 rather than a bare 0.
    EXPECT_NE(text.find(R"("progress":0.0)"), std::string::npos);
    auto back = AgentState::from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(back->remote_tasks.at(0).progress, 0.0);

    auto stored_null = AgentState::from_json(R"({"remoteTasks":[{"id":"r","progress":null,"fileName":null}]})");
    ASSERT_TRUE(stored_null.ok()) << stored_null.error().display();
    EXPECT_EQ(stored_null->remote_tasks.at(0).progress, 0.0);
    // A stored null for the file name reads as the empty text, not as an error.
    EXPECT_EQ(stored_null->remote_tasks.at(0).file_name, "");
}

// A stored remote task's array form needs positions 0, 4 and 7 only; the stricter rule
// of buffered content (up to `error`) would set a file with 8 to 11 elements aside.
TEST(AgentState, RemoteTasksOfEightToElevenElementsRead) {
    // The order is id, from, to, url, save folder, file name, status, total bytes, downloaded
    // bytes, speed, progress, error and the two times. The first task stops after the total at
    // position 7, and the second after the progress at position 10. Seven elements are one too
    // few, as ReadingErrors shows.
    auto read = AgentState::from_json(R"({"deviceId":"d","remoteTasks":[["r8","a","b","u",null,"f","paused",null],)"
                                      R"(["r11","a","b","u","/s","f","failed",5,1,2,0.5]]})");
    ASSERT_TRUE(read.ok()) << read.error().display();
    ASSERT_EQ(read->remote_tasks.size(), 2u);
    EXPECT_EQ(read->remote_tasks[0].id, "r8");
    // Position 8 is not in the first task's array, so the downloaded bytes fall back to 0.
    EXPECT_EQ(read->remote_tasks[0].downloaded_bytes, 0);
    EXPECT_EQ(read->remote_tasks[1].total_bytes, std::optional<std::int64_t>(5));
    EXPECT_EQ(read->remote_tasks[1].progress, 0.5);
    EXPECT_FALSE(read->remote_tasks[1].error.has_value());
}

// An entry that is not deleted and has no edit time. The tests vary just its dirty flag and
// version, enough to tell one entry from another.
PersistedSyncEntry entry(bool dirty, std::uint64_t version = 1) { return {json::value("v"), version, dirty, false, {}}; }

// Gives most sync fields a value other than the default, so that a field the switch forgets to
// reset or to keep shows up. dirty_keys stays empty although entry b is dirty, so a list of keys
// found after a switch must have been worked out there.
AgentState signed_in_state() {
    AgentState state;
    state.account_uid = "u1";
    state.sync.enabled = true;
    state.sync.revision = 9;
    state.sync.local_only_keys = {"l"};
    state.sync.connected = true;
    state.sync.halted = true;
    state.sync.last_error = "e";
    state.sync.last_error_reason = protocol::ErrorReason::rate_limited;
    state.sync.last_synced_at_unix_ms = 5;
    state.sync_entries = {{"b", entry(true)}, {"a", entry(false)}};
    state.sync_pulled = true;
    state.remote_tasks.push_back(protocol::RemoteTaskDto{});
    state.remote_bindings = {{"r", "t"}};
    return state;
}

TEST(AgentState, SwitchingToTheSameAccountChangesNothing) {
    AgentState state = signed_in_state();
    const AgentState before = state;
    EXPECT_FALSE(state.switch_sync_account(std::string("u1")));
    // Not even the dirty keys are worked out again: b is dirty and the list is still empty.
    // Connection, errors and remote tasks stay too, so signing in again to the same account does
    // not disturb a running sync.
    EXPECT_EQ(state, before);
    AgentState signed_out;
    EXPECT_FALSE(signed_out.switch_sync_account(std::nullopt));
    // From no account to no account counts as the same account.
    EXPECT_EQ(signed_out, AgentState{});
}

TEST(AgentState, SwitchingAccountsStashesAndRestoresSyncData) {
    AgentState state = signed_in_state();
    // Both entries are dirty and the revision differs from the current 9, so the values restored
    // below can come from nowhere but this record.
    state.sync_stash["u2"] = AccountSyncData{4, {{"c", entry(true, 7)}, {"d", entry(true)}}, true};

    EXPECT_TRUE(state.switch_sync_account(std::string("u2")));
    EXPECT_EQ(state.account_uid, "u2");
    EXPECT_EQ(state.sync.revision, 4u);
    EXPECT_EQ(state.sync_entries.at("c").version, 7u);
    EXPECT_TRUE(state.sync_pulled);
    // Derived from the entries just restored. Key b, dirty under the old account, must not appear,
    // or it would be pushed to the wrong one.
    EXPECT_EQ(state.sync.dirty_keys, (std::vector<std::string>{"c", "d"}));
    // The record is moved out of the stash: while an account is current, its data live in the
    // state alone.
    EXPECT_EQ(state.sync_stash.count("u2"), 0u);
    const AccountSyncData& stashed = state.sync_stash.at("u1");
    EXPECT_EQ(stashed.revision, 9u);
    EXPECT_EQ(stashed.entries.size(), 2u);
    EXPECT_TRUE(stashed.pulled);
    // Remote tasks and their bindings belong to the account that left and are not stashed, so they
    // are gone for good.
    EXPECT_TRUE(state.remote_tasks.empty());
    EXPECT_TRUE(state.remote_bindings.empty());
    EXPECT_FALSE(state.sync.connected);
    EXPECT_FALSE(state.sync.halted);
    EXPECT_FALSE(state.sync.last_error || state.sync.last_error_reason || state.sync.last_synced_at_unix_ms);
    // Whether sync is on, and which keys stay local, hold for this device and not for an account,
    // so the switch keeps them.
    EXPECT_TRUE(state.sync.enabled);
    EXPECT_EQ(state.sync.local_only_keys, std::vector<std::string>{"l"});

    // Signing out keeps the account's data for its return; nothing comes back for no account.
    EXPECT_TRUE(state.switch_sync_account(std::nullopt));
    EXPECT_FALSE(state.account_uid.has_value());
    EXPECT_EQ(state.sync.revision, 0u);
    EXPECT_TRUE(state.sync_entries.empty());
    EXPECT_FALSE(state.sync_pulled);
    EXPECT_TRUE(state.sync.dirty_keys.empty());
    // Now u1 and u2: the account that signed out has joined the one stashed before.
    EXPECT_EQ(state.sync_stash.size(), 2u);

    // An account without stashed data starts empty.
    EXPECT_TRUE(state.switch_sync_account(std::string("u9")));
    EXPECT_EQ(state.sync.revision, 0u);
    EXPECT_TRUE(state.sync_entries.empty());
    // Still two, since leaving the signed-out state stashes nothing: there is no account id to
    // file it under.
    EXPECT_EQ(state.sync_stash.size(), 2u);
}

TEST(AgentState, TheStashKeepsEightAccountsDroppingTheSmallestId) {
    AgentState state = signed_in_state();
    state.account_uid = "m";
    // Eight records fill the stash. Leaving m adds a ninth, so one has to go, and b is the
    // smallest id.
    for (const char* id : {"b", "c", "d", "e", "f", "g", "h", "i"}) state.sync_stash[id] = AccountSyncData{1, {}, false};
    EXPECT_TRUE(state.switch_sync_account(std::string("z")));
    EXPECT_EQ(state.sync_stash.size(), 8u);
    EXPECT_EQ(state.sync_stash.count("b"), 0u);
    // Revision 9 comes from signed_in_state, so the record of m is the one just stashed.
    EXPECT_EQ(state.sync_stash.at("m").revision, 9u);
}

// With a full stash, the account signing in may hold the smallest id. Its record leaves the
// stash before the stash is trimmed, so its data come back instead of being dropped.
TEST(AgentState, SigningInToTheSmallestStashedAccountKeepsItsData) {
    AgentState state = signed_in_state();
    state.account_uid = "m";
    state.sync_stash["a"] = AccountSyncData{6, {{"k", entry(true)}}, true};
    // With a these are eight records. Taking a out leaves seven and adding m makes eight again, so
    // nothing is dropped. Adding m first would make nine, and a, the smallest, would be lost just
    // when it is needed.
    for (const char* id : {"c", "d", "e", "f", "g", "h", "i"}) state.sync_stash[id] = AccountSyncData{1, {}, false};
    EXPECT_TRUE(state.switch_sync_account(std::string("a")));
    EXPECT_EQ(state.sync.revision, 6u);
    EXPECT_EQ(state.sync.dirty_keys, std::vector<std::string>{"k"});
    EXPECT_EQ(state.sync_stash.size(), 8u);
    EXPECT_EQ(state.sync_stash.count("m"), 1u);
}

// The account being left may hold the smallest id of a full stash: its unpushed edits stay, and
// the smallest id among the others goes instead.
TEST(AgentState, TheAccountJustStashedIsNeverDropped) {
    AgentState state = signed_in_state();
    state.account_uid = "a";
    // Together with a, the account being left, this makes nine. By id alone a would go, but it is
    // exempt, and b goes instead.
    for (const char* id : {"b", "c", "d", "e", "f", "g", "h", "i"}) state.sync_stash[id] = AccountSyncData{1, {}, false};
    EXPECT_TRUE(state.switch_sync_account(std::string("z")));
    ASSERT_EQ(state.sync_stash.size(), 8u);
    ASSERT_EQ(state.sync_stash.count("a"), 1u);
    // The b in this line is the key of a dirty entry inside account a, not the account b that was
    // dropped.
    EXPECT_EQ(state.sync_stash.at("a").entries.at("b").dirty, true);
    EXPECT_EQ(state.sync_stash.count("b"), 0u);
    EXPECT_EQ(state.sync_stash.count("i"), 1u);
}

// Settings changed while nobody was signed in belong to the first account that has no data of its own.
TEST(AgentState, TheFirstAccountWithoutDataAdoptsTheEntriesOfNoAccount) {
    AgentState state;
    state.sync.revision = 4;
    state.sync_entries = {{"k", entry(true)}};
    EXPECT_TRUE(state.switch_sync_account(std::string("u5")));
    // The entries are adopted but the revision is not: 4 was not this account's, so it starts at 0
    // and as not yet pulled.
    EXPECT_EQ(state.sync.revision, 0u);
    EXPECT_FALSE(state.sync_pulled);
    ASSERT_EQ(state.sync_entries.count("k"), 1u);
    // The adopted entry keeps its dirty flag, so it is still waiting to be sent.
    EXPECT_EQ(state.sync.dirty_keys, std::vector<std::string>{"k"});

    // An account with stashed data takes its own entries instead.
    AgentState other;
    other.sync_entries = {{"k", entry(true)}};
    other.sync_stash["u6"] = AccountSyncData{3, {{"m", entry(false)}}, true};
    EXPECT_TRUE(other.switch_sync_account(std::string("u6")));
    EXPECT_EQ(other.sync.revision, 3u);
    // The entries of no account are dropped here, not merged into the account's own.
    EXPECT_EQ(other.sync_entries.count("k"), 0u);
    EXPECT_EQ(other.sync_entries.count("m"), 1u);
}

// Settings edited while nobody is signed in go to the first account that signs in, unless that
// account has data of its own waiting; after a sign-out the next account finds what was edited
// meanwhile, never the entries of the account that left.
TEST(AgentState, EntriesEditedWhileNobodyIsSignedInGoToTheFirstAccountThatSignsIn) {
    struct Row {
        const char* name;
        std::optional<std::string> signed_out_from;  // the account whose sign-out came first
        bool stashed;                                // the account signing in has data of its own
        std::vector<std::string> keys;               // its entries after the sign-in
    };
    const Row rows[] = {
        {"never signed in", std::nullopt, false, {"edited"}},
        {"never signed in, the account has data", std::nullopt, true, {"own"}},
        {"after another account signed out", std::string("u1"), false, {"edited"}},
        {"after another account signed out, the account has data", std::string("u1"), true, {"own"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AgentState state;
        if (row.signed_out_from) {
            state.account_uid = *row.signed_out_from;
            // Sign-out puts this entry into u1's stash. It must not turn up under u5, which the
            // expected keys below would show.
            state.sync_entries = {{"kept", entry(true)}};
            ASSERT_TRUE(state.switch_sync_account(std::nullopt));
            EXPECT_TRUE(state.sync_entries.empty());
        }
        if (row.stashed) state.sync_stash["u5"] = AccountSyncData{3, {{"own", entry(false)}}, true};
        // Edited after any sign-out, while the state has no account.
        state.sync_entries["edited"] = entry(true);
        ASSERT_TRUE(state.switch_sync_account(std::string("u5")));
        std::vector<std::string> keys;
        for (const auto& [key, value] : state.sync_entries) keys.push_back(key);
        // The whole list is compared, so entries merged from two sources would fail as well as
        // wrong ones.
        EXPECT_EQ(keys, row.keys);
        EXPECT_EQ(state.account_uid, "u5");
    }
}

TEST(AgentState, DirtyKeysFollowTheEntriesInKeyOrder) {
    AgentState state;
    // An outdated key without an entry: the refresh has to replace the list, not add to it.
    state.sync.dirty_keys = {"stale"};
    state.sync_entries = {{"b", entry(true)}, {"a", entry(true)}, {"c", entry(false)}};
    state.refresh_dirty_keys();
    // The clean entry c is left out. The order is that of the keys, although b was given before a.
    EXPECT_EQ(state.sync.dirty_keys, (std::vector<std::string>{"a", "b"}));
    const std::string text = state.write_json();
    EXPECT_LT(text.find(R"("a":{"value")"), text.find(R"("b":{"value")"));
}

}  // namespace
}  // namespace quorvale::agent::state
