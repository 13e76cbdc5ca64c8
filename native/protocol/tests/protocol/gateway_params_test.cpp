/*
 * Checks how the params of an RPC call are read into typed records, and what a refused read leaves
 * behind. Tests mostly go through one helper, which turns a JSON text into a value, reads the
 * record and reduces the result to an error text and a log message. Tables of such results are
 * then compared with the wording expected. The caller gets one fixed error for a refusal, so the
 * log is where the reason is found. Records filled by accepted reads are checked separately for
 * absent, null and default members.
 */
#include "protocol/gateway_params.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "protocol/cloud_notify_params.hpp"
#include "protocol/link_params.hpp"
#include "protocol/rpc.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol {
namespace {

// What a params read did: "" when the record read, else the reading error that was logged
// ("(not logged)" when the refusal wrote no log line).
struct Outcome {
    // Empty means the record was read, so a refusal without a log line needs its own marker text
    // to stay distinct from success.
    std::string error;
    // Empty both after an accepted read and after a refusal that logged nothing; only the error
    // text tells these two apart.
    std::string log_message;
};

// Reads one params text as a T under its own log capture. A null pointer stands for a call without
// params, which is different from the text "null", a JSON null that was given. The text must be
// valid JSON, because the parse result is dereferenced unchecked. The out record is replaced as a
// whole on success and left untouched on a refusal, so a test that reuses a record would then see
// its earlier content.
template <typename T>
Outcome read_outcome(const char* json, T* out = nullptr) {
    // Must exist before the read starts, or the refusal line would be missed. Being local, it also
    // keeps the records of one call apart from those of the next.
    log::ScopedCapture capture;
    std::optional<json::value> params;
    if (json != nullptr) params = *json_text::parse_value(json);
    auto read = read_params<T>(params);
    if (read.ok()) {
        // An accepted read has to be silent, including one that skipped an unknown member.
        EXPECT_TRUE(capture.records().empty());
        if (out != nullptr) *out = *read;
        return {};
    }
    // The caller sees the same error whatever was wrong; the precise reason is looked for in the
    // log record below.
    EXPECT_EQ(read.error(), invalid_params_error());
    const auto records = capture.records();
    // Returns before the checks on the record, so types that refuse silently can share this helper
    // with those that log.
    if (records.empty()) return {"(not logged)", ""};
    EXPECT_EQ(records.size(), 1u);
    // A bad request from a client is expected traffic, so it has to stay at debug level under the
    // gateway's own target.
    EXPECT_EQ(records[0].level, log::Level::debug);
    EXPECT_EQ(records[0].target, "quorvale_agent::gateway");
    return {records[0].field("error"), records[0].message};
}

// Pins the shared refusal value once, so the other tests can compare with it and need not repeat
// its parts.
TEST(ParamsReader, RefusalIsOneFixedInvalidArgumentError) {
    const RpcErrorData error = invalid_params_error();
    EXPECT_EQ(error.code, RpcErrorCode::invalid_argument);
    EXPECT_FALSE(error.retryable);
    // One condition covers three optional parts: the check fails as soon as one of them is set.
    EXPECT_FALSE(error.field || error.revision || error.reason);
}

// Covers presence, null, number ranges and positional arrays. The reads run while the table is
// being initialised, before the loop, so a failed check inside the helper is reported without the
// name of its row.
TEST(GatewayParams, ReadingTable) {
    // A typed null pointer with a name, so that rows for a call without params do not look like
    // rows with a JSON null.
    constexpr const char* kNoParams = nullptr;
    // Rows often come in pairs around a limit: port 65535 fits u16 and 65536 does not, and
    // 4294967296 is one more than u32 holds. Null is not the same as absent for every member:
    // reveal may be left out but not be null, while lanEnabled may be both. In a positional array
    // the trailing optional members may be missing, but not always all of them: a patch reads from
    // eight nulls although it has nine elements, and seven are refused.
    const struct {
        const char* name;
        Outcome outcome;
        const char* error;
    } cases[] = {
        {"arm 600", read_outcome<PowerArmParams>(R"({"delaySecs":600})"), ""},
        {"arm negative", read_outcome<PowerArmParams>(R"({"delaySecs":-1})"), "invalid value: integer `-1`, expected u64"},
        {"arm fraction", read_outcome<PowerArmParams>(R"({"delaySecs":1.5})"),
         "invalid type: floating point `1.5`, expected u64"},
        {"arm as text", read_outcome<PowerArmParams>(R"({"delaySecs":"60"})"),
         R"(invalid type: string "60", expected u64)"},
        {"arm without params", read_outcome<PowerArmParams>(kNoParams), "missing field `delaySecs`"},
        {"arm with an unknown array member", read_outcome<PowerArmParams>(R"({"delaySecs":60,"x":[1]})"), ""},
        {"arm positional", read_outcome<PowerArmParams>("[60]"), ""},
        {"arm empty positional", read_outcome<PowerArmParams>("[]"),
         "invalid length 0, expected struct PowerArmParams with 1 element"},
        {"arm positional too long", read_outcome<PowerArmParams>("[60,61]"),
         "invalid length 2, expected 1 element in sequence"},
        {"arm as a number", read_outcome<PowerArmParams>("60"), "invalid type: integer `60`, expected struct PowerArmParams"},
        {"arm as null", read_outcome<PowerArmParams>("null"), "invalid type: null, expected struct PowerArmParams"},
        {"sound preview takes any text", read_outcome<SoundPreviewParams>(R"({"value":"nonsense"})"), ""},
        {"open path without reveal", read_outcome<PlatformOpenPathParams>(R"({"path":"/tmp"})"), ""},
        {"open path with null reveal", read_outcome<PlatformOpenPathParams>(R"({"path":"/tmp","reveal":null})"),
         "invalid type: null, expected a boolean"},
        {"url protocol without enabled", read_outcome<PlatformUrlProtocolParams>(R"({"scheme":"magnet"})"),
         "missing field `enabled`"},
        {"toggle", read_outcome<PlatformToggleParams>(R"({"enabled":false})"), ""},
        {"file icon by extension", read_outcome<PlatformFileIconParams>(R"({"extension":"pdf","size":32})"), ""},
        {"file icon null extension", read_outcome<PlatformFileIconParams>(R"({"extension":null,"size":32})"),
         "invalid type: null, expected a string"},
        {"file icon path without size", read_outcome<PlatformFileIconParams>(R"({"path":"/a"})"), "missing field `size`"},
        {"file icon size beyond u32", read_outcome<PlatformFileIconParams>(R"({"size":4294967296})"),
         "invalid value: integer `4294967296`, expected u32"},
        {"repair with only an action", read_outcome<DiagnosticRepairParams>(R"({"action":"fix_component"})"), ""},
        {"repair with null target", read_outcome<DiagnosticRepairParams>(R"({"action":"a","target":null})"),
         "invalid type: null, expected a string"},
        {"export without path", read_outcome<LogExportParams>("{}"), "missing field `targetPath`"},
        {"dispatch with null file name", read_outcome<RemoteDispatchParams>(R"({"toDevice":"d","url":"u","fileName":null})"), ""},
        {"dispatch without url", read_outcome<RemoteDispatchParams>(R"({"toDevice":"d"})"), "missing field `url`"},
        {"command as single-key map", read_outcome<RemoteCommandParams>(R"({"taskId":"t","action":{"cancel":null}})"), ""},
        {"command with capital", read_outcome<RemoteCommandParams>(R"({"taskId":"t","action":"Cancel"})"),
         "unknown variant `Cancel`, expected one of `pause`, `resume`, `cancel`, `delete`"},
        {"command map with a value", read_outcome<RemoteCommandParams>(R"({"taskId":"t","action":{"cancel":true}})"),
         "invalid type: boolean `true`, expected unit variant"},
        {"command map of two", read_outcome<RemoteCommandParams>(R"({"taskId":"t","action":{"pause":null,"resume":null}})"),
         "invalid value: map, expected map with a single key"},
        {"command positional", read_outcome<RemoteCommandParams>(R"(["t","pause"])"), ""},
        {"local-only keys with a number", read_outcome<SyncLocalOnlyParams>(R"({"keys":["a",1],"localOnly":true})"),
         "invalid type: integer `1`, expected a string"},
        {"endpoint without params", read_outcome<CloudEndpointSetParams>(kNoParams), ""},
        {"favorite", read_outcome<PluginFavoriteSetRequest>(R"({"pluginId":"p","favorited":true})"), ""},
        {"patch port 65535", read_outcome<GatewayPatchParams>(R"({"port":65535})"), ""},
        {"patch port 65536", read_outcome<GatewayPatchParams>(R"({"port":65536})"),
         "invalid value: integer `65536`, expected u16"},
        {"patch port -1", read_outcome<GatewayPatchParams>(R"({"port":-1})"), "invalid value: integer `-1`, expected u16"},
        {"patch null lan", read_outcome<GatewayPatchParams>(R"({"lanEnabled":null})"), ""},
        {"patch without params", read_outcome<GatewayPatchParams>(kNoParams), ""},
        {"patch eight nulls", read_outcome<GatewayPatchParams>("[null,null,null,null,null,null,null,null]"), ""},
        {"patch seven nulls", read_outcome<GatewayPatchParams>("[null,null,null,null,null,null,null]"),
         "invalid length 7, expected struct GatewayPatchParams with 9 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.outcome.error, c.error);
        // The first character of the expected error tells whether a refusal is expected: an empty
        // text starts with its terminator, and then no message may have been logged.
        EXPECT_EQ(c.outcome.log_message, *c.error == '\0' ? "" : "rejected RPC params");
    }
}

// The tables show only that a text was accepted; here the records themselves are compared, to see
// what members that were absent or null turned into.
TEST(GatewayParams, NotGivenAndDefaultValues) {
    PlatformOpenPathParams open;
    // The unknown member holds an object, so the reader has to pass over a nested value as well as
    // a plain one.
    read_outcome<PlatformOpenPathParams>(R"({"path":"/tmp","extra":{}})", &open);
    EXPECT_EQ(open, (PlatformOpenPathParams{"/tmp", false}));

    RemoteCommandParams command;
    // Two elements fill the task and the action. The members after them are not given and must
    // come out as unset or false.
    read_outcome<RemoteCommandParams>(R"(["t","delete"])", &command);
    EXPECT_EQ(command.action, RemoteCommandAction::delete_);
    EXPECT_FALSE(command.command_id.has_value());
    EXPECT_FALSE(command.delete_files);

    RemoteDispatchParams dispatch;
    read_outcome<RemoteDispatchParams>(R"({"toDevice":"d","url":"u","fileName":null})", &dispatch);
    // A null file name and a missing save directory end in the same state, neither of them set.
    EXPECT_FALSE(dispatch.file_name || dispatch.save_dir);

    PlatformFileIconParams icon;
    read_outcome<PlatformFileIconParams>(R"({"extension":"pdf","size":32})", &icon);
    EXPECT_EQ(icon, (PlatformFileIconParams{"pdf", std::nullopt, 32}));

    DiagnosticRepairParams repair;
    read_outcome<DiagnosticRepairParams>(R"({"action":"a"})", &repair);
    // The target is a wrapper around an optional text, so the check goes through its value.
    // Explicit null is refused for it in the table above, which leaves absence as the way to get
    // no target.
    EXPECT_FALSE(repair.target.value.has_value());
    read_outcome<DiagnosticRepairParams>(R"({"action":"a","target":""})", &repair);
    // An empty text was given and must stay distinct from no target at all.
    EXPECT_EQ(repair.target.value, std::optional<std::string>(""));

    GatewayPatchParams patch;
    read_outcome<GatewayPatchParams>(R"({"lanEnabled":null,"port":8080})", &patch);
    // Comparing the whole record shows that the null lanEnabled counts as not given: only the port
    // differs from a default patch.
    EXPECT_EQ(patch, (GatewayPatchParams{.port = 8080}));
    // Reuses the record that still holds port 8080, so equality with a default patch proves that
    // the read without params replaced it.
    read_outcome<GatewayPatchParams>(nullptr, &patch);
    EXPECT_EQ(patch, GatewayPatchParams{});

    // Starts with a text that is not the default; otherwise the check below would also pass if
    // nothing had been written.
    CloudEndpointSetParams endpoint{"x"};
    read_outcome<CloudEndpointSetParams>(nullptr, &endpoint);
    EXPECT_EQ(endpoint.base_url, "");
}

// Several capture records log a message of their own instead of the shared one, so the expected
// message is a column here. An error inside a nested request or context refuses the whole record
// and keeps its own wording: a request with only a file name gives the missing url. The torrent
// record still uses the shared message.
TEST(GatewayParams, CaptureRecordsLogTheirOwnMessages) {
    const struct {
        const char* name;
        Outcome outcome;
        const char* error;
        const char* log_message;
    } cases[] = {
        {"resolve without request", read_outcome<CaptureResolveParams>(R"({"transactionId":"x","accepted":true})"), "", ""},
        {"resolve with null request",
         read_outcome<CaptureResolveParams>(R"({"transactionId":"x","accepted":false,"request":null})"), "", ""},
        {"resolve with a bad request",
         read_outcome<CaptureResolveParams>(R"({"transactionId":"x","accepted":true,"request":{"fileName":"f"}})"),
         "missing field `url`", "rejected capture resolve params"},
        {"preview without request", read_outcome<CapturePreviewParams>(R"({"transactionId":"x"})"),
         "missing field `request`", "rejected capture preview params"},
        {"preview", read_outcome<CapturePreviewParams>(R"({"transactionId":"x","request":{"url":"https://h/f"}})"), "", ""},
        {"group with a bad context",
         read_outcome<CaptureCreateGroupParams>(R"({"transactionId":"x","request":{},"context":{"url":1}})"),
         "invalid type: integer `1`, expected a string", "rejected capture group params"},
        {"group", read_outcome<CaptureCreateGroupParams>(R"({"transactionId":"x","request":{},"context":{"url":"u"}})"), "",
         ""},
        {"torrent without path", read_outcome<CaptureSubmitTorrentFileParams>(R"({"silent":true})"), "missing field `path`",
         "rejected RPC params"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.outcome.error, c.error);
        EXPECT_EQ(c.outcome.log_message, c.log_message);
    }

    CaptureResolveParams resolve;
    read_outcome<CaptureResolveParams>(R"({"transactionId":"x","accepted":true,"request":{"url":"u","saveDir":"/d"}})",
                                       &resolve);
    // Stops the test here if the request is missing, since the next line dereferences it.
    ASSERT_TRUE(resolve.request.has_value());
    EXPECT_EQ(resolve.request->save_dir, "/d");
    CaptureSubmitTorrentFileParams torrent;
    read_outcome<CaptureSubmitTorrentFileParams>(R"({"path":"/t.torrent"})", &torrent);
    EXPECT_EQ(torrent, CaptureSubmitTorrentFileParams{"/t.torrent"});
}

// When a name is repeated in an object, the last value counts. This test calls the reader
// directly, because one log capture has to span several reads.
TEST(GatewayParams, RepeatedMemberIsReadWithItsLastValue) {
    log::ScopedCapture capture;
    // Takes the params out of a complete request text, so the rule is checked on the path of a
    // real call too. The first value is a text that would be refused, so success shows that only
    // the second one, 60, was used.
    auto read = read_params<PowerArmParams>(RpcRequest::from_text(
        R"({"jsonrpc":"2.0","id":1,"method":"agent.power.arm","params":{"delaySecs":"x","delaySecs":60}})")->params);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->delay_secs, 60u);
    // A repeat whose last value is of the wrong type is refused by that value.
    auto last_wrong = read_params<PowerArmParams>(*json_text::parse_value(R"({"delaySecs":60,"delaySecs":"x"})"));
    ASSERT_FALSE(last_wrong.ok());
    // Counted after two reads: exactly one line shows that the accepted read logged nothing and
    // the refused one logged once.
    ASSERT_EQ(capture.count("rejected RPC params"), 1u);
    EXPECT_EQ(capture.records()[0].field("error"), R"(invalid type: string "x", expected u64)");
    // Nested records take the last value too, and lose what only the earlier value held.
    auto nested = read_params<CaptureResolveParams>(*json_text::parse_value(
        R"({"transactionId":"a","accepted":true,"request":{"url":"u","saveDir":"/1"},"request":{"url":"v"},"transactionId":"b"})"));
    ASSERT_TRUE(nested.ok());
    // The repeats of the outer member and of the request are interleaved in the text, and each
    // name settles on its own last value.
    EXPECT_EQ(nested->transaction_id, "b");
    ASSERT_TRUE(nested->request.has_value());
    EXPECT_EQ(nested->request->url, "v");
    // The save directory "/1" stood only in the first request. The second replaces that request
    // instead of being merged into it, so the member falls back to its default.
    EXPECT_EQ(nested->request->save_dir, "");
    // Passes an empty optional directly, the same input the helper builds from a null pointer.
    auto absent = read_params<CloudEndpointSetParams>(std::optional<json::value>());
    ASSERT_TRUE(absent.ok());
}

// Reads the action outside a params record, from a bare value. An integer is neither a name nor a
// map and is refused.
TEST(RemoteCommandAction, ReadsItsOwnValue) {
    EXPECT_EQ(*remote_command_action_from_value(json::string("resume")), RemoteCommandAction::resume);
    // The enumerator carries an underscore because delete is a C++ keyword; the wire name must not
    // show it.
    EXPECT_EQ(wire_name(RemoteCommandAction::delete_), "delete");
    EXPECT_FALSE(remote_command_action_from_value(json::value(1)).ok());
}

// Addresses may be left out when a channel is created but not be null, whereas a null enabled in
// an update reads as not given. If several members are missing, the first in the record's order is
// reported: an empty verify object names address, not code.
TEST(CloudNotifyParams, ReadingTable) {
    const struct {
        const char* name;
        Outcome outcome;
        const char* error;
    } cases[] = {
        {"create without addresses", read_outcome<CloudNotifyChannelCreateParams>(R"({"kind":"email","name":"n","events":["done"]})"), ""},
        {"create with null addresses",
         read_outcome<CloudNotifyChannelCreateParams>(R"({"kind":"email","name":"n","events":[],"addresses":null})"),
         "invalid type: null, expected a sequence"},
        {"create with a number event",
         read_outcome<CloudNotifyChannelCreateParams>(R"({"kind":"email","name":"n","events":[1]})"),
         "invalid type: integer `1`, expected a string"},
        {"update with only an id", read_outcome<CloudNotifyChannelUpdateParams>(R"({"id":"c"})"), ""},
        {"update with null enabled", read_outcome<CloudNotifyChannelUpdateParams>(R"({"id":"c","enabled":null})"), ""},
        {"deliveries without params", read_outcome<CloudNotifyDeliveriesParams>(nullptr), ""},
        {"deliveries limit beyond u32", read_outcome<CloudNotifyDeliveriesParams>(R"({"limit":4294967296})"),
         "invalid value: integer `4294967296`, expected u32"},
        {"verify without code", read_outcome<CloudNotifyEmailVerifyParams>(R"({"address":"a@b"})"), "missing field `code`"},
        {"verify without both", read_outcome<CloudNotifyEmailVerifyParams>("{}"), "missing field `address`"},
        {"reporting", read_outcome<CloudNotifyReportingParams>(R"({"enabled":true})"), ""},
        {"privacy missing one", read_outcome<CloudNotifyPrivacyParams>(R"({"includeUrl":true})"),
         "missing field `includeSaveDir`"},
        {"channel id", read_outcome<CloudNotifyChannelIdParams>(R"({"id":"c"})"), ""},
        {"email code", read_outcome<CloudNotifyEmailCodeParams>(R"({"address":1})"), "invalid type: integer `1`, expected a string"},
        {"telegram status", read_outcome<CloudNotifyTelegramBindStatusParams>(R"({"code":"x"})"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.outcome.error, c.error);
        EXPECT_EQ(c.outcome.log_message, *c.error == '\0' ? "" : "rejected RPC params");
    }

    CloudNotifyChannelUpdateParams update;
    read_outcome<CloudNotifyChannelUpdateParams>(R"({"id":"c","enabled":null})", &update);
    // Equal to a record built from the id alone, so the null left no trace in the update.
    EXPECT_EQ(update, CloudNotifyChannelUpdateParams{"c"});
    CloudNotifyChannelCreateParams create;
    read_outcome<CloudNotifyChannelCreateParams>(R"({"kind":"k","name":"n","events":["a","b"]})", &create);
    // Events keep their order, and addresses that were not given become an empty list.
    EXPECT_EQ(create, (CloudNotifyChannelCreateParams{"k", "n", {"a", "b"}, {}}));
}

// Link records are refused without a log line, so the expected error is either empty or the
// helper's marker, and the reason cannot be checked here. The helper still compares the returned
// error with the fixed one. Discovery needs params: unlike a patch, it is refused when none are
// given.
TEST(LinkParams, RefusalsLogNothing) {
    const struct {
        const char* name;
        Outcome outcome;
        const char* error;
    } cases[] = {
        {"pair begin", read_outcome<LinkPairBeginParams>(R"({"address":"10.0.0.2:1","code":"123456"})"), ""},
        {"pair begin null control", read_outcome<LinkPairBeginParams>(R"({"address":"a","code":"c","requestControl":null})"),
         "(not logged)"},
        {"rename with only a fingerprint", read_outcome<LinkRenameParams>(R"({"fingerprint":"f"})"), ""},
        {"dispatch without url", read_outcome<LinkDispatchParams>(R"({"fingerprint":"f"})"), "(not logged)"},
        {"discovery", read_outcome<LinkDiscoveryParams>(nullptr), "(not logged)"},
        {"probe", read_outcome<LinkAddressParams>(R"({"address":"a"})"), ""},
        {"finish", read_outcome<LinkPairFinishParams>(R"(["t",true])"), ""},
        {"approve", read_outcome<LinkApproveParams>(R"({"sessionId":"s"})"), "(not logged)"},
        {"device", read_outcome<LinkDeviceParams>(R"({"fingerprint":"f"})"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.outcome.error, c.error);
    }
    LinkPairBeginParams begin;
    read_outcome<LinkPairBeginParams>(R"({"address":"a","code":"c"})", &begin);
    // Leaving the member out means no control is requested; the table shows that null is no
    // substitute for leaving it out.
    EXPECT_FALSE(begin.request_control);
    LinkRenameParams rename;
    read_outcome<LinkRenameParams>(R"({"fingerprint":"f"})", &rename);
    // The name stays unset rather than becoming empty, so a rename without a name can be told from
    // one to an empty text.
    EXPECT_FALSE(rename.name.has_value());
}

}  // namespace
}  // namespace quorvale::protocol
