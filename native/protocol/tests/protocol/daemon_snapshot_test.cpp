/*
 * Checks how a DaemonSnapshot is read from JSON and written back, both as an object with named
 * members and as an array of values in declared order. The inputs grow from two fixtures: a text
 * with the required members alone, which the cases alter one member at a time, and a text with all
 * sixteen members filled. Reading goes through JSON text, a parsed JSON value and a Content, and
 * the results or error texts are compared. Written output is matched as exact text, so member
 * order and the leaving out of absent members are part of what is held fixed.
 */
#include "protocol/daemon_snapshot.hpp"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "protocol/snapshot.hpp"
#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::expect_round_trip;
using record_test::expect_reads;

// Kept apart so that required_only() can splice it in as the value of `runtimeStats`.
// `diskFreeBytes` is null here, so the required-only text also shows that this member may be null.
constexpr const char* kRuntimeStats =
    R"({"activeTasks":1,"pendingTasks":2,"totalDownloadBps":3,"totalUploadBps":4,"diskFreeBytes":null,"saveDir":"/d","retryPendingTasks":0})";

// The eleven required members, all empty.
std::string required_only() {
    // The std::string on the left makes the `+` with kRuntimeStats a string append; two character
    // pointers cannot be added. The literals in front of it are already joined at compile time.
    return std::string(R"({"queues":[],"groups":[],"config":{"revision":0,"values":{}},"rssSources":[],)"
                       R"("rssItemRevisions":{},"plugins":[],"components":[],"webhookDeliveries":[],"priority":[],)"
                       R"("runtimeStats":)") +
           kRuntimeStats + R"(,"pendingSelections":[]})";
}

// The required-only snapshot with `member` set to `value` (JSON text), or left out when `value` is empty.
std::string snapshot_with(std::string_view member, std::string_view value) {
    // `value` has to be valid JSON, as both parse results are dereferenced unchecked. A JSON
    // object holds each key once, so a repeated member cannot be built here and has to be inserted
    // into the text instead.
    json::object object = json_text::parse_value(required_only())->as_object();
    const json::string_view key(member.data(), member.size());
    // stable_erase keeps the remaining members in their order, where a plain erase would move the
    // last one into the gap. In the other branch a member already present is replaced in place,
    // while a new one such as `taskTotal` or `extra` lands at the end, after `pendingSelections`.
    if (value.empty()) object.stable_erase(key);
    else object[key] = *json_text::parse_value(value);
    std::string out;
    json_writer::value(out, object);
    return out;
}

// Every member filled; the text the writer gives for it, keys of both maps in byte order.
const std::string kFull =
    R"({"taskRuntime":{"a":{"taskId":"a","sampledAtMs":1,"sampleSequence":2,"activeTransfers":3,"connectedPeers":null,)"
    R"("parallelismLimit":4,"totalBytes":5,"segments":[{"index":0,"startByte":0,"endByte":5,"downloadedBytes":1,"active":true}],)"
    R"("sourceBytes":null},"b":{"taskId":"b","sampledAtMs":-1,"sampleSequence":0,"activeTransfers":null,"connectedPeers":null,)"
    R"("parallelismLimit":null,"totalBytes":0,"segments":[],"sourceBytes":{"cdnBytes":1,"proxyBytes":2,"nicBytes":3}}},)"
    R"("tasks":[{"taskId":"a","url":"https://h/a","fileName":"a","saveDir":"/d","status":1,"downloadedBytes":1,"totalBytes":5,)"
    R"("createdAt":"c","queueId":"q","queueOrder":2,"seedRatioLimitMilli":-1}],)"
    R"("taskTotal":0,"queueTotal":18446744073709551615,)"
    R"("queues":[{"queueId":"q","name":"Q","speedLimitKbps":0,"uploadLimitKbps":0,"maxConcurrent":3,"defaultSaveDir":"/d",)"
    R"("position":1,"defaultSegments":8,"defaultUserAgent":"","isRunning":true,"scheduleEnabled":false,"scheduleStart":"",)"
    R"("scheduleStop":"","scheduleDays":127}],)"
    R"("queuePositions":[{"taskId":"a","position":1,"order":2}],)"
    R"("groups":[{"groupId":"g","name":"G","sourceUrl":"s","saveDir":"/d","createdAt":"c"}],)"
    R"("config":{"revision":7,"values":{"max_concurrent_tasks":"5","user_agent":"x\"y"}},)"
    R"("rssSources":[{"sourceId":"r","providerId":"rss","providerConfig":"","url":"u","name":"","enabled":true,)"
    R"("autoDownload":true,"startPaused":false,"queueId":"","saveDir":"","intervalMinutes":0,"includePattern":"",)"
    R"("excludePattern":"","useRegex":false,"smartEpisode":false,"sizeMinBytes":0,"sizeMaxBytes":0,)"
    R"("sendReferer":true,"notifyOnDownload":true,"maxPerFetch":0,"cookies":"","userAgent":"","proxyUrl":"",)"
    R"("lastFetchAt":0,"lastSuccessAt":0,"lastError":"","failCount":0,"seeded":false,"position":0,"unreadCount":0}],)"
    R"("rssItemRevisions":{"a":1,"b":18446744073709551615},)"
    R"("plugins":[{"identity":"p","name":"P","version":"1","description":"","homepage":"","enabled":true,"devMode":false,)"
    R"("disabledReason":"","settings":[],"settingsValues":{"k":"v"},"permissions":[],"authSupported":false,)"
    R"("subscriptionProviderIds":[],"resolverUrls":[],"loadStatus":"Loaded","loadError":"",)"
    R"("contributions":{"views":[],"commands":[],"sniffRules":false,"pageScripts":[]},"risk":"standard",)"
    R"("consentPending":[],"consentPendingHosts":[],"networkHosts":[],"packageRevision":0},)"
    R"({"identity":"q","name":"Q","version":"2","description":"","homepage":"","enabled":false,"devMode":true,)"
    R"("disabledReason":"user","settings":[],"settingsValues":{},"permissions":[],"authSupported":false,)"
    R"("subscriptionProviderIds":[],"resolverUrls":[],"loadStatus":"Loaded","loadError":"",)"
    R"("contributions":{"views":[],"commands":[],"sniffRules":false,"pageScripts":[]},"risk":"standard",)"
    R"("consentPending":[],"consentPendingHosts":[],"networkHosts":[],"packageDir":"/p","packageRevision":3}],)"
    R"("components":[{"component":"ffmpeg","status":{"source":"managed","path":"/f","version":"7","managedVersion":"7",)"
    R"("systemPath":"","managedSupported":true}}],)"
    R"("webhookDeliveries":[{"deliveryId":"w","timestampMs":1,"event":"task.completed","endpointId":"e","endpointName":"E",)"
    R"("url":"https://h/hook","requestHeaders":"","requestBody":"{}","statusCode":200,"responseBody":"ok","latencyMs":12,)"
    R"("attempts":1,"success":true,"error":""}],)"
    R"("priority":["b","a"],)"
    R"("runtimeStats":{"activeTasks":1,"pendingTasks":0,"totalDownloadBps":2048,"totalUploadBps":0,"diskFreeBytes":99,)"
    R"("saveDir":"/d","retryPendingTasks":1},)"
    R"("pendingSelections":[{"requestId":"r1","taskId":"a","kind":{"type":"hls","options":[{"index":0,"bandwidth":1,"width":2,)"
    R"("height":3}]},"defaultChoice":{"kind":"hls","index":0},"deadlineUnixMs":1700000000000}]})";

// The positional form of an object text: its member values in their order, less the last `drop`.
std::string positional(const std::string& object_text, std::size_t drop = 0) {
    // Members of a parsed object are visited in the order they had in the text, so the array is
    // only right when the text lists them in declared order, as kFull does. Only the outer object
    // is flattened; nested objects stay objects.
    const json::value object = *json_text::parse_value(object_text);
    json::array array;
    for (const auto& member : object.as_object()) array.push_back(member.value());
    // Cuts from the back: with kFull's 16 members a `drop` of 1 leaves 15, without
    // `pendingSelections`. `drop` must not exceed the member count, because the unsigned
    // subtraction would wrap to a huge size.
    array.resize(array.size() - drop);
    std::string out;
    json_writer::value(out, array);
    return out;
}

// Pins which members may be missing, which may be null, and the exact error for each refusal. A
// default covers absence but not null: `tasks` may be left out, yet `"tasks":null` fails, while
// `taskTotal` accepts both. For arrays the reported length is the position of the first required
// element not found, not the element count. Positions 0 to 3 have defaults, so `[]` fails at
// `queues` with length 4. Five elements fill `queues`, position 5 (`queuePositions`) takes its
// default, and `groups` is reported as length 6.
TEST(DaemonSnapshot, ReadingRules) {
    // Each row holds a name, a text and one expected error for each of two ways of reading; an
    // empty string means the text is accepted. The two differ in three rows: a config of three
    // elements, a snapshot of seventeen, and a repeated `queues`, which one way accepts and the
    // other refuses as a duplicate.
    expect_reads<DaemonSnapshot>({
        {"empty object", "{}", "missing field `queues`", "missing field `queues`"},
        {"required members only", required_only(), "", ""},
        {"no rssItemRevisions", snapshot_with("rssItemRevisions", ""), "missing field `rssItemRevisions`",
         "missing field `rssItemRevisions`"},
        {"no pendingSelections", snapshot_with("pendingSelections", ""), "missing field `pendingSelections`",
         "missing field `pendingSelections`"},
        {"taskTotal null", snapshot_with("taskTotal", "null"), "", ""},
        {"queueTotal -1", snapshot_with("queueTotal", "-1"), "invalid value: integer `-1`, expected u64",
         "invalid value: integer `-1`, expected u64"},
        {"tasks null", snapshot_with("tasks", "null"), "invalid type: null, expected a sequence",
         "invalid type: null, expected a sequence"},
        {"taskRuntime null", snapshot_with("taskRuntime", "null"), "invalid type: null, expected a map",
         "invalid type: null, expected a map"},
        {"taskRuntime as an array", snapshot_with("taskRuntime", "[]"), "invalid type: sequence, expected a map",
         "invalid type: sequence, expected a map"},
        {"queuePositions null", snapshot_with("queuePositions", "null"), "invalid type: null, expected a sequence",
         "invalid type: null, expected a sequence"},
        {"a revision of -1", snapshot_with("rssItemRevisions", R"({"a":-1})"), "invalid value: integer `-1`, expected u64",
         "invalid value: integer `-1`, expected u64"},
        {"a priority that is no string", snapshot_with("priority", R"(["a",1])"),
         "invalid type: integer `1`, expected a string", "invalid type: integer `1`, expected a string"},
        {"components as a map", snapshot_with("components", "{}"), "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence"},
        {"a plugin of the wrong kind", snapshot_with("plugins", R"(["p"])"),
         R"(invalid type: string "p", expected struct PluginDto)", R"(invalid type: string "p", expected struct PluginDto)"},
        {"an RSS source of the wrong kind", snapshot_with("rssSources", "[1]"),
         "invalid type: integer `1`, expected struct RssSourceDto", "invalid type: integer `1`, expected struct RssSourceDto"},
        {"a failing task", snapshot_with("tasks", R"([{"taskId":"t"}])"), "missing field `url`", "missing field `url`"},
        {"a failing sample", snapshot_with("taskRuntime", R"({"a":{"taskId":"a"}})"), "missing field `sampledAtMs`",
         "missing field `sampledAtMs`"},
        {"a failing selection", snapshot_with("pendingSelections", R"([{"requestId":"r"}])"), "missing field `taskId`",
         "missing field `taskId`"},
        {"runtimeStats as a string", snapshot_with("runtimeStats", R"("x")"),
         R"(invalid type: string "x", expected struct DaemonRuntimeStatsDto)",
         R"(invalid type: string "x", expected struct DaemonRuntimeStatsDto)"},
        {"config with values only", snapshot_with("config", R"({"values":{}})"), "missing field `revision`",
         "missing field `revision`"},
        {"config value that is no string", snapshot_with("config", R"({"revision":1,"values":{"a":1}})"),
         "invalid type: integer `1`, expected a string", "invalid type: integer `1`, expected a string"},
        {"config as an empty array", snapshot_with("config", "[]"),
         "invalid length 0, expected struct DaemonConfigSnapshot with 2 elements",
         "invalid length 0, expected struct DaemonConfigSnapshot with 2 elements"},
        {"config as a one-element array", snapshot_with("config", "[1]"),
         "invalid length 1, expected struct DaemonConfigSnapshot with 2 elements",
         "invalid length 1, expected struct DaemonConfigSnapshot with 2 elements"},
        {"config as a three-element array", snapshot_with("config", R"([1,{},2])"),
         "invalid length 3, expected fewer elements in array", "invalid length 3, expected 2 elements in sequence"},
        {"config as a string", snapshot_with("config", R"("c")"),
         R"(invalid type: string "c", expected struct DaemonConfigSnapshot)",
         R"(invalid type: string "c", expected struct DaemonConfigSnapshot)"},
        {"webhook delivery without error",
         snapshot_with("webhookDeliveries",
                       R"([{"deliveryId":"w","timestampMs":1,"event":"e","endpointId":"i","endpointName":"n","url":"u",)"
                       R"("requestHeaders":"","requestBody":"","statusCode":200,"responseBody":"","latencyMs":1,"attempts":1,"success":false}])"),
         "missing field `error`", "missing field `error`"},
        {"webhook delivery of 13 elements",
         snapshot_with("webhookDeliveries", R"([["w",1,"e","i","n","u","","",200,"",1,1,false]])"),
         "invalid length 13, expected struct WebhookDeliveryDto with 14 elements",
         "invalid length 13, expected struct WebhookDeliveryDto with 14 elements"},
        {"webhook status code beyond i32",
         snapshot_with("webhookDeliveries", R"([["w",1,"e","i","n","u","","",2147483648,"",1,1,false,""]])"),
         "invalid value: integer `2147483648`, expected i32", "invalid value: integer `2147483648`, expected i32"},
        {"webhook deliveries as a map", snapshot_with("webhookDeliveries", "{}"), "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence"},
        {"an unknown member", snapshot_with("extra", "5"), "", ""},
        {"a repeated member", required_only().insert(1, R"("queues":[],)"), "", "duplicate field `queues`"},
        {"empty array", "[]", "invalid length 4, expected struct DaemonSnapshot with 16 elements",
         "invalid length 4, expected struct DaemonSnapshot with 16 elements"},
        {"four elements", "[{},[],null,null]", "invalid length 4, expected struct DaemonSnapshot with 16 elements",
         "invalid length 4, expected struct DaemonSnapshot with 16 elements"},
        {"five elements", "[{},[],null,null,[]]", "invalid length 6, expected struct DaemonSnapshot with 16 elements",
         "invalid length 6, expected struct DaemonSnapshot with 16 elements"},
        {"ten elements", R"([{},[],null,null,[],[],[],{"revision":0,"values":{}},[],{}])",
         "invalid length 10, expected struct DaemonSnapshot with 16 elements",
         "invalid length 10, expected struct DaemonSnapshot with 16 elements"},
        {"fifteen elements", positional(kFull, 1), "invalid length 15, expected struct DaemonSnapshot with 16 elements",
         "invalid length 15, expected struct DaemonSnapshot with 16 elements"},
        {"sixteen elements", positional(kFull), "", ""},
        {"seventeen elements", positional(kFull).insert(positional(kFull).size() - 1, ",0"), "invalid length 17, expected fewer elements in array",
         "invalid length 17, expected 16 elements in sequence"},
        {"a number", "1", "invalid type: integer `1`, expected struct DaemonSnapshot",
         "invalid type: integer `1`, expected struct DaemonSnapshot"},
    });
}

TEST(DaemonSnapshot, RequiredMembersOnlyTakeTheDefaults) {
    auto snapshot = DaemonSnapshot::from_json(required_only());
    // An ASSERT rather than an EXPECT, since the lines below dereference the result.
    ASSERT_TRUE(snapshot.ok());
    EXPECT_TRUE(snapshot->task_runtime.empty());
    EXPECT_TRUE(snapshot->tasks.empty());
    // Tests presence, not the number: a total of 0 would count as present and fail here. Joining
    // the two with `||` requires both to be absent.
    EXPECT_FALSE(snapshot->task_total || snapshot->queue_total);
    EXPECT_TRUE(snapshot->queue_positions.empty());

    // A null total reads as absent and is left out; a total of 0 is kept and written.
    auto null_total = DaemonSnapshot::from_json(snapshot_with("taskTotal", "null"));
    ASSERT_TRUE(null_total.ok());
    EXPECT_EQ(*null_total, *snapshot);
    // Equality of the two snapshots does not show what the writer does with an absent total, so
    // the output is searched as well.
    EXPECT_EQ(record_test::written(*null_total).find("taskTotal"), std::string::npos);
    auto zero_total = DaemonSnapshot::from_json(snapshot_with("taskTotal", "0"));
    ASSERT_TRUE(zero_total.ok());
    EXPECT_EQ(zero_total->task_total, 0u);
    // The neighbours in the searched text fix the place too. snapshot_with() appends `taskTotal`
    // at the end of the input, yet it is written between `tasks` and `queues`, and the absent
    // `queueTotal` leaves nothing behind.
    EXPECT_NE(record_test::written(*zero_total).find(R"("tasks":[],"taskTotal":0,"queues")"), std::string::npos);
}

// A default-constructed snapshot writes its empty lists and maps instead of dropping them. The two
// absent totals are left out, whereas an unknown `diskFreeBytes` is written as null, so the two
// kinds of absence must not be treated alike in the writer.
TEST(DaemonSnapshot, EmptySnapshotIsWrittenWithEveryMember) {
    // The object is left open on purpose: write_json_field() appends a comma, the key `data` and
    // the snapshot. It needs a member before it for that comma to be valid, and the caller adds
    // the closing brace.
    std::string out = R"({"type":"snapshotReplaced")";
    DaemonSnapshot{}.write_json_field(out);
    out += "}";
    EXPECT_EQ(out,
              R"({"type":"snapshotReplaced","data":{"taskRuntime":{},"tasks":[],"queues":[],"queuePositions":[],)"
              R"("groups":[],"config":{"revision":0,"values":{}},"rssSources":[],"rssItemRevisions":{},"plugins":[],)"
              R"("components":[],"webhookDeliveries":[],"priority":[],"runtimeStats":{"activeTasks":0,"pendingTasks":0,)"
              R"("totalDownloadBps":0,"totalUploadBps":0,"diskFreeBytes":null,"saveDir":"","retryPendingTasks":0},)"
              R"("pendingSelections":[]}})");
}

TEST(DaemonSnapshot, FullSnapshotReadsWritesAndReadsAgainUnchanged) {
    // kFull holds one plugin without `packageDir` and one with `"/p"`, so an exact round trip
    // needs the writer to omit the member in the first case and keep it in the second. The
    // returned snapshot is the reference for the positional readings below.
    const DaemonSnapshot full = expect_round_trip<DaemonSnapshot>(kFull);
    EXPECT_EQ(full.task_runtime.size(), 2u);
    EXPECT_EQ(full.plugins.size(), 2u);
    // 18446744073709551615 is the largest 64-bit unsigned value. A detour through a signed integer
    // or a double on the way in could not keep it exactly.
    EXPECT_EQ(full.queue_total, std::numeric_limits<std::uint64_t>::max());
    // `priority` is a list whose order carries meaning, so "b" stays ahead of "a", unlike the keys
    // of the maps, which are sorted on writing.
    EXPECT_EQ(full.priority, (std::vector<std::string>{"b", "a"}));

    // The positional form reads the same snapshot on both paths; it is written as the object.
    const std::string array = positional(kFull);
    auto by_value = DaemonSnapshot::from_value(*json_text::parse_value(array));
    auto by_content = DaemonSnapshot::from_content(*Content::parse(array));
    ASSERT_TRUE(by_value.ok()) << by_value.error().display();
    ASSERT_TRUE(by_content.ok()) << by_content.error().display();
    EXPECT_EQ(*by_value, full);
    EXPECT_EQ(*by_content, full);
    EXPECT_EQ(record_test::written(*by_content), kFull);
}

TEST(DaemonSnapshot, MapsAreWrittenInKeyOrder) {
    // Spelled exactly as the writer gives a sample, nulls included, because the same string serves
    // as input and as part of the expected output.
    const std::string sample =
        R"({"taskId":"x","sampledAtMs":0,"sampleSequence":0,"activeTransfers":null,"connectedPeers":null,)"
        R"("parallelismLimit":null,"totalBytes":0,"segments":[],"sourceBytes":null})";
    // Both maps are given with "b" before "a". snapshot_with() keeps the order inside the value it
    // is handed, so the reader really does meet the keys unsorted.
    std::string text = snapshot_with("rssItemRevisions", R"({"b":2,"a":1})");
    // Offset 1 is just behind the opening brace, and the trailing comma joins the new member to
    // `queues`. Inserting text allows a second change on top of the one snapshot_with() made.
    text.insert(1, R"("taskRuntime":{"b":)" + sample + R"(,"a":)" + sample + "},");
    for (const bool by_content : {false, true}) {
        // Both rounds run the same checks, so the label tells which reading path a failure belongs
        // to.
        SCOPED_TRACE(by_content ? "content" : "value");
        auto snapshot = by_content ? DaemonSnapshot::from_content(*Content::parse(text))
                                   : DaemonSnapshot::from_value(*json_text::parse_value(text));
        ASSERT_TRUE(snapshot.ok());
        const std::string out = record_test::written(*snapshot);
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        // It shows that `taskRuntime` comes first with its keys sorted, followed by the empty
        // `tasks` that the input never named.
        EXPECT_EQ(out.rfind(R"({"taskRuntime":{"a":)" + sample + R"(,"b":)" + sample + R"(},"tasks":[])", 0), 0u) << out;
        EXPECT_NE(out.find(R"("rssItemRevisions":{"a":1,"b":2})"), std::string::npos) << out;
    }
}

// Reads the full snapshot as the body of a Snapshot by three paths that must agree. In the text
// `role` follows `snapshot`, so a reader going front to back meets the daemon's data before the
// role that names its kind.
TEST(DaemonSnapshot, TravelsInsideTheSnapshotRecord) {
    const std::string text = R"({"epoch":"e","sequence":4,"body":{"snapshot":)" + kFull + R"(,"role":"daemon"}})";
    auto by_text = Snapshot::from_json(text);
    auto by_content = Snapshot::from_content(*Content::parse(text));
    auto by_value = Snapshot::from_value(*json_text::parse_value(text));
    // All three results are dereferenced below, so a single failed reading has to end the test
    // here.
    ASSERT_TRUE(by_text.ok() && by_content.ok() && by_value.ok());
    EXPECT_EQ(*by_text, *by_content);
    EXPECT_EQ(*by_text, *by_value);
    // Asserted before the std::get below, which throws std::bad_variant_access if the body holds
    // another alternative.
    ASSERT_EQ(by_text->body.role(), PeerRole::daemon);
    const auto& daemon = *std::get<Box<DaemonSnapshot>>(by_text->body.snapshot);
    // The inner snapshot must write back to the very text that was embedded, so the wrapping
    // record neither loses nor reorders a member.
    EXPECT_EQ(record_test::written(daemon), kFull);
}

}  // namespace
}  // namespace quorvale::protocol
