/*
 * Checks the list reader of webhook deliveries on two paths, from a parsed JSON value and from a
 * Content, and the writer that appends the list as a field. Both readers get the same text, and
 * each row names the two expected results side by side. One complete delivery is the base: many
 * cases change a single member of it, and the last test writes it, edits it and reads it back.
 */
#include "protocol/webhook.hpp"

#include <limits>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "protocol/tape.hpp"

namespace quorvale::protocol {
namespace {

// Every member set, in declaration order, as the writer writes it.
constexpr const char* kWebhookDelivery =
    R"({"deliveryId":"d1","timestampMs":1700000000000,"event":"task.completed","endpointId":"e1","endpointName":"Home","url":"https://h/x","requestHeaders":"content-type: application/json\nx-sig: 1","requestBody":"{\"a\":1}","statusCode":200,"responseBody":"","latencyMs":12,"attempts":1,"success":true,"error":""})";

// kWebhookDelivery with `member` replaced by `value` (or removed when `value` is null).
std::string with_member(std::string_view member, const char* value) {
    // Edits a parsed copy, so the result stays valid JSON. value is itself JSON text: a string
    // needs its own quotes, as in the empty error case, and the text null would set the member to
    // null rather than remove it.
    json::object object = json_text::parse_value(kWebhookDelivery)->as_object();
    if (value == nullptr) object.erase(member);
    else object[member] = *json_text::parse_value(value);
    std::string out = "[";
    out += json::serialize(object);
    out += "]";
    return out;
}

TEST(WebhookDelivery, ListReadingRules) {
    // The range cases sit one step past the limits: i32 runs from -2147483648 to 2147483647, and
    // i64 ends at 9223372036854775807. Array elements follow the declaration order, so thirteen
    // lack error, which has no default. Fifteen elements is the row where the two paths word the
    // error differently.
    const struct {
        const char* name;
        std::string json;
        const char* value_error;
        const char* content_error;
    } cases[] = {
        {"empty list", "[]", "", ""},
        {"full entry", std::string("[") + kWebhookDelivery + "]", "", ""},
        {"empty error text", with_member("error", R"("")"), "", ""},
        {"negative status code", with_member("statusCode", "-1"), "", ""},
        {"largest timestamp", with_member("timestampMs", "9223372036854775807"), "", ""},
        {"extra member", with_member("retry", "[1,2]"), "", ""},
        {"not a list", kWebhookDelivery, "invalid type: map, expected a sequence", "invalid type: map, expected a sequence"},
        {"entry of the wrong kind", "[null]", "invalid type: null, expected struct WebhookDeliveryDto",
         "invalid type: null, expected struct WebhookDeliveryDto"},
        {"no error member", with_member("error", nullptr), "missing field `error`", "missing field `error`"},
        {"status code beyond i32", with_member("statusCode", "2147483648"),
         "invalid value: integer `2147483648`, expected i32", "invalid value: integer `2147483648`, expected i32"},
        {"attempts below i32", with_member("attempts", "-2147483649"),
         "invalid value: integer `-2147483649`, expected i32", "invalid value: integer `-2147483649`, expected i32"},
        {"fractional timestamp", with_member("timestampMs", "1.5"), "invalid type: floating point `1.5`, expected i64",
         "invalid type: floating point `1.5`, expected i64"},
        {"latency beyond i64", with_member("latencyMs", "9223372036854775808"),
         "invalid value: integer `9223372036854775808`, expected i64",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"headers as an object", with_member("requestHeaders", "{}"), "invalid type: map, expected a string",
         "invalid type: map, expected a string"},
        {"success as a number", with_member("success", "1"), "invalid type: integer `1`, expected a boolean",
         "invalid type: integer `1`, expected a boolean"},
        {"array of fourteen", R"([["d",1,"e","i","n","u","h","b",200,"r",5,1,true,""]])", "", ""},
        {"array of thirteen", R"([["d",1,"e","i","n","u","h","b",200,"r",5,1,true]])",
         "invalid length 13, expected struct WebhookDeliveryDto with 14 elements",
         "invalid length 13, expected struct WebhookDeliveryDto with 14 elements"},
        {"array of fifteen", R"([["d",1,"e","i","n","u","h","b",200,"r",5,1,true,"",0]])",
         "invalid length 15, expected fewer elements in array", "invalid length 15, expected 14 elements in sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The parse results are dereferenced unchecked, so a case must be valid JSON; syntax
        // errors don't belong in this table.
        auto value = WebhookDeliveryDto::vec_from_value(*json_text::parse_value(c.json));
        auto content = WebhookDeliveryDto::vec_from_content(*Content::parse(c.json));
        EXPECT_EQ(value.ok() ? "" : value.error().display(), c.value_error);
        EXPECT_EQ(content.ok() ? "" : content.error().display(), c.content_error);
    }
}

TEST(WebhookDelivery, RepeatedMemberIsRefusedOnTheContentPath) {
    // substr(1) drops the opening brace, so the text starts with one error member and ends with
    // another. A json::object keeps one entry per key, so the repeat would be gone before the
    // value path could see it.
    const std::string text = R"([{"error":"a",)" + std::string(kWebhookDelivery).substr(1) + "]";
    auto content = WebhookDeliveryDto::vec_from_content(*Content::parse(text));
    ASSERT_FALSE(content.ok());
    EXPECT_EQ(content.error().display(), "duplicate field `error`");
}

TEST(WebhookDelivery, WritesDeclarationOrderAndRoundTrips) {
    // The writer appends to out and places the comma itself: none after the opening brace here,
    // one after the type member further down. The caller closes the object.
    std::string out = "{";
    WebhookDeliveryDto::write_json_list_field(out, "webhookDeliveries", {});
    out += "}";
    EXPECT_EQ(out, R"({"webhookDeliveries":[]})");

    // Members in reverse order, with an extra one: written back in declaration order, without it.
    json::object reversed;
    const json::object forward = json_text::parse_value(kWebhookDelivery)->as_object();
    reversed["extra"] = 1;
    // end() can't be dereferenced, so the step back comes before the access; the loop stops once
    // the first member has been copied.
    for (auto it = forward.end(); it != forward.begin();) {
        --it;
        reversed[it->key()] = it->value();
    }
    auto list = WebhookDeliveryDto::vec_from_value(json::array{reversed, *json_text::parse_value(kWebhookDelivery)});
    ASSERT_TRUE(list.ok()) << list.error().display();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0], (*list)[1]);
    EXPECT_EQ((*list)[0].status_code, 200);
    EXPECT_EQ((*list)[0].request_headers, "content-type: application/json\nx-sig: 1");

    (*list)[1].status_code = -1;
    (*list)[1].timestamp_ms = std::numeric_limits<std::int64_t>::max();
    out = R"({"type":"webhookDeliveriesChanged")";
    WebhookDeliveryDto::write_json_list_field(out, "deliveries", *list);
    out += "}";
    // Builds the expected text of the edited entry. 13 is the length of the old timestamp, and the
    // first "200" in the text is the status code, so each replacement hits the intended member.
    std::string second = kWebhookDelivery;
    second.replace(second.find("1700000000000"), 13, "9223372036854775807");
    second.replace(second.find("200"), 3, "-1");
    EXPECT_EQ(out, std::string(R"({"type":"webhookDeliveriesChanged","deliveries":[)") + kWebhookDelivery + "," + second + "]}");

    // The first bracket opens the list. The length leaves out the prefix and the closing brace, so
    // just the array is read again, this time on the content path.
    const std::size_t list_begin = out.find('[');
    auto again = WebhookDeliveryDto::vec_from_content(*Content::parse(out.substr(list_begin, out.size() - list_begin - 1)));
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(*again, *list);
}

}  // namespace
}  // namespace quorvale::protocol
