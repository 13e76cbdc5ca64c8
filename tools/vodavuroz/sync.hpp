// sync.hpp: the account's synced settings: one server revision, one item per key with the
// revision and the device that last wrote it, and the devices' open event streams.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "event_stream.hpp"

namespace vodavuroz {

struct SyncItem {
    json::value value;
    bool deleted = false;
    std::uint64_t version = 0;
    std::string device_id;
    std::optional<std::int64_t> edited_at;
};

struct SyncStore {
    std::uint64_t revision = 0;
    std::map<std::string, SyncItem> items;
    std::vector<std::shared_ptr<EventStream>> streams;
};

// The routes under /api/v1/sync/ but the event stream; nothing for other paths.
std::optional<Answer> handle_sync(SyncStore& store, const Request& req, const std::string& path, const std::string& query,
                                  const json::object& body);

// The settings event stream on the request's socket, until either side closes.
net::awaitable<void> serve_sync_stream(tcp::socket socket, SyncStore& store);

// Test routes, not recorded: push raw bytes to every open stream, write as another device, read
// the store, close every stream; nothing for other paths.
std::optional<Answer> handle_sync_test_route(SyncStore& store, const std::string& path, const std::string& body_text);

}  // namespace vodavuroz
