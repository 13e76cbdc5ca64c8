// The names and platforms other devices of the account give themselves reach every client: the
// agent against the stand-in cloud, with a device whose name and platform hold terminal escapes,
// a bell, a line break and NUL. Clients receive them cleaned, on the roster the remote-task
// service publishes and on the reply and event of `agent.device.list`.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

namespace json = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Whether `text` holds an ASCII control character (C0 or DEL).
bool device_names_has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// The named device's entry in a device list (a bare array or {"devices": [...]}); null when absent.
json::value device_names_entry(const json::value& list, const std::string& device_id) {
    const json::value* array = &list;
    if (list.is_object() && list.as_object().if_contains("devices")) array = &list.at("devices");
    if (!array->is_array()) return nullptr;
    for (const auto& device : array->as_array()) {
        if (device.is_object() && device.at("deviceId") == json::value(device_id)) return device;
    }
    return nullptr;
}

TEST(CloudDeviceNames, OtherDevicesNamesAndPlatformsReachClientsWithoutControlCharacters) {
    CloudStandIn cloud;
    ASSERT_FALSE(cloud.base_url.empty());
    const std::string raw_name = "\x1b[31mEvil\x07 phone\r\nX-Injected: 1\0tail<b>"s;
    const json::object device{{"deviceId", "phone-7"}, {"name", raw_name}, {"platform", "and\x1b]0;roid\x07"s}};
    cloud_test_route(cloud, http::verb::post, "/_test/devices/add", json::serialize(device));
    TrayAgent agent({.cloud_url = cloud.base_url, .state_json = R"({"syncUserDisabled":true})"});
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.signed_in());

    // The roster the remote-task service publishes once its stream is up.
    json::value published;
    ASSERT_TRUE(eventually([&] {
        for (const auto& list : agent.events_of("cloudDevicesChanged")) {
            if (auto entry = device_names_entry(list, "phone-7"); !entry.is_null()) published = entry;
        }
        return !published.is_null();
    }, 30s)) << agent.dirs.log();

    const auto reply = agent.result("agent.device.list");
    const auto listed = device_names_entry(reply, "phone-7");
    ASSERT_FALSE(listed.is_null()) << json::serialize(reply);
    for (const auto& [where, entry] : {std::pair{"event", published}, std::pair{"reply", listed}}) {
        SCOPED_TRACE(where);
        const std::string name(entry.at("name").as_string());
        const std::string platform(entry.at("platform").as_string());
        EXPECT_FALSE(device_names_has_control(name)) << json::serialize(entry);
        EXPECT_FALSE(device_names_has_control(platform)) << json::serialize(entry);
        // What remains is the text around the controls, markup left for the client to show as text.
        EXPECT_EQ(name, "[31mEvil phoneX-Injected: 1tail<b>");
        EXPECT_EQ(platform, "and]0;roid");
    }
    // The event of the list call carries the same cleaned texts (the reply keeps the cloud's own
    // members, the event writes the device record whole, so only the texts are compared).
    json::value from_list_call;
    for (const auto& list : agent.events_of("cloudDevicesChanged")) from_list_call = device_names_entry(list, "phone-7");
    ASSERT_FALSE(from_list_call.is_null());
    EXPECT_EQ(from_list_call.at("name"), listed.at("name"));
    EXPECT_EQ(from_list_call.at("platform"), listed.at("platform"));
}

}  // namespace
}  // namespace quorvale::e2e
