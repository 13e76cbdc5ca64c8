// host.cpp: the agent's management API host operations.
#include "api_host/host.hpp"

#include <charconv>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "daemon_client/call_records.hpp"
#include "daemon_client/blob.hpp"
#include "protocol/capture_request.hpp"
#include "protocol/codec.hpp"

namespace quorvale::agent::api_host {

namespace {


using daemon_client::EngineClient;
using protocol::RpcErrorCode;
using protocol::RpcErrorObject;

// The params of a call that names one thing: {"key": value}.
json::value single_member(std::string_view key, const std::string& value) {
    json::object params;
    params.emplace(key, value);
    return params;
}

// Copies under the hub's mutex, released before the caller awaits or writes anything.
template <typename Read>
auto read_tables(const event_hub::EventHub& hub, Read read) {
    // The guard lives until `read` has made its result. `read` must therefore return a copy that
    // holds no pointer or iterator into the tables, since they may change once the mutex is free.
    auto guard = hub.lock();
    return read(static_cast<const event_hub::AgentStateTables&>(guard.tables()));
}

ApiHostError invalid_result() { return ApiHostError::from_daemon(daemon_client::invalid_result_error()); }

// One daemon call whose answer is read as a record; an unreadable one is "invalid daemon result".
template <typename T>
net::awaitable<Result<T, ApiHostError>> call_record(EngineClient& daemon, std::string method, json::value params) {
    // A failed call keeps the daemon's own error; only an answer that arrived and cannot be read
    // becomes the "invalid result" one.
    auto reply = co_await call_daemon(daemon, std::move(method), std::move(params));
    if (!reply.ok()) co_return Err(std::move(reply).error());
    auto read = T::from_value(reply.value());
    if (!read.ok()) co_return Err(invalid_result());
    co_return std::move(read).value();
}

// One daemon call whose answer is read from its text as T (a record or a list of records), where a
// repeated member, like any other fault, is "invalid daemon result".
template <typename T>
net::awaitable<Result<T, ApiHostError>> call_record_text(EngineClient& daemon, std::string method, json::value params) {
    // Asks for the text because a parsed object holds one value per name: once parsed, a name that
    // came twice could no longer be told from one that came once.
    auto text = co_await daemon.call_text(std::move(method), std::optional<json::value>(std::move(params)));
    if (!text.ok()) co_return Err(ApiHostError::from_daemon(text.error()));
    auto read = protocol::from_json<T>(text.value());
    if (!read.ok()) co_return Err(invalid_result());
    co_return std::move(read).value();
}

// The id a creation answered with: a text member of an object, the empty text included.
Result<std::string, ApiHostError> created_id(const json::value& result, std::string_view member) {
    // The kind is checked before get_object, which may only be called on an object; a null, a list
    // or a bare text ends in the error below.
    const json::value* id = result.is_object() ? result.get_object().if_contains(member) : nullptr;
    // An answer of {"taskId": 7} counts as having no id, since a number is not converted, and
    // gives "daemon returned no taskId".
    if (id == nullptr || !id->is_string()) return Err(ApiHostError::internal("daemon returned no " + std::string(member)));
    return std::string(id->get_string());
}

// A list answer read record by record; anything else is "invalid daemon result".
template <typename T>
net::awaitable<Result<std::vector<T>, ApiHostError>> call_list(EngineClient& daemon, std::string method,
                                                              json::value params) {
    auto reply = co_await call_daemon(daemon, std::move(method), std::move(params));
    if (!reply.ok()) co_return Err(std::move(reply).error());
    // A null answer is refused here too, so callers never mistake it for an empty list.
    if (!reply.value().is_array()) co_return Err(invalid_result());
    auto read = T::vec_from_value(reply.value());
    if (!read.ok()) co_return Err(invalid_result());
    co_return std::move(read).value();
}

// What an install answered: the plugin's identity and the components it still lacks.
struct InstalledPluginReply {
    // install_call uses this as the key under which the missing components are kept.
    std::string identity;
    std::vector<std::string> missing_components;
    static constexpr auto json_record() {
        using R = InstalledPluginReply;
        // An answer without "missingComponents" reads as an empty list, while one without
        // "identity" is refused, since nothing could be returned for it.
        return protocol::record("InstalledPlugin", protocol::field("identity", &R::identity),
                                protocol::field("missingComponents", &R::missing_components, protocol::or_default));
    }
};

// A package the blob store refused for what it is gets the client's fault; anything else is ours.
ApiHostError plugin_upload_error(const daemon_client::blob::BlobUploadError& error) {
    using Kind = daemon_client::blob::BlobUploadError::Kind;
    // In HTTP these say bad request, content too large and unsupported media type, which the
    // sender can cure with another package. A 500, or a failure with no status at all, becomes an
    // internal error.
    if (error.kind == Kind::Status && (error.status == 400 || error.status == 413 || error.status == 415)) {
        return ApiHostError::bad_request("plugin package rejected: " + error.display());
    }
    return ApiHostError::internal(error.display());
}

// Reads a decimal number with at most one sign in front and gives 0 for anything else, so that
// sorting by it never fails. "+15" gives 15, "-3" gives -3, and "12a", "-" and the empty text give
// 0.
std::int64_t created_value(const std::string& text) {
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    // The plus sign is dropped because std::from_chars does not accept one; the minus sign it does
    // accept.
    if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
    if (digits.empty()) return 0;
    for (char c : digits) {
        // A second sign ends here as well: "+-5" has lost its plus sign, and the minus left in
        // front is no digit.
        if (c < '0' || c > '9') return 0;
    }
    // The minus sign stays in what is read so that the most negative value fits.
    const std::string_view number = negative ? std::string_view(text) : digits;
    std::int64_t value = 0;
    const char* end = number.data() + number.size();
    const auto [stop, error] = std::from_chars(number.data(), end, value);
    // Digits alone may still be too large: 9223372036854775808 is one above the largest value and
    // gives 0, while the same digits with a minus sign just fit.
    if (error != std::errc() || stop != end) return 0;
    return value;
}

}  // namespace

// The common way to the daemon for calls whose errors need no special reading. The params are
// always sent, even when they are an empty object.
net::awaitable<Result<json::value, ApiHostError>> call_daemon(EngineClient& daemon, std::string method,
                                                             json::value params) {
    auto reply = co_await daemon.call_value(std::move(method), std::optional<json::value>(std::move(params)));
    if (!reply.ok()) co_return Err(ApiHostError::from_daemon(reply.error()));
    co_return std::move(reply).value();
}

// For calls where success is the whole answer: whatever value the daemon returns with it is
// dropped unread.
net::awaitable<Result<void, ApiHostError>> call_daemon_unit(EngineClient& daemon, std::string method,
                                                           json::value params) {
    auto result = co_await call_daemon(daemon, std::move(method), std::move(params));
    if (!result.ok()) co_return Err(std::move(result).error());
    co_return Result<void, ApiHostError>{};
}

// Goes by the exact message text, and by the edit, because each edit has its own set of known
// refusals. "target-exists" is a conflict for a rename, but for a change of address it falls
// through to the general mapping at the end.
ApiHostError task_edit_error(TaskEdit edit, const RpcErrorObject& error) {
    const std::string& text = error.message;
    const bool rename = edit == TaskEdit::rename;
    // The texts that both edits share come first; the branches below hold those of one edit only.
    if (text == "not-found") return ApiHostError::not_found();
    if (text == "task-active" || text == "bt-unsupported") return ApiHostError::conflict(text);
    if (rename) {
        if (text == "invalid-name") return ApiHostError::bad_request(text);
        if (text == "target-exists") return ApiHostError::conflict(text);
    } else {
        if (text == "invalid-url") return ApiHostError::bad_request(text);
        if (text == "task-completed" || text == "protocol-unsupported" || text == "protocol-mismatch") {
            return ApiHostError::conflict(text);
        }
    }
    // A text not listed above is judged like the error of any other daemon call.
    return ApiHostError::from_daemon(error);
}

// Turns the capture port's refusals into API errors. The kinds not named here end as internal
// errors that carry their own text.
ApiHostError capture_error(const ports::CaptureConfirmError& error) {
    using ports::CaptureErrc;
    if (error.kind == CaptureErrc::queue_full) return ApiHostError::unavailable();
    if (error.kind == CaptureErrc::invalid_url) return ApiHostError::bad_request(error.display());
    // Both conditions are needed: without the daemon's data there is no code to follow, and the
    // error ends as an internal one below.
    if (error.kind == CaptureErrc::daemon_create_failed && error.daemon) {
        // The daemon's own text is not carried this far; the kind still follows its code.
        const RpcErrorObject daemon{.code = protocol::kDomainErrorCode,
                                    .message = "daemon capture create failed",
                                    .data = error.daemon};
        // Going through from_daemon gives a refused capture the same API error as a direct daemon
        // call refused with the same data.
        return ApiHostError::from_daemon(daemon);
    }
    return ApiHostError::internal(error.display());
}

// Sorts the newest first, by number and not by text: "10" comes before "9". Equal times compare
// false both ways, as std::sort requires, and an unreadable time counts as 0, behind all positive
// ones.
bool task_created_order(const protocol::TaskDto& a, const protocol::TaskDto& b) {
    return created_value(b.created_at) < created_value(a.created_at);
}

std::shared_ptr<AgentApiHost> AgentApiHost::create(AgentApiHostParts parts) {
    return std::make_shared<AgentApiHost>(std::move(parts));
}

// ---- Tasks, queues and external downloads ----

HostResult<std::vector<protocol::TaskDto>> AgentApiHost::list_tasks() {
    // Answers from the hub's copy of the daemon's state without calling the daemon, so it shows
    // what the hub last took in.
    co_return read_tables(parts_.hub, [](const event_hub::AgentStateTables& tables) { return tables.daemon().tasks; });
}

HostResult<std::vector<protocol::TaskDto>> AgentApiHost::list_tasks_in(api::TaskStatusSet statuses) {
    // The filter runs while the hub is locked, so only the matching rows are copied.
    co_return read_tables(parts_.hub, [statuses](const event_hub::AgentStateTables& tables) {
        return tables.rows_with_status([statuses](std::int32_t status) { return statuses.contains(status); });
    });
}

HostResult<std::optional<protocol::TaskDto>> AgentApiHost::get_task(std::string task_id) {
    // An unknown id is an empty optional and not an error; the caller decides what that means. The
    // captured reference to task_id is good because the read ends before this coroutine does.
    co_return read_tables(parts_.hub, [&](const event_hub::AgentStateTables& tables) {
        for (const auto& task : tables.daemon().tasks) {
            if (task.task_id == task_id) return std::optional<protocol::TaskDto>(task);
        }
        return std::optional<protocol::TaskDto>();
    });
}

HostResult<std::string> AgentApiHost::create_task(protocol::CreateTaskRequest request) {
    json::value params = protocol::TaskCreationCall{.request = std::move(request)}.to_value();
    auto created = co_await call_daemon(*parts_.daemon, "daemon.task.create", std::move(params));
    if (!created.ok()) co_return Err(std::move(created).error());
    // The daemon accepted the call by now, yet an answer without a text "taskId" is still an
    // internal error, since the caller could not name the new task.
    co_return created_id(created.value(), "taskId");
}

// Asks the daemon and not the hub's copy, so a task that the hub has not heard of yet is still
// found. The task's data is dropped; what counts is the error, which delete_task, pause_task and
// resume_task hand on unchanged.
HostResult<void> AgentApiHost::require_task(std::string task_id) {
    json::value params = single_member("taskId", task_id);
    co_return co_await call_daemon_unit(*parts_.daemon, "daemon.task.get", std::move(params));
}

HostResult<void> AgentApiHost::delete_task(std::string task_id, bool delete_files) {
    // Checked first, so an unknown task gets the error of "daemon.task.get" and no delete is sent.
    // The task may still vanish between the two calls; the delete then answers for itself.
    auto found = co_await require_task(task_id);
    if (!found.ok()) co_return found;
    json::object params;
    params.emplace("taskId", task_id);
    params.emplace("deleteFiles", delete_files);
    co_return co_await call_daemon_unit(*parts_.daemon, "daemon.task.delete", std::move(params));
}

HostResult<void> AgentApiHost::pause_task(std::string task_id) {
    // The id is passed as a copy, because it is needed again for the pause itself.
    auto found = co_await require_task(task_id);
    if (!found.ok()) co_return found;
    json::value params = single_member("taskId", task_id);
    co_return co_await call_daemon_unit(*parts_.daemon, "daemon.task.pause", std::move(params));
}

HostResult<void> AgentApiHost::resume_task(std::string task_id) {
    // As for a pause, an unknown task ends here and the daemon is not asked to resume it.
    auto found = co_await require_task(task_id);
    if (!found.ok()) co_return found;
    json::value params = single_member("taskId", task_id);
    co_return co_await call_daemon_unit(*parts_.daemon, "daemon.task.resume", std::move(params));
}

// Shared by rename_task and change_task_url. There is no require_task before it: the daemon's
// "not-found" is recognised in the answer, which saves a call.
HostResult<void> AgentApiHost::edit_task(TaskEdit edit, std::string method, json::value params) {
    // Calls the client directly, because call_daemon would turn the error into an API error before
    // task_edit_error could read its text.
    auto reply = co_await parts_.daemon->call_value(std::move(method), std::move(params));
    if (!reply.ok()) co_return Err(task_edit_error(edit, reply.error()));
    co_return Result<void, ApiHostError>{};
}

HostResult<void> AgentApiHost::rename_task(std::string task_id, std::string file_name) {
    json::object params;
    params.emplace("taskId", std::move(task_id));
    params.emplace("fileName", std::move(file_name));
    co_return co_await edit_task(TaskEdit::rename, "daemon.task.rename", std::move(params));
}

// Differs from a rename in the method, the "url" member and the edit kind, which lets
// "invalid-url" and the protocol refusals be told apart.
HostResult<void> AgentApiHost::change_task_url(std::string task_id, std::string url) {
    json::object params;
    params.emplace("taskId", std::move(task_id));
    params.emplace("url", std::move(url));
    co_return co_await edit_task(TaskEdit::change_url, "daemon.task.changeUrl", std::move(params));
}

HostResult<void> AgentApiHost::pause_all() {
    // The call names no task, but its params are still sent, as an empty object.
    json::value params = json::object();
    co_return co_await call_daemon_unit(*parts_.daemon, "daemon.task.pauseAll", std::move(params));
}

HostResult<void> AgentApiHost::resume_all() {
    json::value params = json::object();
    co_return co_await call_daemon_unit(*parts_.daemon, "daemon.task.resumeAll", std::move(params));
}

HostResult<std::vector<protocol::QueueDto>> AgentApiHost::list_queues() {
    co_return read_tables(parts_.hub, [](const event_hub::AgentStateTables& tables) { return tables.daemon().queues; });
}

HostResult<void> AgentApiHost::submit_external_download(protocol::DownloadRequest request) {
    // Blank lines are blank too: a line feed is white space.
    if (text::is_blank(request.url)) co_return Err(ApiHostError::bad_request("url is required"));
    // The request goes to the capture port and not straight to the daemon, so its errors are of
    // another type and need capture_error.
    auto submitted = co_await parts_.capture->submit(std::move(request), ports::SubmitMode::bridge);
    if (!submitted.ok()) co_return Err(capture_error(submitted.error()));
    co_return Result<void, ApiHostError>{};
}

// ---- Configuration, language, site logins and task events ----

net::awaitable<std::map<std::string, std::string>> AgentApiHost::config_values() {
    co_return read_tables(parts_.hub,
                          [](const event_hub::AgentStateTables& tables) { return tables.daemon().config.values; });
}

net::awaitable<std::optional<std::string>> AgentApiHost::ui_language() { co_return parts_.ui_language; }

// The daemon accepts a patch only against its current revision, so a change made elsewhere is
// noticed. With the hub at revision 7 and the daemon at 9, the first patch names 7 and is refused
// with a conflict that says 9; the second names 9.
HostResult<void> AgentApiHost::patch_config(std::map<std::string, std::string> values) {
    // The hub's copy may lag behind the daemon, which is why this number can be stale.
    const std::uint64_t mirrored =
        read_tables(parts_.hub, [](const event_hub::AgentStateTables& tables) { return tables.daemon().config.revision; });
    // The values are copied here, since the second attempt may need them; that one may move them.
    json::value first = daemon_client::ConfigPatchParams{mirrored, values}.to_value();
    auto reply = co_await parts_.daemon->call_value("daemon.config.patch", std::move(first));
    if (reply.ok()) co_return Result<void, ApiHostError>{};
    const auto& data = reply.error().data;
    // A stale revision is retried once with the daemon's current one, and only when it says which.
    if (!data || data->code != RpcErrorCode::conflict || !data->revision) {
        co_return Err(ApiHostError::from_daemon(reply.error()));
    }
    json::value second = daemon_client::ConfigPatchParams{*data->revision, std::move(values)}.to_value();
    // A second conflict goes to the caller. Trying again without end could go on for as long as
    // others keep changing the configuration.
    co_return co_await call_daemon_unit(*parts_.daemon, "daemon.config.patch", std::move(second));
}

HostResult<std::vector<api::SiteAuthEntryDto>> AgentApiHost::list_site_auth() {
    json::value params = json::object();
    co_return co_await call_record_text<std::vector<api::SiteAuthEntryDto>>(*parts_.daemon, "daemon.siteAuth.list",
                                                                          std::move(params));
}

HostResult<std::optional<api::SiteAuthCredentialDto>> AgentApiHost::get_site_auth(std::string site) {
    json::value params = single_member("site", site);
    // A login not stored is null; any other answer must read, from its text, as the login.
    co_return co_await call_record_text<std::optional<api::SiteAuthCredentialDto>>(
        *parts_.daemon, "daemon.siteAuth.get", std::move(params));
}

HostResult<api::SiteAuthEntryDto> AgentApiHost::save_site_auth(api::SiteAuthSaveRequest request) {
    // The answer is the stored entry as the daemon describes it, not an echo of the request built
    // here.
    json::value params = request.to_value();
    co_return co_await call_record_text<api::SiteAuthEntryDto>(*parts_.daemon, "daemon.siteAuth.save",
                                                               std::move(params));
}

HostResult<void> AgentApiHost::delete_site_auth(std::string site) {
    json::value params = single_member("site", site);
    co_return co_await call_daemon_unit(*parts_.daemon, "daemon.siteAuth.delete", std::move(params));
}

net::awaitable<std::optional<api::SpeedMap>> AgentApiHost::task_index_snapshot() {
    co_return parts_.task_events.speeds();
}

async::BroadcastReceiver<api::TaskEvent> AgentApiHost::subscribe_events() { return parts_.task_events.subscribe(); }

// ---- Plugins and market ----

HostResult<std::vector<protocol::PluginDto>> AgentApiHost::list_plugins() {
    // Plugins are read from the daemon at every call, unlike tasks, queues and groups, which come
    // from the hub's copy.
    co_return co_await call_list<protocol::PluginDto>(*parts_.daemon, "daemon.plugin.list", json::object());
}

HostResult<void> AgentApiHost::set_plugin_enabled(std::string identity, bool enabled) {
    json::object params;
    params.emplace("identity", std::move(identity));
    params.emplace("enabled", enabled);
    co_return co_await call_daemon_unit(*parts_.daemon, "daemon.plugin.setEnabled", std::move(params));
}

HostResult<void> AgentApiHost::uninstall_plugin(std::string identity) {
    json::value params = single_member("identity", identity);
    co_return co_await call_daemon_unit(*parts_.daemon, "daemon.plugin.uninstall", std::move(params));
}

HostResult<void> AgentApiHost::update_plugin_settings(std::string identity, std::map<std::string, std::string> settings) {
    json::object entries;
    // The values can be moved out, but the keys of a std::map are const and have to be copied.
    for (auto& [key, value] : settings) entries.emplace(key, std::move(value));
    json::object params;
    params.emplace("identity", std::move(identity));
    params.emplace("entries", std::move(entries));
    co_return co_await call_daemon_unit(*parts_.daemon, "daemon.plugin.updateSettings", std::move(params));
}

HostResult<api::PluginAuthResponse> AgentApiHost::plugin_auth(api::PluginAuthRequest request) {
    json::value params = request.to_value();
    co_return co_await call_record_text<api::PluginAuthResponse>(*parts_.daemon, "daemon.plugin.auth",
                                                                 std::move(params));
}

// The last step of all three ways to install. It returns the identity alone and puts the missing
// components aside, where plugin_missing_components picks them up under that identity.
HostResult<std::string> AgentApiHost::install_call(std::string method, json::value params) {
    auto installed = co_await call_record_text<InstalledPluginReply>(*parts_.daemon, std::move(method), std::move(params));
    if (!installed.ok()) co_return Err(std::move(installed).error());
    auto& plugin = installed.value();
    {
        // The lock has its own block with no co_await in it: a std::mutex must be released by the
        // thread that took it, and a coroutine may resume on another.
        std::lock_guard lock(missing_mutex_);
        // Replaces what an earlier install of the same plugin left unread, even with an empty
        // list. The identity is copied as the key, so it can still be moved out below.
        missing_components_.insert_or_assign(plugin.identity, std::move(plugin.missing_components));
    }
    co_return std::move(plugin.identity);
}

HostResult<std::string> AgentApiHost::install_plugin(std::vector<std::uint8_t> package) {
    // Without a blob endpoint the package has no way to the daemon, so the call ends before the
    // bytes are copied.
    if (!parts_.blob_endpoint) co_return Err(ApiHostError::unavailable());
    std::string bytes(package.begin(), package.end());
    package = {};
    const daemon_client::DaemonHttpEndpoint endpoint = *parts_.blob_endpoint;
    // The package travels in two steps: its bytes are uploaded to the blob store first, and the
    // install call then carries just the blob's id.
    auto uploaded = co_await daemon_client::blob::upload(std::move(bytes), daemon_client::blob::BlobKind::Plugin, endpoint);
    // Only the upload goes through plugin_upload_error; a refusal by the install call itself is
    // mapped like any other daemon error.
    if (!uploaded.ok()) co_return Err(plugin_upload_error(uploaded.error()));
    json::value params = single_member("blobId", uploaded.value());
    co_return co_await install_call("daemon.plugin.install", std::move(params));
}

HostResult<std::string> AgentApiHost::install_dev_plugin(api::InstallPluginDevRequest request) {
    // Nothing is uploaded here: the daemon gets the path of the directory, so the path must mean
    // the same thing to the daemon as to the caller.
    json::value params = single_member("dirPath", request.dir_path);
    co_return co_await install_call("daemon.plugin.installDev", std::move(params));
}

HostResult<void> AgentApiHost::ignore_plugin_retry(std::string task_id) {
    json::value params = single_member("taskId", task_id);
    co_return co_await call_daemon_unit(*parts_.daemon, "daemon.plugin.ignoreRetry", std::move(params));
}

HostResult<std::vector<api::MarketEntryDto>> AgentApiHost::market_list() {
    co_return co_await call_list<protocol::MarketEntryDto>(*parts_.daemon, "daemon.plugin.marketList", json::object());
}

HostResult<std::string> AgentApiHost::market_install(std::string plugin_id) {
    json::value params = single_member("pluginId", plugin_id);
    // The daemon gets the market id, while the text returned is the identity from its answer;
    // later calls on the plugin need the latter.
    co_return co_await install_call("daemon.plugin.marketInstall", std::move(params));
}

// Hands out the list that install_call kept and forgets it. The first call after an install gets
// the components, a second one gets an empty list, as does an identity that was never installed
// here.
net::awaitable<std::vector<std::string>> AgentApiHost::plugin_missing_components(std::string identity) {
    std::vector<std::string> taken;
    {
        std::lock_guard lock(missing_mutex_);
        if (auto found = missing_components_.find(identity); found != missing_components_.end()) {
            // Moved out before the erase, which destroys the entry and makes `found` invalid.
            taken = std::move(found->second);
            missing_components_.erase(found);
        }
    }
    co_return taken;
}

// ---- Groups and preview ----

HostResult<protocol::ResolvePreviewResponse> AgentApiHost::resolve_preview(protocol::ResolvePreviewRequest request) {
    json::value params = request.to_value();
    // Reads the parsed answer and not its text, so the check for repeated members that
    // call_record_text makes does not apply.
    co_return co_await call_record<protocol::ResolvePreviewResponse>(*parts_.daemon, "daemon.group.resolvePreview",
                                                                     std::move(params));
}

HostResult<std::string> AgentApiHost::create_group(protocol::CreateGroupRequest request) {
    json::value params = request.to_value();
    auto created =
        co_await call_record<protocol::CreateGroupResponse>(*parts_.daemon, "daemon.group.create", std::move(params));
    if (!created.ok()) co_return Err(std::move(created).error());
    // The group's id is a member of a record here, so an answer that lacks it is already refused
    // while reading, without created_id.
    co_return std::move(created).value().group_id;
}

HostResult<std::vector<protocol::GroupDto>> AgentApiHost::list_groups() {
    co_return read_tables(parts_.hub, [](const event_hub::AgentStateTables& tables) { return tables.daemon().groups; });
}

// Looks in the hub's copy and not at the daemon, unlike require_task, so it needs no await. A
// group that the hub has not heard of yet counts as not found.
Result<void, ApiHostError> AgentApiHost::require_group(const std::string& group_id) const {
    const bool known = read_tables(parts_.hub, [&](const event_hub::AgentStateTables& tables) {
        for (const auto& group : tables.daemon().groups) {
            if (group.group_id == group_id) return true;
        }
        return false;
    });
    if (!known) return Err(ApiHostError::not_found());
    return Result<void, ApiHostError>{};
}

HostResult<void> AgentApiHost::pause_group(std::string group_id) {
    // An unknown group ends here with "not found", and the daemon is not called.
    auto found = require_group(group_id);
    if (!found.ok()) co_return found;
    json::value params = single_member("groupId", group_id);
    co_return co_await call_daemon_unit(*parts_.daemon, "daemon.group.pause", std::move(params));
}

HostResult<void> AgentApiHost::resume_group(std::string group_id) {
    // The same check as for a pause, again without a call to the daemon.
    auto found = require_group(group_id);
    if (!found.ok()) co_return found;
    json::value params = single_member("groupId", group_id);
    co_return co_await call_daemon_unit(*parts_.daemon, "daemon.group.resume", std::move(params));
}

HostResult<void> AgentApiHost::delete_group(std::string group_id, bool delete_files) {
    // Deleting needs a group that the hub knows, whether its files go with it or not.
    auto found = require_group(group_id);
    if (!found.ok()) co_return found;
    json::object params;
    params.emplace("groupId", group_id);
    params.emplace("deleteFiles", delete_files);
    co_return co_await call_daemon_unit(*parts_.daemon, "daemon.group.delete", std::move(params));
}

// ---- RSS ----

HostResult<std::vector<protocol::RssSourceDto>> AgentApiHost::list_rss_sources() {
    json::value params = json::object();
    co_return co_await call_list<protocol::RssSourceDto>(*parts_.daemon, "daemon.rss.listSources", std::move(params));
}

HostResult<std::string> AgentApiHost::create_rss_source(protocol::RssSourceDto source) {
    json::value params = source.to_value();
    auto created = co_await call_daemon(*parts_.daemon, "daemon.rss.createSource", std::move(params));
    if (!created.ok()) co_return Err(std::move(created).error());
    // The new source's id comes from the daemon's answer, whatever id the given source carried.
    co_return created_id(created.value(), "sourceId");
}

HostResult<void> AgentApiHost::update_rss_source(std::string source_id, protocol::RssSourceDto source) {
    // The id given separately wins over the one inside the source, so an update cannot land on a
    // source other than the one named.
    source.source_id = std::move(source_id);
    json::value params = source.to_value();
    co_return co_await call_daemon_unit(*parts_.daemon, "daemon.rss.updateSource", std::move(params));
}

HostResult<void> AgentApiHost::delete_rss_source(std::string source_id) {
    json::value params = single_member("sourceId", source_id);
    co_return co_await call_daemon_unit(*parts_.daemon, "daemon.rss.deleteSource", std::move(params));
}

HostResult<void> AgentApiHost::refresh_rss_source(std::string source_id) {
    json::value params = single_member("sourceId", source_id);
    co_return co_await call_daemon_unit(*parts_.daemon, "daemon.rss.refreshSource", std::move(params));
}

HostResult<std::vector<api::RssItemDto>> AgentApiHost::rss_items(std::string source_id) {
    json::value params = single_member("sourceId", source_id);
    co_return co_await call_list<api::RssItemDto>(*parts_.daemon, "daemon.rss.getItems", std::move(params));
}

HostResult<void> AgentApiHost::rss_item_action(std::string source_id, api::RssItemActionRequest request) {
    // The action is passed on as it came; whether it is a known one is left to the daemon, whose
    // refusal reaches the caller.
    json::object params;
    params.emplace("sourceId", std::move(source_id));
    params.emplace("guid", std::move(request.guid));
    params.emplace("action", std::move(request.action));
    co_return co_await call_daemon_unit(*parts_.daemon, "daemon.rss.itemAction", std::move(params));
}

HostResult<api::RssValidateResponse> AgentApiHost::validate_rss(api::RssValidateRequest request) {
    json::value params = request.to_value();
    // Read from the answer's text, so a repeated member in the validation result is refused as
    // well.
    co_return co_await call_record_text<api::RssValidateResponse>(*parts_.daemon, "daemon.rss.validate",
                                                                  std::move(params));
}

// ---- Link identity ----

net::awaitable<std::optional<api::LinkIdentity>> AgentApiHost::link_identity() {
    // The callback is optional; without one there is no identity, which is not an error.
    if (!parts_.link_identity) co_return std::nullopt;
    // Asked anew at each call, so a changed identity shows without rebuilding the host.
    co_return parts_.link_identity();
}

// ---- Pairing responder ----

HostResult<api::LinkPairAnswer> AgentApiHost::link_pair_hello(api::LinkPairHelloRequest request, api::http::IpAddress peer) {
    // Without a link peer every pairing and sealed route ends in this same internal error, before
    // the request is looked at.
    if (!parts_.link_peer) co_return Err(ApiHostError::internal(std::string(device_link::service::kLinkNotSupported)));
    co_return co_await parts_.link_peer->pair_hello(std::move(request), peer);
}

HostResult<api::LinkPairAnswer> AgentApiHost::link_pair_reveal(api::LinkPairRevealRequest request) {
    // Checked in each step by itself, so none of them relies on an earlier step having been made.
    if (!parts_.link_peer) co_return Err(ApiHostError::internal(std::string(device_link::service::kLinkNotSupported)));
    co_return co_await parts_.link_peer->pair_reveal(std::move(request));
}

HostResult<api::LinkPairAnswer> AgentApiHost::link_pair_confirm(api::LinkPairConfirmRequest request,
                                                                api::http::ClientGone gone) {
    if (!parts_.link_peer) co_return Err(ApiHostError::internal(std::string(device_link::service::kLinkNotSupported)));
    co_return co_await parts_.link_peer->pair_confirm(std::move(request), std::move(gone));
}

bool AgentApiHost::is_trusted_proxy(const api::http::IpAddress& address) const {
    // A callback that is set decides alone, even when it says no; the base class is asked only
    // when there is none.
    if (parts_.trusted_proxy) return parts_.trusted_proxy(address);
    return api::UnavailableHost::is_trusted_proxy(address);
}

// ---- Sealed peer routes ----

HostResult<api::LinkSealedAnswer> AgentApiHost::link_receive_task(api::LinkSealedHeaders headers, std::string body) {
    // This layer neither opens nor checks the sealed headers and body; both are moved on whole to
    // the link peer, which gives the answer.
    if (!parts_.link_peer) co_return Err(ApiHostError::internal(std::string(device_link::service::kLinkNotSupported)));
    co_return co_await parts_.link_peer->receive_task(std::move(headers), std::move(body));
}

HostResult<api::LinkSealedAnswer> AgentApiHost::link_peer_info(api::LinkSealedHeaders headers, std::string body) {
    if (!parts_.link_peer) co_return Err(ApiHostError::internal(std::string(device_link::service::kLinkNotSupported)));
    co_return co_await parts_.link_peer->answer_peer_info(std::move(headers), std::move(body));
}

HostResult<api::LinkSealedAnswer> AgentApiHost::link_peer_unpair(api::LinkSealedHeaders headers, std::string body) {
    if (!parts_.link_peer) co_return Err(ApiHostError::internal(std::string(device_link::service::kLinkNotSupported)));
    co_return co_await parts_.link_peer->receive_unpair(std::move(headers), std::move(body));
}

}  // namespace quorvale::agent::api_host
