/*
 * Pins the JSON form of the plugin, group, RSS, component, device-link and webhook messages
 * carried by WsServerMsg. Literal texts go through the record_test helpers in three ways: a full
 * text must come back unchanged, a malformed one must give a stated error, and a loose but
 * accepted one must be written in a single normal form. The tests share only constant literals, so
 * they don't depend on the order in which they run. Member names and their order are spelled out
 * in the texts, so renaming or moving a member of a message has to be matched here.
 */
#include "protocol/engine_plugin.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "daemon_event_samples.hpp"
#include "protocol/engine_message.hpp"
#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::edited;

// A single delivery object, not a whole message: the golden list wraps it in the "deliveries"
// array of a webhookDeliveriesChanged text. The requestBody value is itself JSON, so its quotes
// carry backslashes that the raw string keeps; reading has to unescape them and writing has to put
// them back for the text to match.
constexpr const char* kDelivery =
    R"({"deliveryId":"d1","timestampMs":1700000000000,"event":"task.completed","endpointId":"e1","endpointName":"Ops",)"
    R"("url":"https://hooks.example/x","requestHeaders":"content-type: application/json","requestBody":"{\"a\":1}",)"
    R"("statusCode":500,"responseBody":"","latencyMs":12,"attempts":3,"success":false,"error":"server error"})";
// A complete message that serves both as a golden text and as the base that the error cases alter.
// The top-level "error" is empty but present: an empty text is accepted, while leaving the member
// out is a reading error.
constexpr const char* kValidated =
    R"({"type":"rssFeedValidated","requestId":"r1","url":"https://feed.example/rss","feedTitle":"Feed",)"
    R"("items":[{"sourceId":"s1","guid":"g","title":"x","link":"https://feed.example/1","enclosureUrl":"",)"
    R"("enclosureLength":0,"pubDate":0,"fetchedAt":0,"status":0,"taskId":"","episodeKey":"","reason":""}],"error":""})";

// Each text has its members in the order in which they are written, because the round trip
// compares against the same text it read. A golden with members in another order would fail even
// though it can be read.
TEST(EnginePluginMessages, GoldenTexts) {
    // The elements are std::string rather than const char* because the last one is joined at run
    // time around kDelivery. Edge values are mixed in: downloadedBytes of -1 shows that the count
    // is signed, 9223372036854775807 is the largest i64, and the empty group list must be written
    // as [] and not dropped.
    const std::string goldens[] = {
        R"({"type":"pluginAutoDisabled","identity":"dev.example.plugin","reason":"crashed 3 times"})",
        R"({"type":"duplicateTorrent","taskId":"t2","existingTaskId":"t1","existingName":"x.iso"})",
        R"({"type":"pluginHookActivity","taskId":"t1","pluginId":"p","running":true})",
        R"({"type":"pluginsChanged"})",
        R"({"type":"groupsChanged","groups":[{"groupId":"g","name":"n","sourceUrl":"u","saveDir":"d","createdAt":"c"}]})",
        R"({"type":"groupsChanged","groups":[]})",
        R"({"type":"rssSourcesChanged","sources":[{"sourceId":"s1","providerId":"rss","providerConfig":"","url":"u",)"
        R"("name":"","enabled":true,"autoDownload":true,"startPaused":false,"queueId":"","saveDir":"","intervalMinutes":0,)"
        R"("includePattern":"","excludePattern":"","useRegex":false,"smartEpisode":false,"sizeMinBytes":0,)"
        R"("sizeMaxBytes":0,"sendReferer":true,"notifyOnDownload":true,"maxPerFetch":0,"cookies":"","userAgent":"",)"
        R"("proxyUrl":"","lastFetchAt":0,"lastSuccessAt":0,"lastError":"","failCount":0,"seeded":false,"position":0,)"
        R"("unreadCount":0}]})",
        R"({"type":"rssItemsChanged","sourceId":"s1","items":[],"notifyTitles":[]})",
        kValidated,
        R"({"type":"componentProgress","component":"ffmpeg","downloadedBytes":-1,"totalBytes":9223372036854775807})",
        R"({"type":"componentResult","component":"ytdlp","ok":false,"message":"checksum mismatch"})",
        R"({"type":"linkIncomingPairing","sessionId":"s","sas":"123456","name":"Desk","platform":"macos"})",
        R"({"type":"linkDevicesChanged"})",
        std::string(R"({"type":"webhookDeliveriesChanged","deliveries":[)") + kDelivery + "]}",
    };
    for (const auto& golden : goldens) record_test::expect_round_trip<WsServerMsg>(golden);
}

// Several cases use the array form, where the first element is the message type and the rest are
// members by position. The reported length leaves out the type: ["duplicateTorrent","a","b"] has
// length 2 against 3 members. Too few elements name the struct variant in the error, while too
// many give "expected 3 elements in sequence". Messages without members accept 0 elements, and
// even an empty object counts as one.
TEST(EnginePluginMessages, ReadingErrors) {
    // Base for the edited cases. Passing std::nullopt to edited removes a member, while passing
    // text puts that JSON in its place, so "[5]" becomes an array holding a number. With both url
    // and error removed, the error names url, which is declared first.
    const std::string validated = kValidated;
    const struct {
        const char* name;
        // Owned text, since some cases are built by edited instead of being literals.
        std::string json;
        // The wording is part of what is tested: "invalid type" is for a value of another kind,
        // such as 1 for a boolean, and "invalid value" for an integer outside the range, such as
        // 9223372036854775808 for an i64.
        const char* error;
    } cases[] = {
        {"plugins changed with an element", R"(["pluginsChanged",1])", "invalid length 1, expected 0 elements in sequence"},
        {"devices changed with an element", R"(["linkDevicesChanged",{}])",
         "invalid length 1, expected 0 elements in sequence"},
        {"total beyond i64", R"({"type":"componentProgress","component":"c","downloadedBytes":0,"totalBytes":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"downloaded 1.5", R"({"type":"componentProgress","component":"c","downloadedBytes":1.5,"totalBytes":0})",
         "invalid type: floating point `1.5`, expected i64"},
        {"running as 1", R"({"type":"pluginHookActivity","taskId":"t","pluginId":"p","running":1})",
         "invalid type: integer `1`, expected a boolean"},
        {"running as text", R"({"type":"pluginHookActivity","taskId":"t","pluginId":"p","running":"true"})",
         R"(invalid type: string "true", expected a boolean)"},
        {"ok as 1", R"({"type":"componentResult","component":"c","ok":1,"message":"m"})",
         "invalid type: integer `1`, expected a boolean"},
        {"ok null", R"({"type":"componentResult","component":"c","ok":null,"message":"m"})",
         "invalid type: null, expected a boolean"},
        {"validation without error", edited(validated, "error", std::nullopt), "missing field `error`"},
        {"validation without url and error", edited(edited(validated, "error", std::nullopt), "url", std::nullopt),
         "missing field `url`"},
        {"duplicate of two elements", R"(["duplicateTorrent","a","b"])",
         "invalid length 2, expected struct variant WsServerMsg::DuplicateTorrent with 3 elements"},
        {"duplicate of four elements", R"(["duplicateTorrent","a","b","c","d"])",
         "invalid length 4, expected 3 elements in sequence"},
        {"auto-disabled of one element", R"(["pluginAutoDisabled","p"])",
         "invalid length 1, expected struct variant WsServerMsg::PluginAutoDisabled with 2 elements"},
        {"deliveries of two elements", R"(["webhookDeliveriesChanged",[],[]])",
         "invalid length 2, expected 1 element in sequence"},
        {"deliveries missing", R"(["webhookDeliveriesChanged"])",
         "invalid length 0, expected struct variant WsServerMsg::WebhookDeliveriesChanged with 1 element"},
        {"groups null", R"({"type":"groupsChanged","groups":null})", "invalid type: null, expected a sequence"},
        {"group without its date", R"({"type":"groupsChanged","groups":[{"groupId":"g","name":"n","sourceUrl":"u","saveDir":"d"}]})",
         "missing field `createdAt`"},
        {"item of the wrong kind", edited(validated, "items", "[5]"), "invalid type: integer `5`, expected struct RssItemDto"},
        {"source of the wrong kind", R"({"type":"rssSourcesChanged","sources":["s"]})",
         R"(invalid type: string "s", expected struct RssSourceDto)"},
        {"notify title of the wrong kind", R"({"type":"rssItemsChanged","sourceId":"s","items":[],"notifyTitles":[1]})",
         "invalid type: integer `1`, expected a string"},
        {"delivery of the wrong kind", R"({"type":"webhookDeliveriesChanged","deliveries":[null]})",
         "invalid type: null, expected struct WebhookDeliveryDto"},
        {"pairing without platform", R"({"type":"linkIncomingPairing","sessionId":"s","sas":"1","name":"n"})",
         "missing field `platform`"},
    };
    for (const auto& c : cases) {
        // The cases share one assertion line, so the trace is what tells a reader which of them
        // failed.
        SCOPED_TRACE(c.name);
        record_test::expect_error_on_both_paths<WsServerMsg>(c.json, c.error);
    }
}

// Reading is looser than writing. Members may come in another order, by position or with unknown
// names beside them, and the written text still has the declared members alone, in declared order.
// A message without members drops whatever came with it, so pluginsChanged with "count" and "list"
// is written as its type only.
TEST(EnginePluginMessages, WrittenInDeclarationOrderWithoutUndeclaredMembers) {
    // The source case gives only "url" and an unknown member, so it fixes the defaults: providerId
    // is "rss", enabled, autoDownload, sendReferer and notifyOnDownload are true, and the rest are
    // false, zero or empty. The item case gives the same item twice, by position and by name; the
    // numbers 1, 2, 3, 4 land in enclosureLength, pubDate, fetchedAt and status, so a swapped
    // position would show.
    const struct {
        const char* name;
        std::string input;
        // Compared as text, so it has to be in normal form: declared order, defaults filled in and
        // no spaces.
        std::string output;
    } cases[] = {
        {"plugins changed with members", R"({"type":"pluginsChanged","count":3,"list":[1]})", R"({"type":"pluginsChanged"})"},
        {"devices changed with members", R"({"devices":[],"type":"linkDevicesChanged"})", R"({"type":"linkDevicesChanged"})"},
        {"result in another order", R"({"message":"m","ok":true,"component":"c","type":"componentResult"})",
         R"({"type":"componentResult","component":"c","ok":true,"message":"m"})"},
        {"groups by position", R"(["groupsChanged",[["g","n","u","d","c"]]])",
         R"({"type":"groupsChanged","groups":[{"groupId":"g","name":"n","sourceUrl":"u","saveDir":"d","createdAt":"c"}]})"},
        {"item with an undeclared member",
         R"({"type":"rssItemsChanged","sourceId":"s","items":[["s","g","t","l","e",1,2,3,4,"k","ep","r"],)"
         R"({"feedTitle":"F","sourceId":"s","guid":"g","title":"t","link":"l","enclosureUrl":"e","enclosureLength":1,)"
         R"("pubDate":2,"fetchedAt":3,"status":4,"taskId":"k","episodeKey":"ep","reason":"r"}],"notifyTitles":["t"]})",
         R"({"type":"rssItemsChanged","sourceId":"s","items":[{"sourceId":"s","guid":"g","title":"t","link":"l",)"
         R"("enclosureUrl":"e","enclosureLength":1,"pubDate":2,"fetchedAt":3,"status":4,"taskId":"k","episodeKey":"ep",)"
         R"("reason":"r"},{"sourceId":"s","guid":"g","title":"t","link":"l","enclosureUrl":"e","enclosureLength":1,)"
         R"("pubDate":2,"fetchedAt":3,"status":4,"taskId":"k","episodeKey":"ep","reason":"r"}],"notifyTitles":["t"]})"},
        {"source with an undeclared member", R"({"type":"rssSourcesChanged","sources":[{"url":"u","future":1}]})",
         R"({"type":"rssSourcesChanged","sources":[{"sourceId":"","providerId":"rss","providerConfig":"","url":"u",)"
         R"("name":"","enabled":true,"autoDownload":true,"startPaused":false,"queueId":"","saveDir":"","intervalMinutes":0,)"
         R"("includePattern":"","excludePattern":"","useRegex":false,"smartEpisode":false,"sizeMinBytes":0,)"
         R"("sizeMaxBytes":0,"sendReferer":true,"notifyOnDownload":true,"maxPerFetch":0,"cookies":"","userAgent":"",)"
         R"("proxyUrl":"","lastFetchAt":0,"lastSuccessAt":0,"lastError":"","failCount":0,"seeded":false,"position":0,)"
         R"("unreadCount":0}]})"},
        {"pairing with an undeclared member", R"({"type":"linkIncomingPairing","sessionId":"s","sas":"1","name":"n","platform":"p","fingerprint":"f"})",
         R"({"type":"linkIncomingPairing","sessionId":"s","sas":"1","name":"n","platform":"p"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Unlike the golden test, input and output differ here, which is what exposes reordering,
        // defaults and dropped members.
        record_test::expect_written_as<WsServerMsg>(c.input, c.output);
    }
}

}  // namespace
}  // namespace quorvale::protocol
