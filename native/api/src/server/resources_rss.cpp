// resources_rss.cpp: the RSS source, item and feed validation routes. The agent keeps no RSS state:
// every answer is the engine's, and a source body reaches it with all thirty members.
#include "base/text.hpp"
#include "server/request_reader.hpp"
#include "server/resources.hpp"
#include "protocol/rss.hpp"
#include "server/views.hpp"

namespace quorvale::api::api_server {

namespace {

// Each listed source with all thirty members in their order (the host read them as records).
ResourceReply rss_sources_reply(HostResult<std::vector<protocol::RssSourceDto>> pending) {
    // The same steps as data_reply with write_records: await, answer a failure with the host's
    // error, then write. The body is started only after success, so an error reply never carries
    // part of a list.
    auto result = co_await std::move(pending);
    if (!result.ok()) co_return api_json::host_error_response(std::move(result).error());
    std::string body;
    write_records(result.value(), body);
    co_return api_json::json_reply(std::move(body));
}

// Gives a new source's bare id a name: an id of `s1` becomes `{"sourceId":"s1"}`.
void write_source_id(const std::string& source_id, std::string& out) {
    out += '{';
    api_json::field_string(out, "sourceId", source_id);
    out += '}';
}

// Runs only when the host call itself succeeded. The `error` member is part of that answer, so a
// feed's own problem arrives in a data reply, apart from a host failure, which data_reply answers
// first.
void write_validation(const RssValidateResponse& answer, std::string& out) {
    out += '{';
    api_json::field_string(out, "url", answer.url);
    api_json::field_string(out, "feedTitle", answer.feed_title);
    // This key is written by hand because its value is an array, so its comma is written too. Two
    // members always come before it, so the comma can never follow the opening brace directly.
    out += ",\"items\":";
    // This view writes the complete array, brackets included, which is why run_list_rss_items can
    // pass it directly as the writer of a whole reply.
    ApiRssItemView::write_json_list(answer.items, out);
    api_json::field_string(out, "error", answer.error);
    out += '}';
}

ResourceReply run_list_rss_sources(const LocalApiState& state, TakenInputs) {
    return rss_sources_reply(state.host->list_rss_sources());
}

ResourceReply run_create_rss_source(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_body<protocol::RssSourceDto>(inputs.body, body_prefix::kRssSource);
    if (!read.ok()) return ready(std::move(read).error());
    // Checked before the record is moved into the host call. A url made only of blanks is refused
    // like an empty one, with a 400 message reply.
    if (text::is_blank(read.value().url)) return ready(validation_refusal("url is required"));
    return data_reply<std::string>(state.host->create_rss_source(std::move(read).value()), &write_source_id);
}

// The source to change is named by the path, and the id goes to the host beside the record. Unlike
// creation, no url check is made here: the record is passed on as it was read.
ResourceReply run_update_rss_source(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_body<protocol::RssSourceDto>(inputs.body, body_prefix::kRssSource);
    if (!read.ok()) return ready(std::move(read).error());
    return confirm_reply(state.host->update_rss_source(std::move(inputs.param), std::move(read).value()));
}

// The id has been percent-decoded and checked as UTF-8 by the frame; whether such a source exists
// is for the host to say.
ResourceReply run_delete_rss_source(const LocalApiState& state, TakenInputs inputs) {
    return confirm_reply(state.host->delete_rss_source(std::move(inputs.param)));
}

// The reply waits for the host's call to finish but carries only "ok"; the items are read through
// the list route.
ResourceReply run_refresh_rss_source(const LocalApiState& state, TakenInputs inputs) {
    return confirm_reply(state.host->refresh_rss_source(std::move(inputs.param)));
}

// `param` is the id of the source, not of an item, and the answer is the list of that source's
// items.
ResourceReply run_list_rss_items(const LocalApiState& state, TakenInputs inputs) {
    return data_reply<std::vector<RssItemDto>>(state.host->rss_items(std::move(inputs.param)),
                                               &ApiRssItemView::write_json_list);
}

// The path gives the id and the body gives the action, which is passed to the host as read; a body
// that does not decode is refused first.
ResourceReply run_act_on_rss_item(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_body<RssItemActionRequest>(inputs.body, body_prefix::kRssItemAction);
    if (!read.ok()) return ready(std::move(read).error());
    return confirm_reply(state.host->rss_item_action(std::move(inputs.param), std::move(read).value()));
}

// Nothing is created by this step: it passes the request to the host's validation and writes back
// what was found. The url rule is the same as for creating a source.
ResourceReply run_validate_rss_feed(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_body<RssValidateRequest>(inputs.body, body_prefix::kRssValidate);
    if (!read.ok()) return ready(std::move(read).error());
    if (text::is_blank(read.value().url)) return ready(validation_refusal("url is required"));
    return data_reply<RssValidateResponse>(state.host->validate_rss(std::move(read).value()), &write_validation);
}

}  // namespace

// A step that uses `inputs.param` needs `param` set in its entry, and one that reads `inputs.body`
// needs `takes_body`. The frame fills only what the entry asks for, and a missing setting shows up
// as an empty string, not as an error.
const ResourceRoute list_rss_sources{.run = &run_list_rss_sources};
const ResourceRoute create_rss_source{.takes_body = true, .run = &run_create_rss_source};
const ResourceRoute update_rss_source{.param = "id", .takes_body = true, .run = &run_update_rss_source};
const ResourceRoute delete_rss_source{.param = "id", .run = &run_delete_rss_source};
const ResourceRoute refresh_rss_source{.param = "id", .run = &run_refresh_rss_source};
const ResourceRoute list_rss_items{.param = "id", .run = &run_list_rss_items};
const ResourceRoute act_on_rss_item{.param = "id", .takes_body = true, .run = &run_act_on_rss_item};
const ResourceRoute validate_rss_feed{.takes_body = true, .run = &run_validate_rss_feed};

}  // namespace quorvale::api::api_server
