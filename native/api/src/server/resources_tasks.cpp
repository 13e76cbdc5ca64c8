// resources_tasks.cpp: the task, queue and identity routes and the task actions. The listings
// answer from the tables the agent mirrors, so they work while the engine is down; every action
// goes to the engine through one host call.
#include "base/text.hpp"
#include "server/list_turns.hpp"
#include "server/request_reader.hpp"
#include "server/resources.hpp"

namespace quorvale::api::api_server {

namespace {

// Takes the state by value because the coroutine can still be suspended after run_list_tasks has
// returned. The turn is a local, so it is held until the body is written. The filter runs here, on
// the full table: a status shortens the answer, not the host's work.
ResourceReply task_list_reply(LocalApiState state, std::optional<std::int32_t> status) {
    // The whole table is copied and written out here: one answer at a time per turn.
    auto turn = co_await whole_list_turn();
    // Without a turn the host is not asked at all; the client gets a 503 and is told to try again
    // in 5 seconds.
    if (!turn) {
        http::HttpResponse busy = api_json::message_response(503, false, kWholeListBusy);
        busy.headers.add("retry-after", "5");
        co_return busy;
    }
    auto result = co_await state.host->list_tasks();
    if (!result.ok()) co_return api_json::host_error_response(std::move(result).error());
    std::vector<protocol::TaskDto> tasks = std::move(result).value();
    // No status keeps every task. Tasks with statuses 1, 2 and 2 filtered by 2 leave two records,
    // and a status no task has leaves an empty list, not an error.
    if (status) std::erase_if(tasks, [&](const protocol::TaskDto& task) { return task.status != *status; });
    std::string body;
    write_records(tasks, body);
    co_return api_json::json_reply(std::move(body));
}

// The host call is already made when it arrives here; it is moved into the await because it can be
// consumed once. Success becomes a task id reply, failure the host's error.
ResourceReply created_task_reply(HostResult<std::string> pending) {
    auto result = co_await std::move(pending);
    if (!result.ok()) co_return api_json::host_error_response(std::move(result).error());
    co_return api_json::task_id_reply(std::move(result).value());
}

// Something to download: a URL or a torrent that is more than white space. Only the test trims;
// the request goes on as the client wrote it.
bool names_a_download(const protocol::CreateTaskRequest& request) {
    // The torrent is looked at when the URL is blank, and dereferenced after its presence is
    // known. A URL of two spaces with a non-blank torrent therefore passes.
    if (!text::is_blank(request.url)) return true;
    return request.torrent_b64 && !text::is_blank(*request.torrent_b64);
}

ResourceReply run_info(const LocalApiState& state, TakenInputs) {
    std::string body = "{";
    api_json::field_string(body, "name", "Quorvale");
    api_json::field_string(body, "version", state.config->version);
    body += '}';
    return ready(api_json::json_reply(std::move(body)));
}

ResourceReply run_list_tasks(const LocalApiState& state, TakenInputs inputs) {
    return task_list_reply(state, inputs.status);
}

// Both refusals come before the host call, so a body that cannot be read or names nothing creates
// no task. The check must precede the last line, which moves the request away.
ResourceReply run_create_task(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_body<protocol::CreateTaskRequest>(inputs.body, body_prefix::kCreate);
    if (!read.ok()) return ready(std::move(read).error());
    if (!names_a_download(read.value())) return ready(validation_refusal("url or torrentB64 is required"));
    return created_task_reply(state.host->create_task(std::move(read).value()));
}

ResourceReply run_get_task(const LocalApiState& state, TakenInputs inputs) {
    return found_reply<protocol::TaskDto>(state.host->get_task(std::move(inputs.param)), &write_record);
}

ResourceReply run_list_queues(const LocalApiState& state, TakenInputs) {
    return data_reply<std::vector<protocol::QueueDto>>(state.host->list_queues(), &write_records);
}

ResourceReply run_pause_all(const LocalApiState& state, TakenInputs) { return confirm_reply(state.host->pause_all()); }

ResourceReply run_resume_all(const LocalApiState& state, TakenInputs) { return confirm_reply(state.host->resume_all()); }

ResourceReply run_pause_task(const LocalApiState& state, TakenInputs inputs) {
    return confirm_reply(state.host->pause_task(std::move(inputs.param)));
}

ResourceReply run_resume_task(const LocalApiState& state, TakenInputs inputs) {
    return confirm_reply(state.host->resume_task(std::move(inputs.param)));
}

// The id and the flag are separate fields of inputs, so moving one while reading the other does
// not depend on argument order.
ResourceReply run_delete_task(const LocalApiState& state, TakenInputs inputs) {
    return confirm_reply(state.host->delete_task(std::move(inputs.param), inputs.delete_files));
}

// The body is read first: if that fails, the reply is ready at once and the engine is never asked
// to rename.
ResourceReply run_rename_task(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_body<RenameTaskRequest>(inputs.body, body_prefix::kPayload);
    if (!read.ok()) return ready(std::move(read).error());
    return confirm_reply(state.host->rename_task(std::move(inputs.param), std::move(read.value().file_name)));
}

ResourceReply run_change_task_url(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_body<ChangeTaskUrlRequest>(inputs.body, body_prefix::kPayload);
    if (!read.ok()) return ready(std::move(read).error());
    return confirm_reply(state.host->change_task_url(std::move(inputs.param), std::move(read.value().url)));
}

ResourceReply run_ignore_plugin_retry(const LocalApiState& state, TakenInputs inputs) {
    return confirm_reply(state.host->ignore_plugin_retry(std::move(inputs.param)));
}

}  // namespace

// The router uses these objects themselves as template arguments, so each needs static storage and
// a lasting identity. Fields not named keep their defaults.
const ResourceRoute service_info{.run = &run_info};
// The query kind has to fit the input its run function reads: task_status for inputs.status here,
// delete_files for inputs.delete_files in delete_task.
const ResourceRoute list_tasks{.query = ResourceQuery::task_status, .run = &run_list_tasks};
const ResourceRoute create_task{.takes_body = true, .run = &run_create_task};
const ResourceRoute get_task{.param = "id", .run = &run_get_task};
const ResourceRoute list_queues{.run = &run_list_queues};
const ResourceRoute pause_all_tasks{.run = &run_pause_all};
const ResourceRoute resume_all_tasks{.run = &run_resume_all};
const ResourceRoute pause_task{.param = "id", .run = &run_pause_task};
const ResourceRoute resume_task{.param = "id", .run = &run_resume_task};
const ResourceRoute delete_task{.param = "id", .query = ResourceQuery::delete_files, .run = &run_delete_task};
const ResourceRoute rename_task{.param = "id", .takes_body = true, .run = &run_rename_task};
const ResourceRoute change_task_url{.param = "id", .takes_body = true, .run = &run_change_task_url};
const ResourceRoute ignore_plugin_retry{.param = "id", .run = &run_ignore_plugin_retry};

}  // namespace quorvale::api::api_server
