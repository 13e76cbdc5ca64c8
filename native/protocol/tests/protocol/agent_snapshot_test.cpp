/*
 * Pins the JSON form of the whole agent snapshot and how tolerant its readers are. fixture() and
 * kFixtureText describe the same record, once as a value and once as text, and the first test
 * converts between them in both directions. Small builders, required_members(), object_with() and
 * array_of(), assemble minimal object and positional forms, which the next two tests use to check
 * defaults and error messages. The last test puts the record inside a Snapshot envelope, where the
 * role decides how the body is read.
 */
#include "protocol/agent_snapshot.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/snapshot.hpp"
#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::both;
using record_test::error_of;
using record_test::expect_reads;
using record_test::written;
using record_test::written_via_value;

// The members that a snapshot object must hold, each as short as it may be.
const std::string kDaemon = written(DaemonSnapshot{});
// Three of the nine sync members are enough to read; the others, such as `lastError` and
// `connected`, take their defaults.
const std::string kSync = R"({"enabled":false,"revision":0,"dirtyKeys":[]})";
const std::string kPreferences = R"({"revision":0,"values":{}})";
const std::string kGateway = R"({"takeoverEnabled":false,"jsonrpcEnabled":false,"apiEnabled":false,)"
                             R"("mcpEnabled":false,"corsEnabled":false,"userTokenConfigured":false})";

// Returns the eight required members without braces, so that callers can add more or cut one out.
// The parameter replaces the pending captures list, which lets a test plant a faulty entry inside
// otherwise valid members.
std::string required_members(std::string_view pending_captures = "[]") {
    return R"("daemon":)" + kDaemon + R"(,"sync":)" + kSync + R"(,"preferences":)" + kPreferences +
           R"(,"gateway":)" + kGateway + R"(,"cloudDevices":[],"linkedDevices":[],"remoteTasks":[],"pendingCaptures":)" +
           std::string(pending_captures);
}

// The extra text must not start with a comma, because one is added here. An empty extra adds none,
// since a trailing comma would make the JSON invalid.
std::string object_with(std::string_view extra) {
    std::string text = "{" + required_members();
    if (!extra.empty()) text += "," + std::string(extra);
    return text + "}";
}

// The first n members in the positional form.
std::string array_of(std::size_t n) {
    // The order is that of the record's members, because the positional form has no names to go
    // by. The first eleven end with the pending captures, the last required member; the
    // seventeenth is the cloud notify state, and the eighteenth is one too many on purpose. n must
    // not exceed 18, since the loop does not check it against the array.
    const std::string elements[] = {kDaemon, "false", "null", kSync, R"({"state":"disconnected"})", kPreferences,
                                    kGateway, "[]",   "[]",   "[]",  "[]", "[]", "[]", "{\"trayAvailable\":false,\"resident\":false}",
                                    "{}",     R"({"phase":"idle","currentVersion":""})",
                                    R"({"reporting":false,"includeUrl":false,"includeSaveDir":false})", "[]"};
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) text += ",";
        text += elements[i];
    }
    return text + "]";
}

// A snapshot with something in every member, as a client receives it.
AgentSnapshot fixture() {
    // Several values sit on the edge of their range, among them the largest 64-bit revision, port
    // 65535 and negative times, so that a narrowing or a lost sign shows up in the text. Any
    // change here needs the same change in kFixtureText.
    AgentSnapshot snapshot;
    snapshot.daemon.task_total = 3;
    snapshot.daemon.queue_total = 0;
    snapshot.daemon.priority = {"t9"};
    snapshot.daemon.config.revision = 4;
    // Z comes before a in the expected text, which is byte order, not an alphabetical order that
    // ignores case.
    snapshot.daemon.config.values = {{"Z", "1"}, {"a", "2"}};
    snapshot.daemon_connected = true;
    AgentSessionDto session;
    session.user.id = "u1";
    session.user.email = "a@b";
    session.user.status = CloudUserStatus::disabled;
    session.user.origin_id = -7;
    session.device.id = "d1";
    session.device.device_id = "dev-1";
    snapshot.session = session;
    snapshot.sync.enabled = true;
    // The largest unsigned 64-bit number. It fits neither a signed 64-bit integer nor a double
    // without loss, so it shows that the value form keeps unsigned integers exact.
    snapshot.sync.revision = 18446744073709551615ull;
    snapshot.sync.local_only_keys = {"general.locale"};
    // Sets the error and its reason because a connection without them is written with `state`
    // alone; only a filled one shows the names of these members.
    snapshot.cloud_connection = {CloudConnectionState::reconnecting, "timed out", ErrorReason::cloud_unreachable};
    snapshot.preferences.revision = 1;
    snapshot.preferences.values.emplace("b", json::value("x"));
    snapshot.preferences.values.emplace("a", json::value(false));
    snapshot.gateway.port = 65535;
    snapshot.cloud_devices.push_back(session.device);
    LinkDeviceInfo linked;
    linked.fingerprint = "f1";
    linked.name = "Box";
    linked.paired_at = -1;
    // Path style and control grant are left out of the text when unset, so they are filled here to
    // bring them into the comparison.
    linked.path_style = PathStyle::windows;
    linked.grants_control = true;
    snapshot.linked_devices.push_back(linked);
    RemoteTaskDto remote;
    remote.id = "r1";
    remote.total_bytes = 100;
    // Written as 1.0, not 1: a floating-point member keeps its fraction even for a whole number,
    // while the unset `speed` of the same task is written as a plain 0.
    remote.progress = 1;
    snapshot.remote_tasks.push_back(remote);
    PendingCaptureDto capture;
    capture.transaction_id = "tx";
    capture.url = "u";
    snapshot.pending_captures.push_back(capture);
    // This entry and the next are initialized by position, so they depend on the member order of
    // their structs.
    snapshot.link_pairing_requests.push_back({"s1", "P", "f2", "macos", "1 2", 9, 18446744073709551615ull, true});
    snapshot.link_discovered.push_back({"f3", "NAS", std::nullopt, "h", 1, "2.0", "manual"});
    snapshot.shell.tray_available = true;
    snapshot.shell.global_shortcuts.entries.push_back({"show", "Cmd+K", GlobalShortcutState::in_use, std::nullopt});
    // Zero is a present value and must be written as 0. The armed delay beside it stays unset and
    // becomes null, which keeps the two cases apart.
    snapshot.power.countdown_remaining_secs = 0;
    snapshot.update.phase = UpdatePhase::failed;
    snapshot.update.failure = UpdateFailureKind::verify;
    snapshot.update.notes.push_back({"1.0", "", "fixes"});
    // An optional list: once set it is written as an array, whereas the `overview` left unset here
    // appears as null.
    snapshot.cloud_notify.catalog = std::vector<CloudNotifyKindDto>{{"email", true}};
    snapshot.cloud_notify.updated_at_unix_ms = -5;
    return snapshot;
}

// Compared character by character, so member order, the absence of spaces and the number format
// all count. The adjacent literals join into one string, and each piece has to carry its own
// commas.
constexpr const char* kFixtureText =
    R"({"daemon":{"taskRuntime":{},"tasks":[],"taskTotal":3,"queueTotal":0,"queues":[],"queuePositions":[],)"
    R"("groups":[],"config":{"revision":4,"values":{"Z":"1","a":"2"}},"rssSources":[],"rssItemRevisions":{},)"
    R"("plugins":[],"components":[],"webhookDeliveries":[],"priority":["t9"],"runtimeStats":{"activeTasks":0,)"
    R"("pendingTasks":0,"totalDownloadBps":0,"totalUploadBps":0,"diskFreeBytes":null,"saveDir":"",)"
    R"("retryPendingTasks":0},"pendingSelections":[]},)"
    R"("daemonConnected":true,)"
    R"("session":{"user":{"id":"u1","email":"a@b","nickname":"","status":"disabled","createdAt":"",)"
    R"("lastLoginAt":null,"originId":-7,"originIdChanged":false,"membershipOrdinal":null,"hasPassword":null},)"
    R"("device":{"id":"d1","deviceId":"dev-1","name":"","platform":null,"createdAt":"","lastSeenAt":"",)"
    R"("lastIp":null,"appVersion":null,"isOnline":false,"isCurrent":false,"defaultSaveDir":null,"pathStyle":null}},)"
    R"("sync":{"enabled":true,"revision":18446744073709551615,"dirtyKeys":[],"lastError":null,)"
    R"("lastErrorReason":null,"connected":false,"halted":false,"lastSyncedAtUnixMs":null,)"
    R"("localOnlyKeys":["general.locale"]},)"
    R"("cloudConnection":{"state":"reconnecting","lastError":"timed out","lastErrorReason":"cloudUnreachable"},)"
    R"("preferences":{"revision":1,"values":{"a":false,"b":"x"}},)"
    R"("gateway":{"takeoverEnabled":false,"jsonrpcEnabled":false,"apiEnabled":false,"mcpEnabled":false,)"
    R"("corsEnabled":false,"userTokenConfigured":false,"port":65535,"portEditable":true,"lanEnabled":false,)"
    R"("lanActive":false},)"
    R"("cloudDevices":[{"id":"d1","deviceId":"dev-1","name":"","platform":null,"createdAt":"","lastSeenAt":"",)"
    R"("lastIp":null,"appVersion":null,"isOnline":false,"isCurrent":false,"defaultSaveDir":null,"pathStyle":null}],)"
    R"("linkedDevices":[{"fingerprint":"f1","name":"Box","online":false,"pairedAt":-1,"lastSeenAt":0,)"
    R"("pathStyle":"windows","revoked":false,"grantsControl":true}],)"
    R"("remoteTasks":[{"id":"r1","fromDevice":"","toDevice":"","url":"","saveDir":null,"fileName":"",)"
    R"("status":"pending","totalBytes":100,"downloadedBytes":0,"speed":0,"progress":1.0,"error":null,)"
    R"("createdAt":"","updatedAt":""}],)"
    R"("pendingCaptures":[{"transactionId":"tx","url":"u","fileName":"","createdAtUnixMs":0,"fileSize":0,)"
    R"("referrer":"","saveDir":"","hasCookies":false,"headerNames":[]}],)"
    R"("linkPairingRequests":[{"sessionId":"s1","peerName":"P","peerFingerprint":"f2","peerPlatform":"macos",)"
    R"("sas":"1 2","expiresAtUnixMs":9,"ttlMs":18446744073709551615,"requestsControl":true}],)"
    R"("linkDiscovered":[{"fingerprint":"f3","name":"NAS","host":"h","port":1,"appVersion":"2.0","source":"manual"}],)"
    R"("shell":{"trayAvailable":true,"trayUnavailableReason":null,"resident":false,"globalShortcuts":)"
    R"({"backend":"unavailable","entries":[{"action":"show","trigger":"Cmd+K","state":"inUse","detail":null}]}},)"
    R"("power":{"armedDelaySecs":null,"countdownRemainingSecs":0},)"
    R"("update":{"phase":"failed","currentVersion":"","channel":"","latestVersion":"","hasUpdate":false,)"
    R"("installKind":"unknown","manualReason":null,"assetName":"","assetSize":0,"downloadedBytes":0,)"
    R"("installPending":false,"downloadUrl":"","releasePageUrl":"",)"
    R"("notes":[{"version":"1.0","publishedAt":"","body":"fixes"}],"failure":"verify","errorDetail":"",)"
    R"("checkedAtMs":0},)"
    R"("cloudNotify":{"reporting":false,"includeUrl":false,"includeSaveDir":false,)"
    R"("catalog":[{"kind":"email","available":true}],"overview":null,"loading":false,"lastErrorReason":null,)"
    R"("updatedAtUnixMs":-5,"recentDeliveries":[],"recentNextCursor":null}})";

// Writes the record both through the value form and directly, and expects the same text from each.
// Reading that text must then give back the fixture, which catches a member that is written but
// not read.
TEST(AgentSnapshot, ValueFormOfAFixtureIsItsCompactForm) {
    const AgentSnapshot snapshot = fixture();
    EXPECT_EQ(written_via_value(snapshot), kFixtureText);
    EXPECT_EQ(written(snapshot), kFixtureText);
    const AgentSnapshot back = record_test::expect_round_trip<AgentSnapshot>(kFixtureText);
    EXPECT_EQ(back, snapshot);
    auto from_text = AgentSnapshot::from_json(kFixtureText);
    ASSERT_TRUE(from_text.ok()) << from_text.error().display();
    EXPECT_EQ(*from_text, snapshot);
}

TEST(AgentSnapshot, RequiredMembersAloneTakeTheDefaults) {
    // The three texts must mean the same: no optional member, an explicit null session, and the
    // positional form cut off after its eleventh element.
    for (const std::string& text : {object_with(""), object_with(R"("session":null)"), array_of(11)}) {
        SCOPED_TRACE(text);
        auto by_value = AgentSnapshot::from_value(*json_text::parse_value(text));
        auto by_content = AgentSnapshot::from_content(*Content::parse(text));
        ASSERT_TRUE(by_value.ok()) << by_value.error().display();
        ASSERT_TRUE(by_content.ok()) << by_content.error().display();
        // The two readers are compared with each other first, so the checks below need to look at
        // one result only.
        EXPECT_EQ(*by_value, *by_content);
        EXPECT_FALSE(by_value->daemon_connected);
        EXPECT_FALSE(by_value->session.has_value());
        // The objects leave the connection out while the array states it as disconnected. Both
        // must equal a default CloudConnectionDto, which ties the default state to disconnected.
        EXPECT_EQ(by_value->cloud_connection, CloudConnectionDto{});
        EXPECT_TRUE(by_value->link_pairing_requests.empty());
        EXPECT_TRUE(by_value->link_discovered.empty());
        EXPECT_EQ(by_value->shell, ShellStatusDto{});
        EXPECT_EQ(by_value->power, PowerStatusDto{});
        EXPECT_EQ(by_value->update, UpdateStatusDto{});
        EXPECT_EQ(by_value->cloud_notify, CloudNotifyStateDto{});
    }
}

TEST(AgentSnapshot, ReadingRules) {
    // Cuts from the comma before `sync` up to the comma before `preferences`, which stays and
    // keeps the JSON valid. This relies on required_members() placing the two next to each other
    // and on the daemon text in front holding neither key.
    const std::string without_sync = "{" + [] {
        std::string members = required_members();
        const auto at = members.find(R"(,"sync":)");
        const auto end = members.find(R"(,"preferences")");
        return members.erase(at, end - at);
    }() + "}";
    // A wrong value is reported before missing members: the `sync` null row also lacks `daemon`,
    // yet the null is what the error names. For the repeated `shell`, one outcome complains about
    // the integer 1, so the later member is the one read, while the other stops at the repetition.
    // The array of one gives length 2 because the missing `daemonConnected` at index 1 has a
    // default, and reading stops at index 2, the session, which only the object form may omit.
    expect_reads<AgentSnapshot>({
        both("empty object", "{}", "missing field `daemon`"),
        both("without sync", without_sync, "missing field `sync`"),
        both("daemonConnected null", object_with(R"("daemonConnected":null)"), "invalid type: null, expected a boolean"),
        both("linkDiscovered null", object_with(R"("linkDiscovered":null)"), "invalid type: null, expected a sequence"),
        both("sync null", R"({"sync":null})", "invalid type: null, expected struct SyncStatusDto"),
        {"shell twice", object_with(R"("shell":{"trayAvailable":true,"resident":true},"shell":1)"),
         "invalid type: integer `1`, expected struct ShellStatusDto", "duplicate field `shell`"},
        {"shell twice, both valid",
         object_with(R"("shell":{"trayAvailable":true,"resident":true},"shell":{"trayAvailable":false,"resident":true})"),
         "", "duplicate field `shell`"},
        both("an unknown member", object_with(R"("extra":[1,2])"), ""),
        both("a capture without its time", "{" + required_members(R"([{"transactionId":"t","url":"u"}])") + "}",
             "missing field `createdAtUnixMs`"),
        both("an array of 11", array_of(11), ""),
        both("an array of 10", array_of(10), "invalid length 10, expected struct AgentSnapshot with 17 elements"),
        both("an array of 1", array_of(1), "invalid length 2, expected struct AgentSnapshot with 17 elements"),
        both("an array of 17", array_of(17), ""),
        {"an array of 18", array_of(18), "invalid length 18, expected fewer elements in array",
         "invalid length 18, expected 17 elements in sequence"},
        both("a string", R"("x")", R"(invalid type: string "x", expected struct AgentSnapshot)"),
        both("null", "null", "invalid type: null, expected struct AgentSnapshot"),
    });
}

// The role selects the type of the snapshot beside it, so when the snapshot comes first its
// content has to wait until the role is known. Both orders must give the same record.
TEST(AgentSnapshot, TheBodyRoleOrderNeverChangesTheRecord) {
    // Copied into a std::string so that the + operators below can join it with the surrounding
    // literals.
    const std::string text = kFixtureText;
    auto role_first = Snapshot::from_content(*Content::parse(R"({"epoch":"e","sequence":3,"body":{"role":"agent","snapshot":)" + text + "}}"));
    auto snapshot_first = Snapshot::from_content(*Content::parse(R"({"epoch":"e","sequence":3,"body":{"snapshot":)" + text + R"(,"role":"agent"}})"));
    ASSERT_TRUE(role_first.ok()) << role_first.error().display();
    ASSERT_TRUE(snapshot_first.ok()) << snapshot_first.error().display();
    EXPECT_EQ(*role_first, *snapshot_first);
    // std::get throws if the body holds another alternative, so this line also checks that the
    // agent role chose the agent snapshot.
    EXPECT_EQ(*std::get<Box<AgentSnapshot>>(role_first->body.snapshot), fixture());
    // Role names are case sensitive. The empty snapshot would fail too, with a missing `daemon`,
    // but the unknown role is the error that must be reported.
    EXPECT_EQ(error_of(Snapshot::from_content(*Content::parse(R"({"epoch":"e","sequence":3,"body":{"role":"Agent","snapshot":{}}})"))),
              "unknown variant `Agent`, expected `daemon` or `agent`");
}

}  // namespace
}  // namespace quorvale::protocol
