// resources_groups.cpp: the site-login routes, the resolve preview and the group routes. Logins
// live in the engine; only the read of one site returns a password.
#include "base/text.hpp"
#include "server/request_reader.hpp"
#include "server/resources.hpp"
#include "server/views.hpp"

namespace quorvale::api::api_server {

namespace {

// Entries go through the view's list form, not the `write_record` form that the save route answers
// with. The brackets and commas are added here, so no entries give `[]`.
void write_site_auth_list(const std::vector<SiteAuthEntryDto>& entries, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ',';
        ApiSiteAuthView::write_json_list(entries[i], out);
    }
    out += ']';
}

// The one reply of the API that carries a password: no browser or proxy cache may keep it.
ResourceReply credential_reply(HostResult<std::optional<SiteAuthCredentialDto>> pending) {
    // found_reply has already turned a host failure or an absent login into a finished response,
    // so this wrapper has no error path of its own.
    auto found = found_reply<SiteAuthCredentialDto>(std::move(pending), &write_record);
    http::HttpResponse response = co_await std::move(found);
    // Only a 200 holds the credential; every other status goes out with its headers untouched.
    if (response.status == 200) response.headers.add("cache-control", "no-store");
    co_return response;
}

// The host answers a created group with a bare id, and this makes it an object: an id of `g1`
// becomes `{"groupId":"g1"}`.
void write_group_id(const std::string& group_id, std::string& out) {
    out += '{';
    api_json::field_string(out, "groupId", group_id);
    out += '}';
}

// The host call is made here, but its result is awaited inside data_reply, which also turns a
// failure into the error reply. The other steps that call the host split the work the same way.
ResourceReply run_list_site_auth(const LocalApiState& state, TakenInputs) {
    return data_reply<std::vector<SiteAuthEntryDto>>(state.host->list_site_auth(), &write_site_auth_list);
}

// The host's answer is optional: a site without a stored login becomes the NotFound reply and not
// an empty record.
ResourceReply run_get_site_auth(const LocalApiState& state, TakenInputs inputs) {
    return credential_reply(state.host->get_site_auth(std::move(inputs.param)));
}

// This route has no path parameter, so the site has to come from the body. A body that cannot be
// read is answered by `ready` and the host is not called.
ResourceReply run_save_site_auth(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_body<SiteAuthSaveRequest>(inputs.body, body_prefix::kSiteAuth);
    if (!read.ok()) return ready(std::move(read).error());
    // The answer is the entry the host returns, not an echo of the request.
    return data_reply<SiteAuthEntryDto>(state.host->save_site_auth(std::move(read).value()), &write_record);
}

ResourceReply run_delete_site_auth(const LocalApiState& state, TakenInputs inputs) {
    return confirm_reply(state.host->delete_site_auth(std::move(inputs.param)), "deleted");
}

ResourceReply run_resolve_preview(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_body<protocol::ResolvePreviewRequest>(inputs.body, body_prefix::kResolvePreview);
    if (!read.ok()) return ready(std::move(read).error());
    // The url is checked while the record is still held by `read`; the next statement moves it
    // into the host call. A blank url never reaches the host.
    if (text::is_blank(read.value().url)) return ready(validation_refusal("url is required"));
    return data_reply<protocol::ResolvePreviewResponse>(state.host->resolve_preview(std::move(read).value()),
                                                        &write_record);
}

ResourceReply run_list_groups(const LocalApiState& state, TakenInputs) {
    return data_reply<std::vector<protocol::GroupDto>>(state.host->list_groups(), &write_records);
}

ResourceReply run_create_group(const LocalApiState& state, TakenInputs inputs) {
    auto read = read_body<protocol::CreateGroupRequest>(inputs.body, body_prefix::kCreateGroup);
    if (!read.ok()) return ready(std::move(read).error());
    // Only an empty list is refused here. What each item holds is passed on to the host as read.
    if (read.value().items.empty()) return ready(validation_refusal("items is required"));
    return data_reply<std::string>(state.host->create_group(std::move(read).value()), &write_group_id);
}

// `delete_files` is true only for an exact `deleteFiles=true`. A missing key leaves it false, so
// by default the host is asked to keep the files.
ResourceReply run_delete_group(const LocalApiState& state, TakenInputs inputs) {
    return confirm_reply(state.host->delete_group(std::move(inputs.param), inputs.delete_files));
}

ResourceReply run_pause_group(const LocalApiState& state, TakenInputs inputs) {
    return confirm_reply(state.host->pause_group(std::move(inputs.param)));
}

ResourceReply run_resume_group(const LocalApiState& state, TakenInputs inputs) {
    return confirm_reply(state.host->resume_group(std::move(inputs.param)));
}

}  // namespace

// Members left out keep the header's defaults: no parameter, no query and no body. Designated
// initializers must follow the order of declaration in ResourceRoute. The `extern` declarations in
// resources.hpp give these constants external linkage; without them a namespace-scope `const`
// would be local to its source file.
const ResourceRoute list_site_auth{.run = &run_list_site_auth};
const ResourceRoute get_site_auth{.param = "site", .run = &run_get_site_auth};
// Without `takes_body` the step would get an empty string whatever the client sent, so every step
// that reads `inputs.body` needs it set here.
const ResourceRoute save_site_auth{.takes_body = true, .run = &run_save_site_auth};
// A non-empty `param` makes the frame decode the path segment, and the name appears in the
// refusal: "Invalid URL: Invalid UTF-8 in `site`".
const ResourceRoute delete_site_auth{.param = "site", .run = &run_delete_site_auth};
const ResourceRoute resolve_preview{.takes_body = true, .run = &run_resolve_preview};
const ResourceRoute list_groups{.run = &run_list_groups};
const ResourceRoute create_group{.takes_body = true, .run = &run_create_group};
// The query record must be named here. Without it the frame would not look at the query and
// `delete_files` would stay false.
const ResourceRoute delete_group{.param = "id", .query = ResourceQuery::delete_files, .run = &run_delete_group};
const ResourceRoute pause_group{.param = "id", .run = &run_pause_group};
const ResourceRoute resume_group{.param = "id", .run = &run_resume_group};

}  // namespace quorvale::api::api_server
