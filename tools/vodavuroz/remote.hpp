// remote.hpp: the account's remote tasks (downloads sent from one device to another) with the
// devices' open task event streams. Every change is pushed to every open stream as one "data:"
// line, as the real service tells all of the account's devices.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common.hpp"
#include "event_stream.hpp"

namespace vodavuroz {

struct RemoteStream {
    std::shared_ptr<EventStream> stream;
    std::string device_id;
};

struct RemoteStore {
    std::vector<json::object> tasks;
    std::uint64_t counter = 0;
    std::vector<RemoteStream> streams;
    std::set<std::string> online;
};

// The account-scoped task routes under /api/v1/tasks/ but the event stream; nothing for other paths.
std::optional<Answer> handle_remote(RemoteStore& store, const Request& req, const std::string& path,
                                    const json::object& body, const std::string& asking);

// The task event stream of one device on the request's socket, until either side closes.
net::awaitable<void> serve_remote_stream(tcp::socket socket, RemoteStore& store, std::string device_id);

// Test routes, not recorded: raw bytes to every open task stream, closing them, a dispatch or a
// command as another device, many tasks at once, the whole list; nothing for other paths.
std::optional<Answer> handle_remote_test_route(RemoteStore& store, const std::string& path, const std::string& body_text);

}  // namespace vodavuroz
