// tools.cpp: the tool table and the tool runner. The schemas only describe the tools to the
// client; the runner reads exactly what each tool needs and never validates against them.
#include "mcp/tools.hpp"

#include <array>
#include <span>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "protocol/codec.hpp"
#include "protocol/create_task.hpp"
#include "protocol/queue.hpp"
#include "server/list_turns.hpp"
#include "protocol/rss.hpp"
#include "server/host.hpp"

namespace quorvale::api::mcp {

namespace json = boost::json;
namespace net = boost::asio;



namespace {

// ---- The table ----

enum class PropertyKind : std::uint8_t { text, integer, flag, status_filter };

// One argument of a tool as tools/list-style output shows it. The views point at string literals,
// so the constexpr tables below own nothing and need no setup at run time.
struct ToolProperty {
    std::string_view name;
    PropertyKind kind;
    std::string_view description;
};

using ToolRunner = net::awaitable<ToolOutcome> (*)(LocalApiHost& host, const json::value& arguments);

// One row of the tool table. tool_table() turns the descriptive members into JSON, while
// call_tool() uses just `name` and `run`, so the two halves of a row stay in step only by being
// edited together.
struct ToolSpec {
    std::string_view name;
    std::string_view description;
    // A view of one of the constexpr arrays below, whose static storage outlives it. A tool
    // without arguments passes `{}` and gets an empty `properties` object in its schema.
    std::span<const ToolProperty> properties;
    std::string_view required;  // empty: the schema has no `required` member
    ToolRunner run;
};

// The names `download_list` filters by; a task's status is the index of its name.
constexpr std::array<std::string_view, 6> kStatusNames = {"pending",   "downloading", "paused",
                                                          "completed", "error",       "preparing"};

// Editing an entry here changes what clients are told and nothing else: run_download_add takes its
// members through CreateTaskRequest::from_value and never looks at this array.
constexpr ToolProperty kAddProperties[] = {
    {"url", PropertyKind::text,
     "Source to download: an HTTP/HTTPS or FTP URL, a magnet link, or the URL of a .torrent file. Required."},
    {"fileName", PropertyKind::text,
     "Name to save the file as. Empty = infer it from the URL or the Content-Disposition header."},
    {"saveDir", PropertyKind::text,
     "Absolute path of the destination directory. Empty = the global default download directory."},
    {"segments", PropertyKind::integer,
     "Number of parallel connections used to fetch the file. 0 = pick a count automatically from the file size."},
    {"proxyUrl", PropertyKind::text,
     "Proxy for this task only, e.g. `http://host:port` or `socks5://host:port`. Empty = the global proxy setting."},
    {"cookies", PropertyKind::text,
     "Cookie header to send, in `name=value; name2=value2` form. Use for links behind a login."},
    {"referrer", PropertyKind::text, "Referer header to send. Required by sites that block hotlinking."},
    {"userAgent", PropertyKind::text, "User-Agent header to send. Empty = the global user agent."},
    {"queueId", PropertyKind::text, "Named queue to place the task in; see queue_list. Empty = the default queue."},
    {"checksum", PropertyKind::text,
     "Expected checksum in `algo=hexhash` form, e.g. `sha256=ab12...`. Empty = skip verification."},
};
// The status_filter kind makes property_schema() list the allowed values from kStatusNames, so the
// advertised enum and the names the runner compares with come from one array.
constexpr ToolProperty kListProperties[] = {
    {"status", PropertyKind::status_filter,
     "Return only tasks in this state. Omit it, or pass `all`, to return every task."},
};
// The name `taskId` is spelled out in three places that must agree: the property arrays, the
// `required` column of kTools and the key that require_task_id() reads.
constexpr ToolProperty kGetProperties[] = {
    {"taskId", PropertyKind::text, "ID of the task, as returned by download_add or download_list. Required."},
};
constexpr ToolProperty kPauseProperties[] = {
    {"taskId", PropertyKind::text, "ID of the task to pause, as returned by download_add or download_list. Required."},
};
constexpr ToolProperty kResumeProperties[] = {
    {"taskId", PropertyKind::text, "ID of the paused task to resume, as returned by download_list. Required."},
};
// `deleteFiles` is left out of the row's `required` column because run_download_remove treats a
// missing flag as false.
constexpr ToolProperty kRemoveProperties[] = {
    {"taskId", PropertyKind::text, "ID of the task to remove, as returned by download_list. Required."},
    {"deleteFiles", PropertyKind::flag,
     "Also delete the downloaded file(s) from disk. Defaults to false, which drops the task but keeps the data."},
};
constexpr ToolProperty kRssAddProperties[] = {
    {"url", PropertyKind::text, "Address of the RSS feed to poll. Required."},
    {"name", PropertyKind::text, "Display name for the subscription. Empty = backfilled from the feed title."},
    {"queueId", PropertyKind::text,
     "Named queue for tasks created from this feed; see queue_list. Empty = the default queue."},
    {"saveDir", PropertyKind::text,
     "Absolute destination directory for tasks created from this feed. Empty = the queue's directory, falling back "
     "to the global default."},
    {"intervalMinutes", PropertyKind::integer, "Minutes between feed fetches. 0 = the engine default of 30."},
    {"autoDownload", PropertyKind::flag,
     "Automatically create a download task for each new item that matches the feed's rules. Defaults to true; false "
     "only collects items for manual picking."},
};
// `sourceId` must match the key read by require_source_id() and the `required` column of the
// rss_remove row.
constexpr ToolProperty kRssRemoveProperties[] = {
    {"sourceId", PropertyKind::text, "ID of the subscription to delete, as returned by rss_list or rss_add. Required."},
};

// ---- Runners: each reads its arguments, makes one host call and shapes its value ----

std::string invalid_arguments(const protocol::ReadError& error) {
    // The prefix separates arguments that could not be read into a record from errors reported by
    // the host, which are passed on without one.
    return fmt::format("invalid arguments: {}", error.display());
}

// Wraps a value in an object with one member, the shape most replies here use: single("paused",
// "t1") gives {"paused":"t1"}.
json::value single(std::string_view key, json::value value) {
    json::object out;
    out[key] = std::move(value);
    return out;
}

// Reads the whole request first, then checks the url, and only then calls the host, so refused
// arguments never create a task.
net::awaitable<ToolOutcome> run_download_add(LocalApiHost& host, const json::value& arguments) {
    auto read = protocol::CreateTaskRequest::from_value(arguments);
    if (!read.ok()) co_return Err(invalid_arguments(read.error()));
    protocol::CreateTaskRequest request = std::move(read).value();
    // A url of white space alone counts as missing. The test has to come before the request is
    // moved into the host call.
    if (text::trim_white_space(request.url).empty()) co_return Err(std::string("url is required"));
    auto created = co_await host.create_task(std::move(request));
    if (!created.ok()) co_return Err(created.error().display());
    co_return single("taskId", json::value(created.value()));
}

// Fetches every task from the host and filters here, so a status filter shortens the reply but not
// the host's work.
net::awaitable<ToolOutcome> run_download_list(LocalApiHost& host, const json::value& arguments) {
    // Held until the rendered list is handed back: the reply is built from it at once.
    auto turn = co_await whole_list_turn();
    // Without a turn the call ends with the busy text at once, before the host is asked for
    // anything.
    if (!turn) co_return Err(std::string(kWholeListBusy));
    auto listed = co_await host.list_tasks();
    if (!listed.ok()) co_return Err(listed.error().display());
    std::vector<protocol::TaskDto> tasks = std::move(listed).value();
    // Arguments that are not an object, such as null, mean "no filter" rather than an error; the
    // same goes for a status that is not a string.
    const json::value* status = arguments.is_object() ? arguments.get_object().if_contains("status") : nullptr;
    if (status != nullptr && status->is_string()) {
        const std::string_view wanted = status->get_string();
        for (std::size_t number = 0; number < kStatusNames.size(); ++number) {
            // The index of the matching name is the status number: "paused" is at index 2, so only
            // tasks with status 2 are kept. "all" matches no name and leaves the list whole, and
            // so does an unknown name. The names are distinct, so the filter runs at most once.
            if (kStatusNames[number] == wanted) tasks = retain_status(std::move(tasks), static_cast<std::int32_t>(number));
        }
    }
    json::array rendered;
    rendered.reserve(tasks.size());
    for (const auto& task : tasks) rendered.push_back(task.to_value());
    // Taken before the array is moved into the reply, since the moved-from array no longer holds
    // the tasks. It counts the tasks left after filtering.
    const std::size_t count = rendered.size();
    json::object out;
    out["tasks"] = std::move(rendered);
    out["count"] = count;
    co_return json::value(std::move(out));
}

// Two different failures can follow the host call: the call itself fails, or it succeeds with an
// empty result because no task has the id.
net::awaitable<ToolOutcome> run_download_get(LocalApiHost& host, const json::value& arguments) {
    auto id = require_task_id(arguments);
    if (!id.ok()) co_return Err(std::move(id).error());
    std::string task_id = std::move(id).value();
    auto found = co_await host.get_task(task_id);
    if (!found.ok()) co_return Err(found.error().display());
    // Success with nothing inside becomes an error text here, so the dereference below always has
    // a task to render.
    if (!found.value()) co_return Err(fmt::format("task not found: {}", task_id));
    co_return single("task", found.value()->to_value());
}

// The four tools that act on one task and echo its id under `key`.
template <HostResult<void> (LocalApiHost::*Operation)(std::string)>
net::awaitable<ToolOutcome> run_task_action(LocalApiHost& host, const json::value& arguments, std::string_view key) {
    // A missing or empty id ends the call before the host operation runs.
    auto id = require_task_id(arguments);
    if (!id.ok()) co_return Err(std::move(id).error());
    std::string task_id = std::move(id).value();
    // Operation is a member function pointer fixed at compile time, hence the parentheses around
    // `host.*Operation`. It takes its string by value, so task_id is copied and can still be
    // echoed in the reply.
    auto done = co_await (host.*Operation)(task_id);
    if (!done.ok()) co_return Err(done.error().display());
    co_return single(key, json::value(task_id));
}

// For the id "t1" the reply is {"paused":"t1"}; the key is a literal, so the view passed along
// stays valid while the coroutine is suspended.
net::awaitable<ToolOutcome> run_download_pause(LocalApiHost& host, const json::value& arguments) {
    co_return co_await run_task_action<&LocalApiHost::pause_task>(host, arguments, "paused");
}

net::awaitable<ToolOutcome> run_download_resume(LocalApiHost& host, const json::value& arguments) {
    co_return co_await run_task_action<&LocalApiHost::resume_task>(host, arguments, "resumed");
}

// Written out instead of using run_task_action because the host operation takes a second argument
// and the reply has two members.
net::awaitable<ToolOutcome> run_download_remove(LocalApiHost& host, const json::value& arguments) {
    // This check must stay first: it succeeds only when the arguments are an object, and the
    // get_object() call below relies on that.
    auto id = require_task_id(arguments);
    if (!id.ok()) co_return Err(std::move(id).error());
    std::string task_id = std::move(id).value();
    // Only the JSON literal true deletes data: a text "true" or a number must not.
    const json::value* flag = arguments.get_object().if_contains("deleteFiles");
    // The is_bool() test guards get_bool(), so an absent flag or one of another type ends up as
    // false.
    const bool delete_files = flag != nullptr && flag->is_bool() && flag->get_bool();
    auto done = co_await host.delete_task(task_id, delete_files);
    if (!done.ok()) co_return Err(done.error().display());
    json::object out;
    out["removed"] = task_id;
    // Echoes the choice that was passed to the host, so a client whose flag was not a literal true
    // sees false here.
    out["deletedFiles"] = delete_files;
    co_return json::value(std::move(out));
}

// The counterpart of run_task_action for operations without an id: success is reported as `true`
// under `key`, with no count of the tasks affected.
template <HostResult<void> (LocalApiHost::*Operation)()>
net::awaitable<ToolOutcome> run_bulk_action(LocalApiHost& host, std::string_view key) {
    auto done = co_await (host.*Operation)();
    if (!done.ok()) co_return Err(done.error().display());
    co_return single(key, json::value(true));
}

// The unnamed arguments parameter is there to fit the ToolRunner signature; whatever the client
// sends in it is ignored.
net::awaitable<ToolOutcome> run_pause_all(LocalApiHost& host, const json::value&) {
    co_return co_await run_bulk_action<&LocalApiHost::pause_all>(host, "pausedAll");
}

net::awaitable<ToolOutcome> run_resume_all(LocalApiHost& host, const json::value&) {
    co_return co_await run_bulk_action<&LocalApiHost::resume_all>(host, "resumedAll");
}

// Works for any record type with a to_value() member, and keeps the order of the input. An empty
// vector gives an empty array, so the reply's member is present even when there is nothing to
// list.
template <typename Record>
json::array rendered_list(const std::vector<Record>& records) {
    json::array out;
    out.reserve(records.size());
    for (const auto& record : records) out.push_back(record.to_value());
    return out;
}

net::awaitable<ToolOutcome> run_queue_list(LocalApiHost& host, const json::value&) {
    auto listed = co_await host.list_queues();
    if (!listed.ok()) co_return Err(listed.error().display());
    co_return single("queues", rendered_list(listed.value()));
}

net::awaitable<ToolOutcome> run_rss_list(LocalApiHost& host, const json::value&) {
    auto listed = co_await host.list_rss_sources();
    if (!listed.ok()) co_return Err(listed.error().display());
    co_return single("sources", rendered_list(listed.value()));
}

net::awaitable<ToolOutcome> run_rss_add(LocalApiHost& host, const json::value& arguments) {
    // The whole source record: every member but `url` optional with a new source's defaults, so a
    // client may set members the schema does not advertise.
    auto read = protocol::RssSourceDto::from_value(arguments);
    if (!read.ok()) co_return Err(invalid_arguments(read.error()));
    // Checked on the value still inside `read`, because the next statement moves it out.
    if (text::trim_white_space(read.value().url).empty()) co_return Err(std::string("url is required"));
    protocol::RssSourceDto record = std::move(read).value();
    auto created = co_await host.create_rss_source(std::move(record));
    if (!created.ok()) co_return Err(created.error().display());
    co_return single("sourceId", json::value(created.value()));
}

// Follows the same steps as run_task_action, but takes its id from `sourceId`, so a call that
// sends `taskId` instead is refused with "sourceId is required".
net::awaitable<ToolOutcome> run_rss_remove(LocalApiHost& host, const json::value& arguments) {
    auto id = require_source_id(arguments);
    if (!id.ok()) co_return Err(std::move(id).error());
    std::string source_id = std::move(id).value();
    auto done = co_await host.delete_rss_source(source_id);
    if (!done.ok()) co_return Err(done.error().display());
    co_return single("removed", json::value(source_id));
}

// The one list behind both listing and calling. Row order is the order clients see, and
// call_tool() takes the first row whose name matches, so names must be unique. Nothing checks that
// a row's `required` name appears among its properties.
constexpr ToolSpec kTools[] = {
    {"download_add",
     "Create a download task from an HTTP/HTTPS or FTP URL, a magnet link, or a .torrent URL. Only `url` is required; "
     "every other field overrides a global default for this task alone. Returns `{ taskId }` \u2014 pass it to "
     "download_get, download_pause, download_resume or download_remove.",
     kAddProperties, "url", &run_download_add},
    {"download_list",
     "List download tasks with their progress, size and status. Returns `{ tasks, count }`. Call this first to "
     "discover task IDs before using any per-task tool.",
     kListProperties, "", &run_download_list},
    {"download_get",
     "Look up a single download task by ID and return its full detail as `{ task }`. Fails if no task has that ID.",
     kGetProperties, "taskId", &run_download_get},
    {"download_pause",
     "Pause one running or queued download. Partial data is kept on disk so the task can be resumed later. Returns "
     "`{ paused: taskId }`.",
     kPauseProperties, "taskId", &run_download_pause},
    {"download_resume",
     "Resume one paused download, continuing from the bytes already fetched. Returns `{ resumed: taskId }`.",
     kResumeProperties, "taskId", &run_download_resume},
    {"download_pause_all",
     "Pause every task that is pending, preparing or downloading, in one call. Tasks that are already paused, "
     "completed or failed are left alone. Takes no arguments; returns `{ pausedAll: true }`.",
     {}, "", &run_pause_all},
    {"download_resume_all",
     "Resume every paused task in one call. Takes no arguments; returns `{ resumedAll: true }`.", {}, "",
     &run_resume_all},
    {"download_remove",
     "Remove one task from the list, optionally deleting the data already written to disk. Returns "
     "`{ removed: taskId, deletedFiles }`.",
     kRemoveProperties, "taskId", &run_download_remove},
    {"queue_list",
     "List the named download queues and their settings \u2014 concurrency limit, speed limit and default directory. "
     "Takes no arguments; returns `{ queues }`. Use a queue's ID as the `queueId` of download_add or rss_add.",
     {}, "", &run_queue_list},
    {"rss_list",
     "List the RSS subscriptions with their configuration and runtime state \u2014 unread count, last fetch time and "
     "last failure reason. Takes no arguments; returns `{ sources }`.",
     {}, "", &run_rss_list},
    {"rss_add",
     "Subscribe to an RSS feed and start polling it on a schedule. Only `url` is required; omitted options fall back "
     "to engine defaults. Returns `{ sourceId }`.",
     kRssAddProperties, "url", &run_rss_add},
    {"rss_remove",
     "Delete an RSS subscription along with the items it collected. Download tasks already created from it are "
     "kept. Returns `{ removed: sourceId }`.",
     kRssRemoveProperties, "sourceId", &run_rss_remove},
};

// The common shape of every schema without an enum, for example
// {"type":"boolean","description":"..."}.
json::value typed_property(std::string_view type, std::string_view description) {
    json::object out;
    out["type"] = type;
    out["description"] = description;
    return out;
}

json::value property_schema(const ToolProperty& property) {
    // Simple kinds return from the switch, while status_filter breaks out to the enum schema
    // below. A new kind without its own case would also end up there and be advertised as a
    // status.
    switch (property.kind) {
        case PropertyKind::text: return string_property(property.description);
        case PropertyKind::integer: return typed_property("integer", property.description);
        case PropertyKind::flag: return typed_property("boolean", property.description);
        case PropertyKind::status_filter: break;
    }
    json::array values;
    // "all" is added here and kept out of kStatusNames, where an extra leading entry would shift
    // every index and with it the status numbers. The enum thus has seven values, "all" and the
    // six names.
    values.emplace_back("all");
    for (std::string_view name : kStatusNames) values.emplace_back(name);
    json::object out;
    out["type"] = "string";
    out["enum"] = std::move(values);
    out["description"] = property.description;
    return out;
}

// Folds every way of lacking the text into one error: arguments that are not an object, an absent
// member, a member of another type and an empty string. For example, {"taskId":7} gives "taskId is
// required".
Result<std::string, std::string> required_text(const json::value& arguments, std::string_view key,
                                               std::string_view missing) {
    if (const auto* object = arguments.if_object()) {
        if (const auto* value = object->if_contains(key); value != nullptr && value->is_string()) {
            // Returns a copy, so the caller's id does not depend on the lifetime of the arguments.
            if (!value->get_string().empty()) return std::string(value->get_string());
        }
    }
    return Err(std::string(missing));
}

}  // namespace

// Defined outside the unnamed namespace because the header exports it; property_schema() above can
// call it early thanks to that declaration.
json::value string_property(std::string_view description) { return typed_property("string", description); }

// Builds the whole array anew on each call, so the caller owns the result and may change it
// freely.
json::array tool_table() {
    json::array tools;
    tools.reserve(std::size(kTools));
    for (const ToolSpec& tool : kTools) {
        json::object properties;
        for (const ToolProperty& property : tool.properties) properties[property.name] = property_schema(property);
        json::object schema;
        schema["type"] = "object";
        schema["properties"] = std::move(properties);
        // JSON Schema expects `required` to be an array, so the single name is wrapped in one:
        // "url" becomes ["url"]. For an empty name the member is left out altogether.
        if (!tool.required.empty()) {
            json::array required;
            required.emplace_back(tool.required);
            schema["required"] = std::move(required);
        }
        json::object description;
        description["name"] = tool.name;
        description["description"] = tool.description;
        description["inputSchema"] = std::move(schema);
        tools.push_back(std::move(description));
    }
    return tools;
}

// Host, name and arguments are taken by value so that this coroutine's frame owns them. The
// runners receive only references, which stay valid across their suspensions because this frame
// waits for them to finish.
net::awaitable<ToolOutcome> call_tool(std::shared_ptr<LocalApiHost> host, std::string name, json::value arguments) {
    for (const ToolSpec& tool : kTools) {
        if (tool.name == name) co_return co_await tool.run(*host, arguments);
    }
    // Reached only when no row matched, so an unknown name never gets as far as the host.
    co_return Err(fmt::format("unknown tool: {}", name));
}

Result<std::string, std::string> require_task_id(const json::value& arguments) {
    return required_text(arguments, "taskId", "taskId is required");
}

Result<std::string, std::string> require_source_id(const json::value& arguments) {
    return required_text(arguments, "sourceId", "sourceId is required");
}

std::vector<protocol::TaskDto> retain_status(std::vector<protocol::TaskDto> tasks, std::int32_t status) {
    // Removes the tasks with any other status in place and keeps the rest in order. Taking the
    // vector by value lets run_download_list move its list in without copying the tasks.
    std::erase_if(tasks, [status](const protocol::TaskDto& task) { return task.status != status; });
    return tasks;
}

}  // namespace quorvale::api::mcp
