/*
 * Pins the JSON form of agent events and the rules for reading them back. golden_rows() pairs
 * events built by the AgentEvent factories with the exact payload text, and event_text() wraps
 * that payload in the `type` and `data` envelope. The golden test writes each event two ways, then
 * reads the text through from_json, from_value and from_content and compares the result with the
 * original. The other tests cover what the golden texts cannot show: variants that share a payload
 * type, malformed or reordered envelopes, and the readers that take a variant index directly.
 * Those indexes follow the order of AgentEvent::kTags.
 */
#include "protocol/agent_event.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::both;
using record_test::error_of;
using record_test::expect_reads;
using record_test::written;
using record_test::written_via_value;

// Leaves the remaining members at their defaults, so texts built from it also show how unset
// members are written. Any change here has to be matched in kDeviceText.
CloudDevice sample_device() {
    CloudDevice device;
    device.id = "d1";
    device.device_id = "dev-1";
    device.name = "Mac";
    device.platform = "macos";
    device.is_current = true;
    device.path_style = PathStyle::posix;
    return device;
}

// The exact text of sample_device(), shared by the session row and the cloud devices row. Unset
// optionals such as `lastIp` appear as null and unset strings as "", so no member is left out.
constexpr const char* kDeviceText =
    R"({"id":"d1","deviceId":"dev-1","name":"Mac","platform":"macos","createdAt":"","lastSeenAt":"","lastIp":null,)"
    R"("appVersion":null,"isOnline":false,"isCurrent":true,"defaultSaveDir":null,"pathStyle":"posix"})";

AgentSessionDto sample_session() {
    AgentSessionDto session;
    session.user.id = "u1";
    session.user.email = "a@b";
    session.device = sample_device();
    return session;
}

// Holds the payload without its envelope, so that the test can place the same text before or after
// the tag.
struct GoldenRow {
    AgentEvent event;
    std::string data;  // the compact text under "data"
};

// Needs at least one row for each tag, or the coverage check at the end of the golden test fails.
// The rows follow the order of the variant indexes, which makes a gap easy to spot, but the test
// itself does not depend on that order.
std::vector<GoldenRow> golden_rows() {
    std::vector<GoldenRow> rows;
    rows.push_back({AgentEvent::daemon(DaemonEvent{DaemonEvent::TaskDeleted{"t1"}}),
                    R"({"type":"taskDeleted","data":{"taskId":"t1"}})"});
    // The expected text comes from the snapshot's own writer, so this row checks the envelope and
    // the round trip, not the snapshot's member names.
    rows.push_back({AgentEvent::daemon_snapshot_replaced(DaemonSnapshot{}), written(DaemonSnapshot{})});
    rows.push_back({AgentEvent::daemon_connection_changed(true), "true"});
    // An absent session is written as a null payload, and `data` stays in the envelope. The next
    // row covers the same variant with a session present.
    rows.push_back({AgentEvent::session_changed(std::nullopt), "null"});
    rows.push_back({AgentEvent::session_changed(sample_session()),
                    R"({"user":{"id":"u1","email":"a@b","nickname":"","status":"active","createdAt":"",)"
                    R"("lastLoginAt":null,"originId":null,"originIdChanged":false,"membershipOrdinal":null,)"
                    R"("hasPassword":null},"device":)" +
                        std::string(kDeviceText) + "}"});
    SyncStatusDto sync;
    sync.enabled = true;
    sync.revision = 7;
    sync.dirty_keys = {"a"};
    sync.last_error = "offline";
    sync.last_error_reason = ErrorReason::cloud_unreachable;
    sync.halted = true;
    rows.push_back({AgentEvent::sync_changed(sync),
                    R"({"enabled":true,"revision":7,"dirtyKeys":["a"],"lastError":"offline",)"
                    R"("lastErrorReason":"cloudUnreachable","connected":false,"halted":true,"lastSyncedAtUnixMs":null,)"
                    R"("localOnlyKeys":[]})"});
    // The two empty members are left out of the text here, whereas the sync row above writes its
    // unset `lastSyncedAtUnixMs` as null. Which form applies is decided for each member, so a new
    // optional member needs its own expectation.
    rows.push_back({AgentEvent::cloud_connection_changed({CloudConnectionState::connecting, {}, {}}),
                    R"({"state":"connecting"})"});
    // Inserted as b, then a, but expected as a, then b: the text follows key order, not insertion
    // order.
    AgentPreferencesDto preferences;
    preferences.revision = 2;
    preferences.values.emplace("b", json::value("x"));
    preferences.values.emplace("a", json::value(true));
    rows.push_back({AgentEvent::preferences_changed(preferences), R"({"revision":2,"values":{"a":true,"b":"x"}})"});
    // The port 17800 and the true `portEditable` are not set here, so this row also pins the
    // defaults of GatewayStatusDto.
    rows.push_back({AgentEvent::gateway_changed(GatewayStatusDto{}),
                    R"({"takeoverEnabled":false,"jsonrpcEnabled":false,"apiEnabled":false,"mcpEnabled":false,)"
                    R"("corsEnabled":false,"userTokenConfigured":false,"port":17800,"portEditable":true,)"
                    R"("lanEnabled":false,"lanActive":false})"});
    rows.push_back({AgentEvent::cloud_devices_changed({sample_device()}), "[" + std::string(kDeviceText) + "]"});
    // Path style and control grant are left unset and must not appear in the text, while the unset
    // `revoked` is still written as false.
    LinkDeviceInfo linked;
    linked.fingerprint = "f1";
    linked.name = "Box";
    linked.online = true;
    linked.paired_at = 10;
    linked.last_seen_at = 10;
    rows.push_back({AgentEvent::linked_devices_changed({linked}),
                    R"([{"fingerprint":"f1","name":"Box","online":true,"pairedAt":10,"lastSeenAt":10,"revoked":false}])"});
    // Initialized by position, so reordering the members of the struct changes what these values
    // mean. The missing platform is written as null.
    LinkPairingRequestDto request{"s1", "P", "f2", std::nullopt, "12 34", 1700000000000, 5000, false};
    rows.push_back({AgentEvent::link_pairing_requests_changed({request}),
                    R"([{"sessionId":"s1","peerName":"P","peerFingerprint":"f2","peerPlatform":null,"sas":"12 34",)"
                    R"("expiresAtUnixMs":1700000000000,"ttlMs":5000,"requestsControl":false}])"});
    // None of the three nullopt members reaches the text, unlike the null `peerPlatform` of the
    // pairing request above.
    LinkDiscoveredPeer peer{std::nullopt, "NAS", std::nullopt, "192.168.1.5", 17800, std::nullopt, "mdns"};
    rows.push_back({AgentEvent::link_discovered_changed({peer}),
                    R"([{"name":"NAS","host":"192.168.1.5","port":17800,"source":"mdns"}])"});
    RemoteTaskDto remote;
    remote.id = "r1";
    remote.status = RemoteTaskStatus::downloading;
    remote.progress = 0.5;
    rows.push_back({AgentEvent::remote_tasks_changed({remote}),
                    R"([{"id":"r1","fromDevice":"","toDevice":"","url":"","saveDir":null,"fileName":"",)"
                    R"("status":"downloading","totalBytes":null,"downloadedBytes":0,"speed":0,"progress":0.5,)"
                    R"("error":null,"createdAt":"","updatedAt":""}])"});
    // `hasCookies` stays false although the header names list Cookie: the writer reports the two
    // members as they are set and does not derive one from the other.
    PendingCaptureDto capture;
    capture.transaction_id = "tx1";
    capture.url = "https://e.x/f";
    capture.created_at_unix_ms = 5;
    capture.header_names = {"Cookie"};
    rows.push_back({AgentEvent::pending_captures_changed({capture}),
                    R"([{"transactionId":"tx1","url":"https://e.x/f","fileName":"","createdAtUnixMs":5,"fileSize":0,)"
                    R"("referrer":"","saveDir":"","hasCookies":false,"headerNames":["Cookie"]}])"});
    ShellStatusDto shell;
    shell.tray_available = true;
    shell.resident = true;
    shell.global_shortcuts.backend = GlobalShortcutBackend::mac_os;
    rows.push_back({AgentEvent::shell_changed(shell),
                    R"({"trayAvailable":true,"trayUnavailableReason":null,"resident":true,)"
                    R"("globalShortcuts":{"backend":"macOs","entries":[]}})"});
    rows.push_back({AgentEvent::power_changed(PowerStatusDto{}), R"({"armedDelaySecs":null,"countdownRemainingSecs":null})"});
    UpdateStatusDto update;
    update.current_version = "1.2.0";
    rows.push_back({AgentEvent::update_changed(update),
                    R"({"phase":"idle","currentVersion":"1.2.0","channel":"","latestVersion":"","hasUpdate":false,)"
                    R"("installKind":"unknown","manualReason":null,"assetName":"","assetSize":0,"downloadedBytes":0,)"
                    R"("installPending":false,"downloadUrl":"","releasePageUrl":"","notes":[],"failure":null,)"
                    R"("errorDetail":"","checkedAtMs":0})"});
    CloudNotifyStateDto notify;
    notify.reporting = true;
    rows.push_back({AgentEvent::cloud_notify_changed(notify),
                    R"({"reporting":true,"includeUrl":false,"includeSaveDir":false,"catalog":null,"overview":null,)"
                    R"("loading":false,"lastErrorReason":null,"updatedAtUnixMs":null,"recentDeliveries":[],)"
                    R"("recentNextCursor":null})"});
    // This row and the next carry the same payload type, a list of strings, so the tag alone tells
    // them apart. The second one also pins that an empty list is written as [] and not as null.
    rows.push_back({AgentEvent::capture_tasks_started({"t1", "t2"}), R"(["t1","t2"])"});
    rows.push_back({AgentEvent::capture_tasks_resumed({}), "[]"});
    rows.push_back({AgentEvent::session_revoked(ErrorReason::unknown), R"("unknown")"});
    return rows;
}

// Inserts both parts as they are. The tag must need no JSON escaping and the data must already be
// valid JSON.
std::string event_text(std::string_view tag, std::string_view data) {
    return R"({"type":")" + std::string(tag) + R"(","data":)" + std::string(data) + "}";
}

TEST(AgentEvent, GoldenCompactTextOfEveryVariant) {
    const auto rows = golden_rows();
    // One flag per tag, indexed by the numeric value of the event's kind. This works because the
    // kinds count up from 0 in the order of kTags; a kind beyond the table would write outside the
    // vector.
    std::vector<bool> covered(std::size(AgentEvent::kTags), false);
    for (const auto& row : rows) {
        const std::string tag(row.event.tag());
        SCOPED_TRACE(tag);
        covered[static_cast<std::size_t>(row.event.kind())] = true;
        const std::string text = event_text(tag, row.data);
        EXPECT_EQ(written(row.event), text);
        EXPECT_EQ(written_via_value(row.event), text);

        // Every reading path gives the event back, the payload before its tag included.
        auto from_text = AgentEvent::from_json(text);
        // The assertion has to come before the dereference, since a failed read holds no event to
        // compare.
        ASSERT_TRUE(from_text.ok()) << from_text.error().display();
        EXPECT_EQ(*from_text, row.event);
        // With the payload first, a reader meets `data` before it knows which type to read it as,
        // so it has to hold the payload until the tag arrives.
        const std::string data_first = R"({"data":)" + row.data + R"(,"type":")" + tag + R"("})";
        for (const std::string& form : {text, data_first}) {
            auto by_value = AgentEvent::from_value(*json_text::parse_value(form));
            auto by_content = AgentEvent::from_content(*Content::parse(form));
            ASSERT_TRUE(by_value.ok()) << by_value.error().display();
            ASSERT_TRUE(by_content.ok()) << by_content.error().display();
            EXPECT_EQ(*by_value, row.event);
            EXPECT_EQ(*by_content, row.event);
        }
    }
    // Names the tag that has no row, so adding a variant without a golden text fails here.
    for (std::size_t i = 0; i < covered.size(); ++i) EXPECT_TRUE(covered[i]) << AgentEvent::kTags[i];
}

// Both variants hold the same list of strings, so equality must take the kind into account as well
// as the payload. get_if likewise has to return null for the sibling variant even though the
// stored type would fit.
TEST(AgentEvent, FactoriesPickTheirVariant) {
    const auto started = AgentEvent::capture_tasks_started({"t"});
    const auto resumed = AgentEvent::capture_tasks_resumed({"t"});
    EXPECT_EQ(started.kind(), AgentEventKind::capture_tasks_started);
    EXPECT_EQ(resumed.kind(), AgentEventKind::capture_tasks_resumed);
    EXPECT_NE(started, resumed);
    EXPECT_EQ(started.get_if<AgentEventKind::capture_tasks_resumed>(), nullptr);
    ASSERT_NE(resumed.get_if<AgentEventKind::capture_tasks_resumed>(), nullptr);
    EXPECT_EQ(*resumed.get_if<AgentEventKind::capture_tasks_resumed>(), std::vector<std::string>{"t"});
}

// Builds the list that the unknown variant error prints, each tag in backticks and separated by
// commas. Taking it from kTags keeps the expected messages right when a tag is added.
std::string all_tags() {
    std::string text;
    for (std::size_t i = 0; i < std::size(AgentEvent::kTags); ++i) {
        if (i != 0) text += ", ";
        text += "`" + std::string(AgentEvent::kTags[i]) + "`";
    }
    return text;
}

TEST(AgentEvent, ReadingRules) {
    const std::string unknown_capital = "unknown variant `GatewayChanged`, expected one of " + all_tags();
    // Carries six of the ten gateway members; those from `port` to `lanActive` are left to their
    // defaults.
    const std::string gateway = R"({"takeoverEnabled":true,"jsonrpcEnabled":false,"apiEnabled":false,)"
                                R"("mcpEnabled":false,"corsEnabled":false,"userTokenConfigured":false})";
    // Rows made with both() state one outcome for the two reading paths, while braced rows spell
    // out the two outcomes separately. They differ for a repeated `type`, which only one path
    // reports, and for a numeric tag, which only one path refuses. Where `data` comes first, the
    // expected error is still that of the tag or of the payload type it selects: -5 is refused as
    // a u64 because powerChanged was found after it.
    expect_reads<AgentEvent>({
        both("tag as a one-member object", R"({"type":{"gatewayChanged":null},"data":)" + gateway + "}", ""),
        {"tag object holding a value", R"({"type":{"gatewayChanged":1},"data":)" + gateway + "}",
         "invalid type: integer `1`, expected unit variant", "invalid type: integer `1`, expected unit variant"},
        both("tag object of two members", R"({"type":{"gatewayChanged":null,"shellChanged":null},"data":true})",
             "invalid value: map, expected map with a single key"),
        both("tag with a capital letter", R"({"type":"GatewayChanged","data":)" + gateway + "}", unknown_capital),
        both("unknown tag after its data", R"({"data":1,"type":"GatewayChanged"})", unknown_capital),
        both("no data", R"({"type":"daemonConnectionChanged"})", "missing field `data`"),
        both("no type", R"({"data":true})", "missing field `type`"),
        {"two types", R"({"type":"powerChanged","type":"powerChanged","data":{}})", "", "duplicate field `type`"},
        both("data of the wrong kind", R"({"type":"daemonConnectionChanged","data":null})",
             "invalid type: null, expected a boolean"),
        both("a payload that does not read", R"({"data":{"armedDelaySecs":-5},"type":"powerChanged"})",
             "invalid value: integer `-5`, expected u64"),
        both("list payload given null", R"({"type":"captureTasksStarted","data":null})",
             "invalid type: null, expected a sequence"),
        both("session revoked by an unknown reason", R"({"type":"sessionRevoked","data":"somethingNew"})", ""),
        both("members beside them", R"({"v":1,"type":"daemonConnectionChanged","data":false,"w":[]})", ""),
        both("array form", R"(["daemonConnectionChanged",true])", ""),
        both("array of one element", R"(["daemonConnectionChanged"])",
             "invalid length 1, expected adjacently tagged enum AgentEvent"),
        {"numeric tag", R"({"type":2,"data":true})", "invalid type: integer `2`, expected variant identifier", ""},
        both("not an object", R"("daemonConnectionChanged")",
             R"(invalid type: string "daemonConnectionChanged", expected adjacently tagged enum AgentEvent)"),
    });
    // An unknown reason is folded into `unknown` while reading, so the original text
    // "somethingNew" is lost when the event is written again.
    auto revoked = AgentEvent::from_json(R"({"type":"sessionRevoked","data":"somethingNew"})");
    ASSERT_TRUE(revoked.ok());
    EXPECT_EQ(written(*revoked), R"({"type":"sessionRevoked","data":"unknown"})");
}

// Calls the steps of envelope reading one by one. The literal indexes are positions in kTags, so
// inserting a tag anywhere but at the end shifts them and these numbers must follow.
TEST(AgentEvent, TagReaders) {
    EXPECT_EQ(*AgentEvent::variant_from_str("gatewayChanged"), static_cast<std::size_t>(AgentEventKind::gateway_changed));
    EXPECT_EQ(*AgentEvent::variant_from_str("sessionRevoked"), 20u);
    EXPECT_EQ(error_of(AgentEvent::variant_from_str("GatewayChanged")),
              "unknown variant `GatewayChanged`, expected one of " + all_tags());
    // A tag may also be an object with the tag as its single key, but only with null as the value.
    // Here gatewayChanged gives index 7, and the value 1 is refused.
    EXPECT_EQ(*AgentEvent::variant_from_content_key(*json_text::parse_value(R"({"gatewayChanged":null})")), 7u);
    EXPECT_EQ(error_of(AgentEvent::variant_from_content_key(*json_text::parse_value(R"({"gatewayChanged":1})"))),
              "invalid type: integer `1`, expected unit variant");
    EXPECT_EQ(*AgentEvent::tag_from_content(*Content::parse(R"("shellChanged")")), 14u);

    // Reads a bare payload for a variant already known by index. Index 15 selects powerChanged,
    // and the countdown missing from the text becomes nullopt.
    auto payload = AgentEvent::payload_from_value(15, *json_text::parse_value(R"({"armedDelaySecs":300})"));
    ASSERT_TRUE(payload.ok()) << payload.error().display();
    EXPECT_EQ(*payload, AgentEvent::power_changed(PowerStatusDto{300, std::nullopt}));
    auto from_content = AgentEvent::payload_from_content(18, *Content::parse(R"(["a"])"));
    ASSERT_TRUE(from_content.ok()) << from_content.error().display();
    EXPECT_EQ(*from_content, AgentEvent::capture_tasks_started({"a"}));
    // With 21 variants the last valid index is 20, so 21 is the first one that must be refused
    // rather than used for a lookup.
    EXPECT_EQ(error_of(AgentEvent::payload_from_value(21, json::value(nullptr))),
              "invalid value: integer `21`, expected variant index 0 <= i < 21");
}

}  // namespace
}  // namespace quorvale::protocol
