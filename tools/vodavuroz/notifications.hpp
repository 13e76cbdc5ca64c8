// notifications.hpp: the account's notification side (channels, usage, past deliveries) with the
// CDN routes and this device's metadata, which the agent's notification settings read beside it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"

namespace vodavuroz {

struct Device;

struct NotifyChannel {
    std::string id;
    std::string kind;
    std::string name;
    bool enabled = true;
    json::array events;
    json::array addresses;
};

// The account's notification side: channels, usage and 60 past deliveries, newest first.
struct NotifyAccount {
    std::vector<NotifyChannel> channels;
    std::uint64_t channel_counter = 0;
    std::uint64_t daily_used = 0;
    std::uint64_t bind_counter = 0;
    std::vector<json::object> deliveries;
    NotifyAccount() {
        for (int i = 60; i >= 1; --i) {
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "2026-01-01T00:%02d:00Z", i - 1);
            char id[16];
            std::snprintf(id, sizeof id, "d-%02d", i);
            deliveries.push_back(json::object{{"id", id}, {"event", "task.completed"}, {"title", "done"},
                                              {"channelId", "ch-0"}, {"channelKind", "email"}, {"channelName", "Mail"},
                                              {"deviceName", "desk"}, {"status", "sent"}, {"attempts", 1},
                                              {"maxAttempts", 3}, {"error", nullptr}, {"createdAt", stamp},
                                              {"sentAt", stamp}});
        }
    }
};

// The public catalog of channel kinds; nothing for other paths.
std::optional<Answer> handle_notify_public(const Request& req, const std::string& path);

// The account-scoped notification, CDN and device-metadata routes; nothing for other paths.
std::optional<Answer> handle_notify_routes(NotifyAccount& n, std::vector<Device>& devices, const Request& req,
                                           const std::string& path, const std::string& query, const json::object& body,
                                           const std::string& asking);

}  // namespace vodavuroz
