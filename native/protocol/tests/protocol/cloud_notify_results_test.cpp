/*
 * Feeds short JSON texts to the cloud notification records and pins which inputs read, how a
 * refusal is worded and what is written back. A table row given to expect_reads holds two expected
 * errors, equal when built with both and separate where the two reading routes differ, as for a
 * repeated key. Records may come as objects or as arrays by position, and both forms are tried.
 * The last tests build pages in code and run sort_deliveries, which puts a page into the state
 * newest first, at most fifty items, together with the page's cursor.
 */
#include "protocol/cloud_notify_results.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::both;
using record_test::error_of;
using record_test::expect_reads;
using record_test::expect_round_trip;
using record_test::written;

// Each member has its own value, so a reader that swaps two of them fails the comparison with {1,
// 2, 3, 4, "d", "m"} in the report test.
constexpr const char* kUsage =
    R"({"dailyUsed":1,"dailyLimit":2,"monthlyUsed":3,"monthlyLimit":4,"dailyResetAt":"d","monthlyResetAt":"m"})";

// Joins plain text: id and created_at are not escaped, so a quote or backslash in either would
// break the JSON. The thirteen members stand in the order the writer uses, with error and sentAt
// spelled out as null, so the same text also serves for the round trip in the page test.
std::string notify_delivery(const std::string& id, const std::string& created_at) {
    return R"({"id":")" + id + R"(","event":"e","title":"t","channelId":"c","channelKind":"k","channelName":"n",)"
           R"("deviceName":"m","status":"s","attempts":1,"maxAttempts":3,"error":null,"createdAt":")" +
           created_at + R"(","sentAt":null})";
}

// Neither member is required: {} and [] both read. A null usage is accepted, but a null results is
// refused although leaving it out is fine.
TEST(NotifyReportResponse, ReadingTable) {
    const std::string usage = kUsage;
    // An empty error means that the text reads. The first missing member in declared order is the
    // one named, so a result of {} complains of deliveryId and not of outcome. One bad result
    // fails the whole answer: in the row of three only the middle one lacks outcome, yet nothing
    // is read.
    expect_reads<NotifyReportResponse>({
        both("empty object", "{}", ""),
        both("empty array", "[]", ""),
        both("results and usage", R"({"results":[{"deliveryId":"d","outcome":"sent"}],"usage":)" + usage + "}", ""),
        both("results null", R"({"results":null})", "invalid type: null, expected a sequence"),
        both("results a map", R"({"results":{}})", "invalid type: map, expected a sequence"),
        both("usage null", R"({"usage":null})", ""),
        both("usage missing a member", R"({"usage":{"dailyUsed":1}})", "missing field `dailyLimit`"),
        both("usage count beyond u32", R"({"usage":[4294967296,0,0,0,"",""]})",
             "invalid value: integer `4294967296`, expected u32"),
        both("usage count at the u32 limit", R"({"usage":[4294967295,0,0,0,"",""]})", ""),
        both("members other than the two", R"({"batch":7,"results":[{"deliveryId":"d","outcome":"o","extra":[1]}]})", ""),
        {"results twice", R"({"results":[],"results":[]})", "", "duplicate field `results`"},
        {"usage twice", R"({"usage":null,"usage":null})", "", "duplicate field `usage`"},
        both("result without outcome", R"({"results":[{"deliveryId":"d"}]})", "missing field `outcome`"),
        both("result without either", R"({"results":[{}]})", "missing field `deliveryId`"),
        both("result id a number", R"({"results":[{"deliveryId":5,"outcome":"o"}]})",
             "invalid type: integer `5`, expected a string"),
        {"result member twice", R"({"results":[{"deliveryId":"a","deliveryId":"b","outcome":"o"}]})", "",
         "duplicate field `deliveryId`"},
        both("result as two strings", R"({"results":[["d","o"]]})", ""),
        both("result of one element", R"({"results":[["d"]]})",
             "invalid length 1, expected struct NotifyReportResult with 2 elements"),
        both("result of three elements", R"({"results":[["d","o","x"]]})",
             "invalid length 3, expected fewer elements in array"),
        both("one bad result among many", R"({"results":[["a","o"],{"deliveryId":"b"},["c","o"]]})",
             "missing field `outcome`"),
        both("positional of two", R"([[["d","o"]],null])", ""),
        both("positional of three", "[[],null,1]", "invalid length 3, expected fewer elements in array"),
        both("a string", R"("ok")", R"(invalid type: string "ok", expected struct NotifyReportResponse)"),
        both("a result that is a string", R"({"results":["ok"]})",
             R"(invalid type: string "ok", expected struct NotifyReportResult)"),
    });
    // The report task reads the answer's text: a repeat is refused, an over-long array worded alike.
    const struct {
        const char* text;
        // Compared whole, with the position. Column 25 in the first row is the bracket that closes
        // the inner array of three; column 23 in the last is the closing quote of the second
        // results key, so the repeat is refused before its value is read.
        const char* error;
    } texts[] = {
        {R"({"results":[["d","o","x"]]})", "invalid length 3, expected fewer elements in array at line 1 column 25"},
        {"[[],null,1]", "invalid length 3, expected fewer elements in array at line 1 column 11"},
        {R"({"results":[],"results":[]})", "duplicate field `results` at line 1 column 23"},
    };
    for (const auto& row : texts) {
        SCOPED_TRACE(row.text);
        auto read = NotifyReportResponse::from_json(row.text);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().display(), row.error);
    }
    // The rows above carry no expected content, so it is checked here. The first result has its
    // members in reverse order and is matched by name; the second is an array and is matched by
    // position, id first.
    auto read = NotifyReportResponse::from_value(*json_text::parse_value(
        R"({"results":[{"outcome":"sent","deliveryId":"a"},["b","limited"]],"usage":)" + usage + "}"));
    ASSERT_TRUE(read.ok()) << read.error().display();
    ASSERT_EQ(read->results.size(), 2u);
    EXPECT_EQ(read->results[0], (NotifyReportResult{"a", "sent"}));
    EXPECT_EQ(read->results[1], (NotifyReportResult{"b", "limited"}));
    EXPECT_EQ(read->usage, (CloudNotifyUsageDto{1, 2, 3, 4, "d", "m"}));
}

TEST(CloudNotifyCatalog, ReadingTable) {
    const struct {
        const char* name;
        const char* json;
        const char* error;  // "" = reads
        // Expected length of kinds, compared only when the read succeeds; the 0 in the failing
        // rows is a filler.
        std::size_t kinds;
    } rows[] = {
        {"only another member", R"({"plan":"free"})", "", 0},
        {"empty object", "{}", "", 0},
        {"empty array", "[]", "", 0},
        {"one kind of each form", R"( {"kinds":[{"kind":"email","available":true,"x":1},["telegram",false]]} )", "", 2},
        {"array form", R"([[{"kind":"email","available":true}]])", "", 1},
        {"kinds twice", R"({"kinds":[],"kinds":[]})", "duplicate field `kinds` at line 1 column 19", 0},
        {"kinds null", R"({"kinds":null})", "invalid type: null, expected a sequence at line 1 column 13", 0},
        {"kinds a map", R"({"kinds":{}})", "invalid type: map, expected a sequence at line 1 column 9", 0},
        {"kind without available", R"({"kinds":[{"kind":"email"}]})", "missing field `available` at line 1 column 26", 0},
        {"kind available twice", R"({"kinds":[{"kind":"e","available":true,"available":true}]})",
         "duplicate field `available` at line 1 column 50", 0},
        {"kind of one element", R"({"kinds":[["email"]]})",
         "invalid length 1, expected struct CloudNotifyKindDto with 2 elements at line 1 column 19", 0},
        {"kind of three elements", R"({"kinds":[["email",true,1]]})",
         "invalid length 3, expected 2 elements in sequence at line 1 column 26", 0},
        {"a string", R"("kinds")", R"(invalid type: string "kinds", expected struct Catalog at line 1 column 7)", 0},
        {"null", "null", "invalid type: null, expected struct Catalog at line 1 column 4", 0},
        {"malformed", R"({"kinds":[)", "EOF while parsing a list at line 1 column 10", 0},
    };
    // The errors here carry a column, which marks how far the reader got. In {"kinds":null} it is
    // 13, the end of null, but {"kinds":{}} gives 9, the colon, because the brace is not yet
    // taken. A missing available shows only at the kind's closing brace, column 26.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto read = CloudNotifyCatalog::from_json(row.json);
        EXPECT_EQ(error_of(read), row.error);
        if (read.ok()) {
            EXPECT_EQ(read->kinds.size(), row.kinds);
        }
    }
    auto both_forms = CloudNotifyCatalog::from_json(R"({"kinds":[{"kind":"email","available":true},["telegram",false]]})");
    ASSERT_TRUE(both_forms.ok());
    EXPECT_EQ(both_forms->kinds, (std::vector<CloudNotifyKindDto>{{"email", true}, {"telegram", false}}));
    // Nested past the reader's limit, as a hostile answer might be.
    const std::string deep = R"({"kinds":[],"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
    // The depth sits under x, which is not a member of the catalog: a value that is skipped counts
    // towards the limit too, so the 200 nested arrays are refused although kinds itself is well
    // formed.
    auto too_deep = CloudNotifyCatalog::from_json(deep);
    ASSERT_FALSE(too_deep.ok());
    EXPECT_NE(too_deep.error().message().find("recursion limit exceeded"), std::string::npos) << too_deep.error().display();
}

TEST(CloudNotifyDeliveriesPage, ReadingTableAndWriter) {
    const std::string item = notify_delivery("d1", "2024-01-01");
    // By position a delivery needs twelve values, because createdAt is the twelfth and required;
    // sentAt, the thirteenth, may be left off the end. error is nullable as well but stands before
    // createdAt, so an array must hold its place with null. With eleven values the read stops at
    // createdAt and reports length 11.
    expect_reads<CloudNotifyDeliveriesPage>({
        both("items and cursor", R"({"items":[)" + item + R"(],"nextCursor":"c2"})", ""),
        both("without nextCursor", R"({"items":[]})", ""),
        both("nextCursor null", R"({"items":[],"nextCursor":null})", ""),
        both("without items", R"({"nextCursor":"c"})", "missing field `items`"),
        both("items null", R"({"items":null})", "invalid type: null, expected a sequence"),
        both("items a map", R"({"items":{}})", "invalid type: map, expected a sequence"),
        {"items twice", R"({"items":[],"items":[]})", "", "duplicate field `items`"},
        both("second item without createdAt",
             R"({"items":[)" + item + R"(,{"id":"d","event":"e","title":"t","channelId":"c","channelKind":"k",)"
             R"("channelName":"n","deviceName":"m","status":"s","attempts":1,"maxAttempts":3}]})",
             "missing field `createdAt`"),
        both("attempts beyond u32", R"({"items":[["d","e","t","c","k","n","m","s",4294967296,3,null,"x"]]})",
             "invalid value: integer `4294967296`, expected u32"),
        both("attempts negative", R"({"items":[["d","e","t","c","k","n","m","s",-1,3,null,"x"]]})",
             "invalid value: integer `-1`, expected u32"),
        both("attempts fractional", R"({"items":[["d","e","t","c","k","n","m","s",1.5,3,null,"x"]]})",
             "invalid type: floating point `1.5`, expected u32"),
        both("delivery of twelve elements", R"({"items":[["d","e","t","c","k","n","m","s",4294967295,3,null,"x"]]})", ""),
        both("delivery of eleven elements", R"({"items":[["d","e","t","c","k","n","m","s",1,3,null]]})",
             "invalid length 11, expected struct CloudNotifyDeliveryDto with 13 elements"),
        both("positional of the items alone", "[[]]", ""),
        both("empty positional", "[]", "invalid length 0, expected struct CloudNotifyDeliveriesPage with 2 elements"),
        {"positional of three", R"([[],"c",1])", "invalid length 3, expected fewer elements in array",
         "invalid length 3, expected 2 elements in sequence"},
        both("a string", R"("page")", R"(invalid type: string "page", expected struct CloudNotifyDeliveriesPage)"),
    });
    const auto last = expect_round_trip<CloudNotifyDeliveriesPage>(R"({"items":[)" + item + R"(],"nextCursor":null})");
    // Leaving nextCursor out gives the same record as writing it as null.
    EXPECT_EQ(*CloudNotifyDeliveriesPage::from_json(R"({"items":[)" + item + "]}"), last);
    const auto more = expect_round_trip<CloudNotifyDeliveriesPage>(R"({"items":[],"nextCursor":"c2"})");
    EXPECT_EQ(more.to_rpc_result(), *json_text::parse_value(R"({"items":[],"nextCursor":"c2"})"));
}

TEST(CloudNotifyDeliveriesPage, MembersOutsideTheTableAreDropped) {
    // The input leaves out error, sentAt and nextCursor and adds priority. Written back, the three
    // appear as null and priority is gone, so a record that is read and rewritten need not give
    // the text that came in.
    auto page = CloudNotifyDeliveriesPage::from_json(R"({"items":[{"id":"d","event":"e","title":"t","channelId":"c",)"
                                                     R"("channelKind":"k","channelName":"n","deviceName":"m","status":"s",)"
                                                     R"("attempts":0,"maxAttempts":0,"createdAt":"x","priority":9}]})");
    ASSERT_TRUE(page.ok()) << page.error().display();
    EXPECT_EQ(written(*page), R"({"items":[{"id":"d","event":"e","title":"t","channelId":"c","channelKind":"k",)"
                              R"("channelName":"n","deviceName":"m","status":"s","attempts":0,"maxAttempts":0,)"
                              R"("error":null,"createdAt":"x","sentAt":null}],"nextCursor":null})");
}

TEST(CloudNotifyResults, ReadingTables) {
    expect_reads<CloudNotifyEmailCodeResult>({
        both("both counts", R"({"resendAfterSecs":60,"expiresInSecs":4294967295})", ""),
        both("count beyond u32", R"({"resendAfterSecs":60,"expiresInSecs":4294967296})",
             "invalid value: integer `4294967296`, expected u32"),
        both("without expiresInSecs", R"({"resendAfterSecs":60})", "missing field `expiresInSecs`"),
        both("a string", R"("x")", R"(invalid type: string "x", expected struct CloudNotifyEmailCodeResult)"),
    });
    // latencyMs is a u64 where the counts in the other records are u32: 18446744073709551615,
    // which is 2^64 - 1, has to read, and -1 is refused for its value, not its type.
    expect_reads<CloudNotifyTestResult>({
        both("success without error", R"({"success":true,"latencyMs":18446744073709551615})", ""),
        both("error null", R"({"success":false,"error":null,"latencyMs":0})", ""),
        both("negative latency", R"({"success":false,"latencyMs":-1})", "invalid value: integer `-1`, expected u64"),
        both("without success", R"({"latencyMs":1})", "missing field `success`"),
        both("null", "null", "invalid type: null, expected struct CloudNotifyTestResult"),
    });
    expect_reads<CloudNotifyTelegramBindDto>({
        both("all three", R"({"code":"c","deepLink":"l","expiresAt":"t"})", ""),
        both("without deepLink", R"({"code":"c","expiresAt":"t"})", "missing field `deepLink`"),
        both("a number", "1", "invalid type: integer `1`, expected struct CloudNotifyTelegramBindDto"),
    });
    // A pending status reads with or without channel, but a channel that is present is checked in
    // full. createdAt is its eleventh and last value, so an array of ten is refused, while null is
    // accepted in the ninth and tenth places.
    expect_reads<CloudNotifyTelegramBindStatusDto>({
        both("pending without channel", R"({"status":"pending"})", ""),
        both("channel null", R"({"status":"pending","channel":null})", ""),
        both("bound channel", R"({"status":"bound","channel":["c","telegram","n",true,[],"t",[],"ok",null,null,"x"]})", ""),
        both("channel of ten elements", R"({"status":"bound","channel":["c","telegram","n",true,[],"t",[],"ok",null,null]})",
             "invalid length 10, expected struct CloudNotifyChannelDto with 11 elements"),
        both("a boolean", "true", "invalid type: boolean `true`, expected struct CloudNotifyTelegramBindStatusDto"),
    });
    // These texts spell out null for what is not set, because the writer leaves no member out.
    expect_round_trip<CloudNotifyTestResult>(R"({"success":false,"error":null,"latencyMs":12})");
    expect_round_trip<CloudNotifyTelegramBindStatusDto>(R"({"status":"pending","channel":null})");
    expect_round_trip<CloudNotifyEmailCodeResult>(R"({"resendAfterSecs":60,"expiresInSecs":600})");
    expect_round_trip<CloudNotifyTelegramBindDto>(R"({"code":"c","deepLink":"https://t/x","expiresAt":"t"})");
}

// Sets the two members that the sort compares and leaves the rest at their defaults, so the order
// seen below can come only from created_at, then id, then page order.
CloudNotifyDeliveryDto sort_delivery(std::string id, std::string created_at) {
    CloudNotifyDeliveryDto delivery;
    delivery.id = std::move(id);
    delivery.created_at = std::move(created_at);
    return delivery;
}

std::vector<std::string> sort_ids(const std::vector<CloudNotifyDeliveryDto>& deliveries) {
    std::vector<std::string> ids;
    for (const auto& d : deliveries) ids.push_back(d.id);
    return ids;
}

TEST(SortDeliveries, SixtyItemsKeepTheFiftyNewestAndTheCursor) {
    CloudNotifyStateDto state;
    // This flag and the time below are marks: sort_deliveries has to leave both as they are, which
    // the end of the test checks.
    state.reporting = true;
    state.updated_at_unix_ms = 7;
    state.recent_deliveries = {sort_delivery("old", "1999")};
    CloudNotifyDeliveriesPage page;
    // Times 00..59 in a shuffled order; two ties on the newest time, told apart by id.
    for (int i = 0; i < 60; ++i) {
        // 37 and 60 share no factor, so i from 0 to 59 gives each time once, in the order 0, 37,
        // 14, 51 and so on.
        const int t = (i * 37) % 60;
        // The padding matters because times are compared as text: without it "9" would sort above
        // "12".
        page.items.push_back(sort_delivery(fmt::format("id{:02}", t), fmt::format("2024-05-01T00:00:{:02}Z", t)));
    }
    // On equal times the larger id comes first. z-tie, id59 and a-tie therefore follow from z > i
    // > a in the first byte, an order that differs from the one in which the three were added.
    page.items.push_back(sort_delivery("a-tie", "2024-05-01T00:00:59Z"));
    page.items.push_back(sort_delivery("z-tie", "2024-05-01T00:00:59Z"));
    page.next_cursor = "next";
    cloud_notify::sort_deliveries(state, page);

    // Asserted first because fixed positions are indexed below. Of the 62 items the cut drops
    // twelve, those with times 11 down to 00.
    ASSERT_EQ(state.recent_deliveries.size(), 50u);
    const auto ids = sort_ids(state.recent_deliveries);
    EXPECT_EQ(ids[0], "z-tie");
    EXPECT_EQ(ids[1], "id59");
    EXPECT_EQ(ids[2], "a-tie");
    EXPECT_EQ(ids[3], "id58");
    // 62 items: the 50 kept reach down to time 12 (59 three times, then 58 to 12).
    EXPECT_EQ(ids.back(), "id12");
    // The comparison has to be strict: with >= the three equal times at the front would count as
    // unsorted.
    EXPECT_TRUE(std::is_sorted(state.recent_deliveries.begin(), state.recent_deliveries.end(),
                               [](const auto& a, const auto& b) { return a.created_at > b.created_at; }));
    EXPECT_EQ(state.recent_next_cursor, "next");
    EXPECT_TRUE(state.reporting);
    EXPECT_EQ(state.updated_at_unix_ms, 7);
}

TEST(SortDeliveries, ComparesBytesAndKeepsEqualItemsInOrder) {
    CloudNotifyStateDto state;
    CloudNotifyDeliveriesPage page;
    // A prefix counts as smaller; bytes above 0x7f sort above ASCII; equal items stay in page order.
    page.items = {sort_delivery("p", "2024"), sort_delivery("same", "2024-1"), sort_delivery("u", "2024-\xc3\xa9"),
                  sort_delivery("same", "2024-1"), sort_delivery("q", "2024-0")};
    // The fourth item now differs from the second in its title alone. The sort does not look at
    // the title, so the two still count as equal and the title tells which of them came first.
    page.items[3].title = "second";
    cloud_notify::sort_deliveries(state, page);
    // After "2024-" the byte 0xc3 beats '1' (0x31), which beats '0' (0x30), and the bare "2024"
    // comes last as a prefix. Compared as signed chars, 0xc3 would be negative and u would fall
    // behind q.
    EXPECT_EQ(sort_ids(state.recent_deliveries), (std::vector<std::string>{"u", "same", "same", "q", "p"}));
    EXPECT_EQ(state.recent_deliveries[1].title, "");
    EXPECT_EQ(state.recent_deliveries[2].title, "second");
    EXPECT_FALSE(state.recent_next_cursor.has_value());
}

TEST(SortDeliveries, OneItemAndAnEmptyPage) {
    CloudNotifyStateDto state;
    // An old cursor must not outlive its page: the page below has none, so the state has to end
    // with none.
    state.recent_next_cursor = "stale";
    CloudNotifyDeliveriesPage one;
    one.items = {sort_delivery("only", "2024")};
    cloud_notify::sort_deliveries(state, one);
    // The page is compared after the call, so this also needs sort_deliveries to leave the
    // caller's items in place.
    EXPECT_EQ(state.recent_deliveries, one.items);
    EXPECT_FALSE(state.recent_next_cursor.has_value());

    // The state still holds the item from the first call, so the empty list below shows that a
    // page replaces the earlier list and is not merged into it. The cursor is taken even from a
    // page without items.
    CloudNotifyDeliveriesPage empty;
    empty.next_cursor = "c9";
    cloud_notify::sort_deliveries(state, empty);
    EXPECT_TRUE(state.recent_deliveries.empty());
    EXPECT_EQ(state.recent_next_cursor, "c9");
}

}  // namespace
}  // namespace quorvale::protocol
