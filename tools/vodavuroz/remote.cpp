// remote.cpp: dispatches, status and progress reports and commands on the account's remote tasks.
#include "remote.hpp"

#include <algorithm>

namespace vodavuroz {

namespace {

// Keeps the remote tasks as JSON objects in a RemoteStore and tells the open event streams what
// happens to them. A dispatch adds a task, status and progress reports overwrite its fields, and
// commands are passed on, with cancel and delete also applied here. The test routes share
// remote_dispatch and remote_command with the client routes, so both give the same events. A
// device must open its stream before it can report presence. Pointers from remote_find refer into
// the task list and must not be used once tasks are added or erased.
json::object* remote_find(RemoteStore& store, const std::string& id) {
    for (auto& task : store.tasks) {
        if (task.at("id").as_string() == id) return &task;
    }
    return nullptr;
}

// Serialized JSON has no raw line breaks, so one "data:" line holds the whole event and the blank
// line ends it. It goes to each stream in the list, not just the addressed device's;
// send_on_stream drops it for closed ones.
void remote_push(RemoteStore& store, const json::value& event) {
    const std::string line = "data: " + json::serialize(event) + "\n\n";
    for (const auto& open : store.streams) send_on_stream(open.stream, line);
}

void remote_push_task(RemoteStore& store, std::string_view type, const json::object& task) {
    // A copy, so that "type" appears in the event but not in the stored task.
    json::object event = task;
    event["type"] = type;
    remote_push(store, event);
}

// A new pending task from `from` to the body's toDevice, pushed as "task.dispatch".
json::object remote_dispatch(RemoteStore& store, const std::string& from, const json::object& body) {
    const std::string stamp = "2026-01-01T00:00:00Z";
    json::object task{{"id", "rt-" + std::to_string(++store.counter)},
                      {"fromDevice", from},
                      {"toDevice", string_member(body, "toDevice")},
                      {"url", string_member(body, "url")},
                      {"saveDir", nullptr},
                      {"fileName", ""},
                      {"status", "pending"},
                      {"totalBytes", nullptr},
                      {"downloadedBytes", 0},
                      {"speed", 0},
                      {"progress", 0.0},
                      {"error", nullptr},
                      {"createdAt", stamp},
                      {"updatedAt", stamp}};
    // Only strings replace the defaults; otherwise saveDir stays null and fileName stays empty.
    if (const auto* v = body.if_contains("saveDir"); v && v->is_string()) task["saveDir"] = *v;
    if (const auto* v = body.if_contains("fileName"); v && v->is_string()) task["fileName"] = *v;
    store.tasks.push_back(task);
    remote_push_task(store, "task.dispatch", task);
    return task;
}

// A command on a task: pushed to its device; cancel marks it canceled, delete removes it.
std::optional<Answer> remote_command(RemoteStore& store, const std::string& id, const json::object& body) {
    json::object* task = remote_find(store, id);
    // The task is looked up before the action is checked, so an unknown task gives 404 even with a
    // bad action.
    if (task == nullptr) return error_answer(404, "task_not_found", "no such remote task");
    const std::string action = string_member(body, "action");
    if (action != "pause" && action != "resume" && action != "cancel" && action != "delete") {
        return error_answer(400, "validation_error", "unknown action");
    }
    std::string command_id = string_member(body, "commandId");
    // Tasks and commands draw on the same counter: after a first task rt-1, a command without an
    // id of its own becomes cmd-2.
    if (command_id.empty()) command_id = "cmd-" + std::to_string(++store.counter);
    bool delete_files = false;
    if (const auto* v = body.if_contains("deleteFiles"); v && v->is_bool()) delete_files = v->as_bool();
    // Sent before the task is changed or erased: toDevice is read through `task`, and listeners
    // get the command ahead of the status or removal it causes. Pause and resume stop here; the
    // stored status then changes only through a status report.
    remote_push(store, json::object{{"type", "task.command"}, {"toDevice", task->at("toDevice")}, {"taskId", id},
                                    {"action", action}, {"commandId", command_id}, {"deleteFiles", delete_files}});
    if (action == "cancel") {
        (*task)["status"] = "canceled";
        remote_push_task(store, "task.status", *task);
    } else if (action == "delete") {
        // From here on `task` no longer points at this task, so the removal event is built from
        // the id alone.
        store.tasks.erase(std::remove_if(store.tasks.begin(), store.tasks.end(),
                                         [&](const json::object& t) { return t.at("id").as_string() == id; }),
                          store.tasks.end());
        remote_push(store, json::object{{"type", "task.removed"}, {"taskId", id}});
    }
    return json_answer(200, json::object{});
}

}  // namespace

// Gives nothing when no path and method match, and handle_api then goes on to the account routes.
// The fixed paths are tested first, then those that carry a task id between the prefix and
// "/status" or "/command".
std::optional<Answer> handle_remote(RemoteStore& store, const Request& req,
                                    const std::string& path, const json::object& body, const std::string& asking) {
    const auto method = req.method();
    if (path == "/api/v1/tasks/presence" && method == http::verb::post) {
        // A failed write marks a stream closed while it may still be listed, until its read ends,
        // so being in the list is not enough.
        const bool open = std::any_of(store.streams.begin(), store.streams.end(),
                                      [&](const RemoteStream& s) { return s.device_id == asking && !s.stream->closed; });
        if (!open) return error_answer(409, "presence_connection_missing", "no open task event stream for this device");
        store.online.insert(asking);
        return json_answer(200, json::object{});
    }
    if (path == "/api/v1/tasks/remote" && method == http::verb::get) {
        json::array list;
        for (const auto& task : store.tasks) list.push_back(task);
        return json_answer(200, json::object{{"tasks", list}});
    }
    if (path == "/api/v1/tasks/dispatch" && method == http::verb::post) {
        // remote_dispatch makes no such check itself and would store a task with an empty device
        // or url.
        if (string_member(body, "toDevice").empty() || string_member(body, "url").empty()) {
            return error_answer(400, "validation_error", "toDevice and url are required");
        }
        return json_answer(200, json::object{{"task", remote_dispatch(store, asking, body)}});
    }
    if (path == "/api/v1/tasks/progress" && method == http::verb::post) {
        json::array items;
        if (const auto* v = body.if_contains("items"); v && v->is_array()) items = v->as_array();
        for (const auto& item : items) {
            if (!item.is_object()) continue;
            json::object* task = remote_find(store, string_member(item.as_object(), "taskId"));
            // Items for unknown tasks are skipped, so one stale id does not fail the whole report.
            if (task == nullptr) continue;
            for (const char* name : {"downloadedBytes", "speed", "progress"}) {
                // A null or missing figure leaves the stored one as it was.
                if (const auto* v = item.as_object().if_contains(name); v && v->is_number()) (*task)[name] = *v;
            }
        }
        // Listeners get the items as they were sent, including those skipped above.
        remote_push(store, json::object{{"type", "task.progress"}, {"items", items}});
        return json_answer(200, json::object{});
    }
    const std::string prefix = "/api/v1/tasks/";
    for (const std::string suffix : {"/status", "/command"}) {
        // The length test must come first: "/api/v1/tasks/status" has 20 characters and would
        // share its last slash between the prefix (14) and the suffix (7), making the unsigned
        // lengths below wrap around.
        if (path.size() <= prefix.size() + suffix.size() || path.rfind(prefix, 0) != 0 ||
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0 || method != http::verb::post) {
            continue;
        }
        // For "/api/v1/tasks/rt-7/status" this takes 25 - 14 - 7 = 4 characters, "rt-7".
        const std::string id = percent_decode(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
        if (suffix == "/command") return remote_command(store, id, body);
        json::object* task = remote_find(store, id);
        if (task == nullptr) return error_answer(404, "task_not_found", "no such remote task");
        // "pending" is not among them: a dispatch sets it, and a device cannot report it.
        static const std::set<std::string> statuses{"accepted", "downloading", "paused", "completed", "failed", "canceled"};
        const std::string status = string_member(body, "status");
        if (!statuses.contains(status)) return error_answer(400, "validation_error", "unknown status");
        (*task)["status"] = status;
        // A report without a local task carries nulls: the task keeps its figures then.
        if (const auto* v = body.if_contains("totalBytes"); v && (v->is_number() || v->is_null())) (*task)["totalBytes"] = *v;
        if (const auto* v = body.if_contains("downloadedBytes"); v && v->is_number()) (*task)["downloadedBytes"] = *v;
        // A null clears an earlier error, while a missing member keeps it.
        if (const auto* v = body.if_contains("error"); v && (v->is_string() || v->is_null())) (*task)["error"] = *v;
        if (const auto* v = body.if_contains("fileName"); v && v->is_string()) (*task)["fileName"] = *v;
        remote_push_task(store, "task.status", *task);
        return json_answer(200, json::object{{"task", *task}});
    }
    return std::nullopt;
}

// The socket and the device id are taken by value because the coroutine outlives its call; the
// store is a reference and must outlive every stream. The cleanup runs only once hold_event_stream
// has seen the connection end.
net::awaitable<void> serve_remote_stream(tcp::socket socket, RemoteStore& store, std::string device_id) {
    auto stream = std::make_shared<EventStream>(std::move(socket));
    store.streams.push_back(RemoteStream{stream, device_id});
    co_await hold_event_stream(stream);
    store.online.erase(device_id);
    auto& all = store.streams;
    // Matched by pointer and not by device id, so another stream of the same device stays in the
    // list.
    all.erase(std::remove_if(all.begin(), all.end(), [&](const RemoteStream& s) { return s.stream == stream; }), all.end());
}

// serve_connection tries this before it records the request or consults the scenario, and no
// access token is checked. A path with the prefix that matches no route gets its 404 here.
std::optional<Answer> handle_remote_test_route(RemoteStore& store, const std::string& path, const std::string& body_text) {
    if (path.rfind("/_test/tasks", 0) != 0) return std::nullopt;
    const json::object body = body_object(body_text);
    if (path == "/_test/tasks/events") {
        // Sent exactly as received, so the test supplies the "data:" and the blank line itself.
        for (const auto& open : store.streams) send_on_stream(open.stream, body_text);
        return json_answer(200, json::object{{"streams", store.streams.size()}});
    }
    if (path == "/_test/tasks/close-streams") {
        for (const auto& open : store.streams) {
            boost::system::error_code ec;
            // Ends the read in hold_event_stream, after which serve_remote_stream removes the
            // entry. That happens later on the executor, so the list does not change during this
            // loop and the count below still includes these streams.
            open.stream->socket.shutdown(tcp::socket::shutdown_both, ec);
        }
        return json_answer(200, json::object{{"streams", store.streams.size()}});
    }
    if (path == "/_test/tasks/dispatch") {
        std::string from = string_member(body, "fromDevice");
        if (from.empty()) from = "other-device";
        return json_answer(200, json::object{{"task", remote_dispatch(store, from, body)}});
    }
    if (path == "/_test/tasks/command") {
        // remote_command answers in each of its branches, so control does not go on to the routes
        // below.
        if (auto answer = remote_command(store, string_member(body, "taskId"), body)) return *answer;
    }
    if (path == "/_test/tasks/seed") {
        // {count, toDevice, status}: tasks added without events, for loads of many tasks.
        std::uint64_t count = 0;
        if (const auto* v = body.if_contains("count"); v && v->is_number()) count = v->to_number<std::uint64_t>();
        std::string status = string_member(body, "status");
        if (status.empty()) status = "downloading";
        for (std::uint64_t i = 0; i < count; ++i) {
            // Braced lists are evaluated left to right, so the id raises the counter before the
            // url reads it: rt-5 goes with seed-5.bin.
            json::object task{{"id", "rt-" + std::to_string(++store.counter)},
                              {"fromDevice", "other-device"},
                              {"toDevice", string_member(body, "toDevice")},
                              {"url", "https://files.example/seed-" + std::to_string(store.counter) + ".bin"},
                              {"saveDir", nullptr}, {"fileName", ""}, {"status", status}, {"totalBytes", nullptr},
                              {"downloadedBytes", 0}, {"speed", 0}, {"progress", 0.0}, {"error", nullptr},
                              {"createdAt", "2026-01-01T00:00:00Z"}, {"updatedAt", "2026-01-01T00:00:00Z"}};
            store.tasks.push_back(std::move(task));
        }
        return json_answer(200, json::object{{"tasks", store.tasks.size()}});
    }
    if (path == "/_test/tasks") {
        json::array list;
        for (const auto& task : store.tasks) list.push_back(task);
        json::array online;
        for (const auto& id : store.online) online.push_back(json::value(id));
        return json_answer(200, json::object{{"tasks", list}, {"streams", store.streams.size()}, {"online", online}});
    }
    return error_answer(404, "not_found", "no such test route");
}

}  // namespace vodavuroz
