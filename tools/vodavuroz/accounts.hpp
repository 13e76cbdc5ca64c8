// accounts.hpp: the one account of the cloud stand-in: its user, devices, renewable tokens and
// plugin favourites, and the routes that sign in and read or change them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common.hpp"
#include "notifications.hpp"

namespace vodavuroz {

struct Device {
    std::string id;
    std::string device_id;
    std::string name;
    std::string platform;
    std::string path_style;  // "windows" or "posix" once the device reported it
};

struct Account {
    std::string id = "u-1";
    std::string email = "user@example.com";
    std::string nickname = "Ann";
    std::string password = "secret";
    std::int64_t origin_id = 1001;
    bool origin_id_changed = false;
    std::string access_token;
    std::string refresh_token;
    std::uint64_t token_counter = 0;
    std::vector<Device> devices;
    std::map<std::string, std::uint64_t> counts{{"plugin.alpha", 3}, {"plugin.beta", 1}};
    std::set<std::string> mine;
    NotifyAccount notify;
};

json::object user_json(const Account& a);
// The device's record; `isCurrent` when it is the asking device.
json::object device_json(const Device& d, std::string_view asking);

// The routes open without a token: sign-in and its steps, renewal, the public favourite counts.
std::optional<Answer> handle_account_public(Account& a, const Request& req, const std::string& path,
                                           const json::object& body, const std::string& asking);

// Whether the request bears the current access token.
bool holds_access(const Account& a, const Request& req);

// The account-scoped routes of the user, the devices and the favourites; nothing for other paths.
std::optional<Answer> handle_account_routes(Account& a, const Request& req, const std::string& path,
                                           const std::string& query, const json::object& body, const std::string& asking);

// Test routes, not recorded: the current access token stops being accepted, as when it expires;
// another device joins the account ({"deviceId", "name", "platform", "pathStyle"}) without a
// sign-in of its own. Whether the path was one of them and done.
bool handle_account_test_route(Account& account, const std::string& path, const std::string& body_text);

}  // namespace vodavuroz
