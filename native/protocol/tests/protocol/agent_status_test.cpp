/*
 * Pins how the status records are read from JSON and written back, down to the wording of the
 * errors. Tables pair a JSON text with the error it must give, where an empty error means the read
 * succeeds. `read_error` reads a record out of a parsed value tree, while `checked_written` writes
 * a record in two ways, compares them and reads the text back. The later tables go through
 * `record_test`, where a row may expect different errors from the two ways of reading. The tests
 * share no state and can run in any order.
 */
#include "protocol/agent_status.hpp"

#include <gtest/gtest.h>

#include "protocol/json_writer.hpp"
#include "protocol/tape.hpp"
#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

// Folds the outcome of a read into one string, empty for success, so that a table row needs a
// single comparison. The parse result is dereferenced unchecked, so `json` must be well-formed; a
// row can test a wrong shape or type but not broken syntax.
template <typename T>
std::string read_error(const std::string& json, T* out = nullptr) {
    auto read = T::from_value(*json_text::parse_value(json));
    // The record is copied out on success alone, so after a failed read `*out` keeps its former
    // contents. Callers assert an empty error before they look at it.
    if (read.ok() && out != nullptr) *out = *read;
    return read.ok() ? "" : read.error().display();
}

// The compact form and the value form, which must agree byte for byte.
template <typename T>
std::string checked_written(const T& record) {
    std::string compact;
    record.write_json(compact);
    std::string via_value;
    json_writer::value(via_value, record.to_value());
    EXPECT_EQ(compact, via_value);
    // Reading back goes through `from_json` on the text itself, a path that `read_error` does not
    // use because it starts from a parsed value.
    auto back = T::from_json(compact);
    EXPECT_TRUE(back.ok());
    // `EXPECT_TRUE` records a failure but lets the function go on, so this guard keeps a failed
    // read from being dereferenced.
    if (back.ok()) {
        EXPECT_EQ(*back, record);
    }
    return compact;
}

// `transactionId`, `url` and `createdAtUnixMs` are required, and the other members may be left out
// but not given as null. An array is read by position: four elements are enough because
// `createdAtUnixMs` is the fourth, three stop short of it, and ten exceed the nine members. With
// two required members absent, as in `{"url":"u"}`, the error names the one that comes first in
// the record.
TEST(PendingCapture, ReadingTable) {
    const struct {
        const char* json;
        // Holds the exact display text, so rewording an error in the reader breaks the row.
        const char* error;
    } cases[] = {
        {R"({"transactionId":"t","url":"u","createdAtUnixMs":1})", ""},
        {R"({"transactionId":"t","url":"u"})", "missing field `createdAtUnixMs`"},
        {R"({"url":"u"})", "missing field `transactionId`"},
        {R"({"transactionId":"t","url":"u","createdAtUnixMs":-1,"fileSize":-5})", ""},
        {R"({"transactionId":"t","url":"u","createdAtUnixMs":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"transactionId":"t","url":"u","createdAtUnixMs":1,"fileSize":0.5})",
         "invalid type: floating point `0.5`, expected i64"},
        {R"({"transactionId":"t","url":"u","createdAtUnixMs":1,"fileName":null})", "invalid type: null, expected a string"},
        {R"({"transactionId":"t","url":"u","createdAtUnixMs":1,"headerNames":["a",1]})",
         "invalid type: integer `1`, expected a string"},
        {R"(["t","u","f",1])", ""},
        {R"(["t","u","f"])", "invalid length 3, expected struct PendingCaptureDto with 9 elements"},
        {R"(["t","u","f",1,0,"","",false,[],0])", "invalid length 10, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        // The rows share one expectation line, so the trace is what tells which JSON failed.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_error<PendingCaptureDto>(c.json), c.error);
    }
    PendingCaptureDto capture;
    ASSERT_EQ(read_error<PendingCaptureDto>(R"({"transactionId":"t","url":"u","createdAtUnixMs":7})", &capture), "");
    // Members absent from the JSON take their defaults: empty texts, a size of 0, no cookies and
    // an empty header list.
    EXPECT_EQ(capture, (PendingCaptureDto{"t", "u", "", 7, 0, "", "", false, {}}));
    // The writer emits all nine members even at their defaults, in the same order as the
    // positional form.
    EXPECT_EQ(checked_written(capture),
              R"({"transactionId":"t","url":"u","fileName":"","createdAtUnixMs":7,"fileSize":0,"referrer":"","saveDir":"","hasCookies":false,"headerNames":[]})");

    // One bad element fails the whole list, so the good first element is not returned on its own.
    // The second element lacks both `url` and `createdAtUnixMs`, and the error names `url`, the
    // earlier of the two.
    auto list = PendingCaptureDto::vec_from_value(
        *json_text::parse_value(R"([{"transactionId":"a","url":"u","createdAtUnixMs":1},{"transactionId":"b"}])"));
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().display(), "missing field `url`");
}

// The six flags are required and the four members after them have defaults, which is why an array
// of six reads and one of five does not. The port must fit 16 bits: 65535 reads, while 65536 and
// -1 are refused as invalid values rather than invalid types, since they are still integers.
TEST(GatewayStatus, ReadingAndWriting) {
    // Kept without braces so that rows can append further members. The order matters as well,
    // because the written form is later compared with this same text followed by the four
    // defaulted members.
    const std::string six =
        R"("takeoverEnabled":true,"jsonrpcEnabled":false,"apiEnabled":true,"mcpEnabled":false,"corsEnabled":true,"userTokenConfigured":false)";
    const struct {
        std::string json;
        const char* error;
    } cases[] = {
        {"{" + six + "}", ""},
        {"{" + six + R"(,"port":65535})", ""},
        {"{" + six + R"(,"port":65536})", "invalid value: integer `65536`, expected u16"},
        {"{" + six + R"(,"port":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"takeoverEnabled":true,"jsonrpcEnabled":true,"apiEnabled":true,"mcpEnabled":true,"userTokenConfigured":true})",
         "missing field `corsEnabled`"},
        {R"([true,true,true,true,true,true])", ""},
        {R"([true,true,true,true,true])", "invalid length 5, expected struct GatewayStatusDto with 10 elements"},
        {R"("on")", R"(invalid type: string "on", expected struct GatewayStatusDto)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_error<GatewayStatusDto>(c.json), c.error);
    }
    GatewayStatusDto status;
    ASSERT_EQ(read_error<GatewayStatusDto>("{" + six + "}", &status), "");
    // These defaults are not all zero or false: an absent port reads as 17800 and an absent
    // `portEditable` as true. A record that relied on plain zero initialisation would fail here.
    EXPECT_EQ(status.port, 17800);
    EXPECT_TRUE(status.port_editable);
    EXPECT_FALSE(status.lan_enabled || status.lan_active);
    EXPECT_EQ(checked_written(status), "{" + six + R"(,"port":17800,"portEditable":true,"lanEnabled":false,"lanActive":false})");
}

// `trayAvailable` and `resident` are required, and the reason between them may be null or absent.
// In an array the reason still needs its place: `[true,null]` fails because `resident` is third,
// and `[true,null,false]` reads. Variant names match by exact case, so `macOs` reads and `macos`
// does not. The nested shortcut records accept arrays too, where an entry may stop after three
// elements because only the trailing `detail` can be left off.
TEST(ShellStatus, ReadingTable) {
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"trayAvailable":true,"resident":false})", ""},
        {R"({"trayAvailable":false,"trayUnavailableReason":null,"resident":true})", ""},
        {R"({"trayAvailable":false,"trayUnavailableReason":"noHost","resident":true})", ""},
        {R"({"trayAvailable":false,"trayUnavailableReason":"NoHost","resident":true})",
         "unknown variant `NoHost`, expected one of `notBuilt`, `noDisplay`, `noHost`, `initFailed`"},
        {R"({"trayAvailable":true})", "missing field `resident`"},
        {R"({"resident":true})", "missing field `trayAvailable`"},
        {R"({"trayAvailable":true,"resident":true,"globalShortcuts":{"backend":"macOs"}})", "missing field `entries`"},
        {R"({"trayAvailable":true,"resident":true,"globalShortcuts":{"backend":"macos","entries":[]}})",
         "unknown variant `macos`, expected one of `unavailable`, `windows`, `macOs`, `x11`, `waylandPortal`"},
        {R"({"trayAvailable":true,"resident":true,"globalShortcuts":{"backend":"macOs","entries":[["show_window","ctrl-a","permissionRequired"]]}})",
         ""},
        {R"({"trayAvailable":true,"resident":true,"globalShortcuts":{"backend":"macOs","entries":[["show_window","ctrl-a"]]}})",
         "invalid length 2, expected struct GlobalShortcutStatusDto with 4 elements"},
        {R"({"trayAvailable":true,"resident":true,"globalShortcuts":{"backend":"x11","entries":[{"action":"a","trigger":"t","state":"failed","detail":null}]}})",
         ""},
        {R"([true,null,false])", ""},
        {R"([true])", "invalid length 1, expected struct ShellStatusDto with 4 elements"},
        {R"([true,null])", "invalid length 2, expected struct ShellStatusDto with 4 elements"},
        {R"([true,null,false,{"backend":"unavailable","entries":[]},1])", "invalid length 5, expected fewer elements in array"},
        {R"({"trayAvailable":true,"resident":true,"globalShortcuts":["windows"]})",
         "invalid length 1, expected struct GlobalShortcutsStatusDto with 2 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_error<ShellStatusDto>(c.json), c.error);
    }
    ShellStatusDto shell;
    ASSERT_EQ(read_error<ShellStatusDto>(R"({"trayAvailable":true,"resident":false})", &shell), "");
    // Without `globalShortcuts` the record equals a default-constructed one, whose backend is
    // `unavailable`. Changing the order of the enumerators or the member's initialiser could alter
    // what an older sender's message means.
    EXPECT_EQ(shell.global_shortcuts, GlobalShortcutsStatusDto{});
    EXPECT_EQ(shell.global_shortcuts.backend, GlobalShortcutBackend::unavailable);

    shell.global_shortcuts.backend = GlobalShortcutBackend::mac_os;
    // The unset tray reason is written as null instead of being left out, so the object has the
    // same members whether or not a reason is known.
    EXPECT_EQ(checked_written(shell),
              R"({"trayAvailable":true,"trayUnavailableReason":null,"resident":false,"globalShortcuts":{"backend":"macOs","entries":[]}})");
    // One entry has no detail and the other has one, which covers both written forms: null and a
    // quoted text. The backticks in the detail pass through unescaped.
    shell.global_shortcuts.entries = {{"show_window", "ctrl-alt-s", GlobalShortcutState::in_use, std::nullopt},
                                      {"pause_all", "f5", GlobalShortcutState::failed, "trigger already bound to `x`"}};
    EXPECT_EQ(checked_written(shell.global_shortcuts),
              R"({"backend":"macOs","entries":[{"action":"show_window","trigger":"ctrl-alt-s","state":"inUse","detail":null},)"
              R"({"action":"pause_all","trigger":"f5","state":"failed","detail":"trigger already bound to `x`"}]})");
}

// Both members are optional in an object, so `{}` reads, yet an array must hold both: `[300]`
// fails and `[null,null]` reads. The largest unsigned 64-bit number, 18446744073709551615, is
// accepted, so the value must not pass through a signed type or a double on its way.
TEST(PowerStatus, ReadingAndWriting) {
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {"{}", ""},
        {R"({"armedDelaySecs":null})", ""},
        {R"({"armedDelaySecs":18446744073709551615})", ""},
        {R"({"armedDelaySecs":-5})", "invalid value: integer `-5`, expected u64"},
        {R"({"countdownRemainingSecs":2.5})", "invalid type: floating point `2.5`, expected u64"},
        {"[null,null]", ""},
        {"[300]", "invalid length 1, expected struct PowerStatusDto with 2 elements"},
        {"[1,2,3]", "invalid length 3, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_error<PowerStatusDto>(c.json), c.error);
    }
    // An unset delay is written as null, which keeps it distinct from a delay of 0.
    EXPECT_EQ(checked_written(PowerStatusDto{}), R"({"armedDelaySecs":null,"countdownRemainingSecs":null})");
    EXPECT_EQ(checked_written(PowerStatusDto{300, std::nullopt}), R"({"armedDelaySecs":300,"countdownRemainingSecs":null})");
}

// Covers the writer with the optional members first unset and then set, followed by the reader's
// handling of absent, null and unfamiliar members.
TEST(SyncStatus, ValueFormHasAllNineMembers) {
    SyncStatusDto idle;
    idle.enabled = true;
    idle.revision = 3;
    EXPECT_EQ(checked_written(idle),
              R"({"enabled":true,"revision":3,"dirtyKeys":[],"lastError":null,"lastErrorReason":null,"connected":false,"halted":false,"lastSyncedAtUnixMs":null,"localOnlyKeys":[]})");
    // Copied from `idle`, so `enabled` and `revision` carry over and the expected text differs
    // just in the members set below.
    SyncStatusDto failed = idle;
    failed.dirty_keys = {"bt.enabled"};
    failed.last_error = "offline";
    failed.last_error_reason = ErrorReason::cloud_unreachable;
    // A negative time is valid because the member is a signed 64-bit number; it must be written as
    // -1 and survive the read back.
    failed.last_synced_at_unix_ms = -1;
    failed.local_only_keys = {"general.locale"};
    EXPECT_EQ(checked_written(failed),
              R"({"enabled":true,"revision":3,"dirtyKeys":["bt.enabled"],"lastError":"offline","lastErrorReason":"cloudUnreachable","connected":false,"halted":false,"lastSyncedAtUnixMs":-1,"localOnlyKeys":["general.locale"]})");

    SyncStatusDto read;
    ASSERT_EQ(read_error<SyncStatusDto>(R"({"enabled":false,"revision":1,"dirtyKeys":[],"lastError":null,"lastErrorReason":"somethingNew"})",
                                        &read),
              "");
    // A reason outside the known names becomes `unknown` instead of failing the read, so one new
    // reason does not cost the receiver the rest of the status.
    EXPECT_EQ(read.last_error_reason, ErrorReason::unknown);
    EXPECT_FALSE(read.last_error.has_value());
    EXPECT_EQ(read_error<SyncStatusDto>(R"({"enabled":false,"revision":1})"), "missing field `dirtyKeys`");
    // `connected` may be left out, but null does not stand for its default, unlike the null
    // `lastError` read above.
    EXPECT_EQ(read_error<SyncStatusDto>(R"({"enabled":false,"revision":1,"dirtyKeys":[],"connected":null})"),
              "invalid type: null, expected a boolean");
}

// Both nested records are required, while the unfamiliar `token` member is passed over whatever
// its type.
TEST(AgentSessionDto, NeedsUserAndDeviceAndSkipsOtherMembers) {
    const std::string user = R"({"id":"u","email":"e"})";
    const std::string device = R"({"id":"d","deviceId":"x"})";
    EXPECT_EQ(read_error<AgentSessionDto>(R"({"user":)" + user + "}"), "missing field `device`");
    AgentSessionDto session;
    EXPECT_EQ(read_error<AgentSessionDto>(R"({"user":)" + user + R"(,"device":)" + device + R"(,"token":[1]})", &session),
              "");
    EXPECT_EQ(session.user.id, "u");
    EXPECT_EQ(session.device.device_id, "x");
    EXPECT_EQ(read_error<AgentSessionDto>("5"), "invalid type: integer `5`, expected struct AgentSessionDto");
    const std::string text = checked_written(session);
    // The first 14 characters run up to the colon after `"id"`, which proves that the user comes
    // first and starts with its id. The next check proves that the device follows directly once
    // the user object closes.
    EXPECT_EQ(text.substr(0, 14), R"({"user":{"id":)");
    EXPECT_NE(text.find(R"(},"device":{"id":"d")"), std::string::npos);
}

// This record leaves unset optional members out of its text, whereas `SyncStatusDto` writes them
// as null. When read, absent and null both give an unset member.
TEST(CloudConnectionDto, OptionalMembersAreLeftOut) {
    EXPECT_EQ(checked_written(CloudConnectionDto{CloudConnectionState::connecting, {}, {}}), R"({"state":"connecting"})");
    EXPECT_EQ(checked_written(CloudConnectionDto{CloudConnectionState::reconnecting, "gone", ErrorReason::cloud_unreachable}),
              R"({"state":"reconnecting","lastError":"gone","lastErrorReason":"cloudUnreachable"})");
    EXPECT_EQ(read_error<CloudConnectionDto>(R"({"state":"Connected"})"),
              "unknown variant `Connected`, expected one of `disconnected`, `connecting`, `connected`, `reconnecting`");
    EXPECT_EQ(read_error<CloudConnectionDto>(R"({})"), "missing field `state`");
    CloudConnectionDto read;
    // A state may also be given as a map with one key, the variant's name, holding null. The
    // unfamiliar reason falls back to `unknown` here as well.
    EXPECT_EQ(read_error<CloudConnectionDto>(R"({"state":{"reconnecting":null},"lastErrorReason":"newReason"})", &read), "");
    EXPECT_EQ(read.state, CloudConnectionState::reconnecting);
    EXPECT_EQ(read.last_error_reason, ErrorReason::unknown);
    EXPECT_EQ(read_error<CloudConnectionDto>(R"(["connected"])"), "");
    EXPECT_EQ(read_error<CloudConnectionDto>(R"([])"), "invalid length 0, expected struct CloudConnectionDto with 3 elements");
    EXPECT_EQ(read_error<CloudConnectionDto>(R"(["connected",null,null,1])"), "invalid length 4, expected fewer elements in array");
}

TEST(AgentStatusEnums, ReadOnTheirOwn) {
    // The result has two layers: the outer one tells whether the read succeeded, the inner one
    // whether there was a reason. Null succeeds with an empty inner value, and so the next line
    // dereferences twice.
    EXPECT_FALSE(tray_unavailable_reason_opt_from_value(json::value(nullptr))->has_value());
    EXPECT_EQ(**tray_unavailable_reason_opt_from_value(json::string("initFailed")), TrayUnavailableReason::init_failed);
    EXPECT_EQ(*global_shortcut_backend_from_value(*json_text::parse_value(R"({"waylandPortal":null})")),
              GlobalShortcutBackend::wayland_portal);
    // The plain enum reader refuses null; just the `_opt` form takes it as no value.
    EXPECT_FALSE(global_shortcut_backend_from_value(json::value(nullptr)).ok());
    EXPECT_EQ(*global_shortcut_state_from_value(json::string("permissionRequired")), GlobalShortcutState::permission_required);
    EXPECT_EQ(global_shortcut_state_from_value(json::string("Active")).error().display(),
              "unknown variant `Active`, expected one of `active`, `inUse`, `unsupported`, `permissionRequired`, `failed`");
}

// `both` rows expect the same error from either way of reading, and the braced rows spell out two.
// They differ for a repeated member, which the first way accepts without an error and the second
// reports as a duplicate, and for an array of ten, where the wording differs. The time row uses
// 9223372036854775808, one above the largest signed 64-bit number, so it is an invalid value and
// not a wrong type. A reason given as a map must hold null, hence the complaint about the 1.
TEST(SyncStatusDto, ReadingTable) {
    using record_test::both;
    record_test::expect_reads<SyncStatusDto>({
        both("the three required", R"({"enabled":true,"revision":3,"dirtyKeys":[]})", ""),
        both("connected null", R"({"enabled":true,"revision":3,"dirtyKeys":[],"connected":null})",
             "invalid type: null, expected a boolean"),
        both("lastError null", R"({"enabled":true,"revision":3,"dirtyKeys":[],"lastError":null})", ""),
        both("revision -1", R"({"enabled":true,"revision":-1,"dirtyKeys":[]})", "invalid value: integer `-1`, expected u64"),
        both("revision 1.5", R"({"enabled":true,"revision":1.5,"dirtyKeys":[]})", "invalid type: floating point `1.5`, expected u64"),
        both("revision at 2^64-1", R"({"enabled":true,"revision":18446744073709551615,"dirtyKeys":[]})", ""),
        both("a dirty key that is a number", R"({"enabled":true,"revision":3,"dirtyKeys":[1]})",
             "invalid type: integer `1`, expected a string"),
        both("localOnlyKeys null", R"({"enabled":true,"revision":3,"dirtyKeys":[],"localOnlyKeys":null})",
             "invalid type: null, expected a sequence"),
        both("time at 2^63", R"({"enabled":true,"revision":3,"dirtyKeys":[],"lastSyncedAtUnixMs":9223372036854775808})",
             "invalid value: integer `9223372036854775808`, expected i64"),
        both("reason holding {}", R"({"enabled":true,"revision":3,"dirtyKeys":[],"lastErrorReason":{"rateLimited":1}})",
             "invalid type: integer `1`, expected unit"),
        {"enabled twice", R"({"enabled":true,"enabled":false,"revision":3,"dirtyKeys":[]})", "", "duplicate field `enabled`"},
        both("without dirtyKeys", R"({"enabled":true,"revision":3})", "missing field `dirtyKeys`"),
        both("positional of three", "[false,3,[]]", ""),
        both("positional of two", "[false,3]", "invalid length 2, expected struct SyncStatusDto with 9 elements"),
        both("positional of nine", R"([false,3,[],null,null,false,false,null,[]])", ""),
        {"positional of ten", R"([false,3,[],null,null,false,false,null,[],1])",
         "invalid length 10, expected fewer elements in array", "invalid length 10, expected 9 elements in sequence"},
        both("a string", R"("on")", R"(invalid type: string "on", expected struct SyncStatusDto)"),
    });
    SyncStatusDto off;
    ASSERT_EQ(read_error<SyncStatusDto>("[false,3,[]]", &off), "");
    // The initialiser names two members and leaves the rest at their defaults, so equality also
    // proves that a three-element array does not disturb the members it stops short of.
    EXPECT_EQ(off, (SyncStatusDto{.enabled = false, .revision = 3}));
}

// The two enums of this record differ in strictness: a state outside the four names fails the
// read, while an unfamiliar reason is accepted. The state must be a string or a map with exactly
// one key, so a number, null and a map of two are refused. One array element is enough because the
// state comes first.
TEST(CloudConnectionDto, ReadingTable) {
    using record_test::both;
    record_test::expect_reads<CloudConnectionDto>({
        both("state alone", R"({"state":"connected"})", ""),
        both("state as a map", R"({"state":{"reconnecting":null}})", ""),
        both("state in another case", R"({"state":"Connected"})",
             "unknown variant `Connected`, expected one of `disconnected`, `connecting`, `connected`, `reconnecting`"),
        both("state outside the four", R"({"state":"offline"})",
             "unknown variant `offline`, expected one of `disconnected`, `connecting`, `connected`, `reconnecting`"),
        both("state 2", R"({"state":2})", "invalid type: integer `2`, expected string or map"),
        both("state map of two", R"({"state":{"connected":null,"connecting":null}})",
             "invalid value: map, expected map with a single key"),
        both("without state", R"({"lastError":"x"})", "missing field `state`"),
        both("state null", R"({"state":null})", "invalid type: null, expected string or map"),
        both("lastError null", R"({"state":"connected","lastError":null,"lastErrorReason":null})", ""),
        both("reason outside the vocabulary", R"({"state":"connected","lastErrorReason":"solarFlare"})", ""),
        {"state twice", R"({"state":"connected","state":"connected"})", "", "duplicate field `state`"},
        both("positional of one", R"(["disconnected"])", ""),
        both("empty positional", "[]", "invalid length 0, expected struct CloudConnectionDto with 3 elements"),
        both("a boolean", "true", "invalid type: boolean `true`, expected struct CloudConnectionDto"),
    });
}

// Errors inside a nested record surface without a path: a null user is reported as a wrong type
// for `CloudUser`, with no mention of the `user` member. The array form holds the two nested
// objects by position and needs both.
TEST(AgentSessionDto, ReadingTableAndWriter) {
    using record_test::both;
    const std::string user = R"({"id":"u","email":"e"})";
    const std::string device = R"({"id":"d","deviceId":"x"})";
    record_test::expect_reads<AgentSessionDto>({
        both("user and device", R"({"user":)" + user + R"(,"device":)" + device + "}", ""),
        both("without user", R"({"device":)" + device + "}", "missing field `user`"),
        both("user null", R"({"user":null,"device":)" + device + "}", "invalid type: null, expected struct CloudUser"),
        {"device twice", R"({"user":)" + user + R"(,"device":)" + device + R"(,"device":)" + device + "}", "",
         "duplicate field `device`"},
        both("positional", "[" + user + "," + device + "]", ""),
        both("positional without device", "[" + user + "]",
             "invalid length 1, expected struct AgentSessionDto with 2 elements"),
        both("a string", R"("s")", R"(invalid type: string "s", expected struct AgentSessionDto)"),
    });
    // A signed-out session is null, which is no error.
    auto signed_out = session_opt_from_value(*json_text::parse_value("null"));
    // The assertion has to come first, since the next line looks inside the result.
    ASSERT_TRUE(signed_out.ok());
    EXPECT_FALSE(signed_out->has_value());
    // The text spells out members that the short rows above leave off, such as the null `lastIp`
    // and a `pathStyle` of `unknown`.
    record_test::expect_round_trip<AgentSessionDto>(
        R"({"user":{"id":"u","email":"e","nickname":"","status":"unknown","createdAt":"","lastLoginAt":null,)"
        R"("originId":null,"originIdChanged":false,"membershipOrdinal":null,"hasPassword":null},)"
        R"("device":{"id":"d","deviceId":"x","name":"","platform":null,"createdAt":"","lastSeenAt":"","lastIp":null,)"
        R"("appVersion":null,"isOnline":false,"isCurrent":false,"defaultSaveDir":null,"pathStyle":"unknown"}})");
}

}  // namespace
}  // namespace quorvale::protocol
