// aria2_methods.cpp: the method table and the methods that add, steer and configure downloads.
#include "jsonrpc/aria2_methods.hpp"

#include <unordered_map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "aria2/records.hpp"
#include "base/text.hpp"
#include "jsonrpc/parse.hpp"

namespace quorvale::api::aria2 {

namespace {

constexpr std::string_view kMethodNames[] = {
    "aria2.addUri",          "aria2.addTorrent",         "aria2.getPeers",
    "aria2.addMetalink",     "aria2.remove",             "aria2.pause",
    "aria2.forcePause",      "aria2.pauseAll",           "aria2.forcePauseAll",
    "aria2.unpause",         "aria2.unpauseAll",         "aria2.forceRemove",
    "aria2.changePosition",  "aria2.tellStatus",         "aria2.getUris",
    "aria2.getFiles",        "aria2.getServers",         "aria2.tellActive",
    "aria2.tellWaiting",     "aria2.tellStopped",        "aria2.getOption",
    "aria2.changeUri",       "aria2.changeOption",       "aria2.getGlobalOption",
    "aria2.changeGlobalOption", "aria2.purgeDownloadResult", "aria2.removeDownloadResult",
    "aria2.getVersion",      "aria2.getSessionInfo",     "aria2.shutdown",
    "aria2.forceShutdown",   "aria2.getGlobalStat",      "aria2.saveSession",
    "system.multicall",      "system.listMethods",       "system.listNotifications",
};

constexpr std::string_view kNotificationNames[] = {
    "aria2.onDownloadStart",    "aria2.onDownloadPause",   "aria2.onDownloadStop",
    "aria2.onDownloadComplete", "aria2.onDownloadError",   "aria2.onBtDownloadComplete",
};

constexpr std::string_view kEnabledFeatures[] = {"Async DNS", "BitTorrent", "GZip", "HTTPS", "Message Digest"};

// Options with no daemon setting behind them, reported after the table's own.
constexpr std::pair<std::string_view, std::string_view> kFixedGlobalOptions[] = {
    {"max-connection-per-server", "1"}, {"min-split-size", "20M"}, {"continue", "false"},
    {"max-download-limit", "0"},        {"max-upload-limit", "0"},  {"timeout", "60"},
    {"connect-timeout", "60"},          {"retry-wait", "0"},        {"max-tries", "5"},
};

constexpr std::string_view kParam0Missing = "The parameter at 0 is required but missing.";
constexpr std::string_view kParam0WrongType = "The parameter at 0 has wrong type.";
constexpr std::string_view kDirNeedsToken = "changing dir requires an rpc token";
constexpr std::string_view kOutNeedsToken = "changing out requires an rpc token";

enum class Method {
    add_uri, add_torrent, empty_list, unsupported, remove, pause, unpause, pause_all, unpause_all,
    tell_status, task_record, tell_active, tell_waiting, tell_stopped, get_global_option,
    change_global_option, purge, remove_result, version, session_info, global_stat, ok, list_methods,
    list_notifications,
};

const std::unordered_map<std::string_view, Method>& method_table() {
    static const std::unordered_map<std::string_view, Method> table = {
        {"aria2.addUri", Method::add_uri},
        {"aria2.addTorrent", Method::add_torrent},
        {"aria2.getPeers", Method::empty_list},
        {"aria2.getServers", Method::empty_list},
        {"aria2.addMetalink", Method::unsupported},
        {"aria2.changePosition", Method::unsupported},
        {"aria2.changeUri", Method::unsupported},
        {"aria2.shutdown", Method::unsupported},
        {"aria2.forceShutdown", Method::unsupported},
        {"aria2.remove", Method::remove},
        {"aria2.forceRemove", Method::remove},
        {"aria2.pause", Method::pause},
        {"aria2.forcePause", Method::pause},
        {"aria2.unpause", Method::unpause},
        {"aria2.pauseAll", Method::pause_all},
        {"aria2.forcePauseAll", Method::pause_all},
        {"aria2.unpauseAll", Method::unpause_all},
        {"aria2.tellStatus", Method::tell_status},
        {"aria2.getUris", Method::task_record},
        {"aria2.getFiles", Method::task_record},
        {"aria2.getOption", Method::task_record},
        {"aria2.tellActive", Method::tell_active},
        {"aria2.tellWaiting", Method::tell_waiting},
        {"aria2.tellStopped", Method::tell_stopped},
        {"aria2.changeOption", Method::ok},
        {"aria2.saveSession", Method::ok},
        {"aria2.getGlobalOption", Method::get_global_option},
        {"aria2.changeGlobalOption", Method::change_global_option},
        {"aria2.purgeDownloadResult", Method::purge},
        {"aria2.removeDownloadResult", Method::remove_result},
        {"aria2.getVersion", Method::version},
        {"aria2.getSessionInfo", Method::session_info},
        {"aria2.getGlobalStat", Method::global_stat},
        {"system.listMethods", Method::list_methods},
        {"system.listNotifications", Method::list_notifications},
    };
    return table;
}

json::value success(const jsonrpc::RpcCall& call, json::value result) { return jsonrpc::result_response(*call.id, std::move(result)); }

// A file name that would place the download somewhere else than its directory.
bool names_a_path(std::string_view out) {
    return out.find('/') != std::string_view::npos || out.find('\\') != std::string_view::npos || out == "..";
}

json::value version_object() {
    json::object version;
    version.emplace("version", kVersion);
    version.emplace("enabledFeatures", text_array(kEnabledFeatures));
    return version;
}

net::awaitable<json::value> create_task_reply(const jsonrpc::RpcCall& call, bool torrent) {
    auto request = creation_request(call, torrent);
    if (!request.ok()) co_return failure(call, request.error());
    protocol::CreateTaskRequest built = std::move(request).value();
    auto created = co_await call.host->create_task(std::move(built));
    if (!created.ok()) co_return failure(call, created.error().display());
    co_return success(call, json::value(gid_for_task(created.value())));
}

enum class TaskAction { remove, pause, unpause };

net::awaitable<json::value> task_action(const jsonrpc::RpcCall& call, TaskAction action) {
    auto gid = gid_param(call);
    if (!gid.ok()) co_return std::move(gid).error();
    auto task = co_await resolve_gid(call.host, gid.value());
    if (!task.ok()) co_return failure(call, task.error());
    const std::string canonical = gid_for_task(task->task_id);
    std::string task_id = std::move(task->task_id);
    Result<void, ApiHostError> outcome;
    switch (action) {
        case TaskAction::remove: outcome = co_await call.host->delete_task(std::move(task_id), false); break;
        case TaskAction::pause: outcome = co_await call.host->pause_task(std::move(task_id)); break;
        case TaskAction::unpause: outcome = co_await call.host->resume_task(std::move(task_id)); break;
    }
    co_return gid_reply(*call.id, canonical, outcome);
}

net::awaitable<json::value> global_options(const jsonrpc::RpcCall& call) {
    const std::map<std::string, std::string> values = co_await call.host->config_values();
    json::object options;
    options.reserve(global_option_table().size() + std::size(kFixedGlobalOptions));
    for (const auto& row : global_option_table()) {
        const auto found = values.find(std::string(row.config_key));
        options.emplace(row.option, found != values.end() ? std::string_view(found->second) : row.fallback);
    }
    for (const auto& [name, value] : kFixedGlobalOptions) options.emplace(name, value);
    co_return success(call, std::move(options));
}

net::awaitable<json::value> change_global_options(const jsonrpc::RpcCall& call) {
    if (call.params.empty()) co_return failure(call, kParam0Missing);
    const auto* options = call.params.front().if_object();
    if (options == nullptr) co_return failure(call, kParam0WrongType);
    if (call.no_token_configured && options->contains("dir")) co_return failure(call, kDirNeedsToken);
    auto pairs = global_options_to_config(*options);
    if (!pairs.ok()) co_return failure(call, pairs.error());
    if (pairs->empty()) co_return success(call, "OK");
    std::map<std::string, std::string> values = std::move(pairs).value();
    auto patched = co_await call.host->patch_config(std::move(values));
    co_return ok_reply(*call.id, patched);
}

}  // namespace

std::span<const std::string_view> method_names() noexcept { return kMethodNames; }
std::span<const std::string_view> notification_names() noexcept { return kNotificationNames; }

json::value failure(const jsonrpc::RpcCall& call, std::string_view message) {
    return jsonrpc::error_response(*call.id, 1, message);
}

Result<std::string, json::value> gid_param(const jsonrpc::RpcCall& call) {
    if (call.params.empty()) return Err(failure(call, kParam0Missing));
    const auto* text = call.params.front().if_string();
    if (text == nullptr) return Err(failure(call, kParam0WrongType));
    return std::string(text->data(), text->size());
}

Result<protocol::TaskDto, std::string> resolve_gid(const std::vector<protocol::TaskDto>& tasks, std::string_view gid) {
    const std::string normalised = normalise_gid(gid);
    const bool hexadecimal = normalised.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (normalised.empty() || normalised.size() > 32 || !hexadecimal) return Err(fmt::format("GID {} is not found", gid));
    auto found = next_task_with_gid_prefix(tasks.begin(), tasks.end(), normalised);
    if (found == tasks.end()) return Err(fmt::format("GID {} is not found", gid));
    if (next_task_with_gid_prefix(found + 1, tasks.end(), normalised) != tasks.end()) {
        return Err(fmt::format("GID {} is not unique", gid));
    }
    return *found;
}

net::awaitable<Result<protocol::TaskDto, std::string>> resolve_gid(const std::shared_ptr<LocalApiHost>& host,
                                                                   std::string_view gid) {
    auto tasks = co_await host->list_tasks();
    if (!tasks.ok()) co_return Err(tasks.error().display());
    co_return resolve_gid(tasks.value(), gid);
}

json::value ok_reply(const json::value& id, const Result<void, ApiHostError>& outcome) {
    if (!outcome.ok()) return jsonrpc::error_response(id, 1, outcome.error().display());
    return jsonrpc::result_response(id, "OK");
}

json::value gid_reply(const json::value& id, const std::string& gid, const Result<void, ApiHostError>& outcome) {
    if (!outcome.ok()) return jsonrpc::error_response(id, 1, outcome.error().display());
    return jsonrpc::result_response(id, json::value(gid));
}

json::value text_array(std::span<const std::string_view> names) {
    json::array list;
    list.reserve(names.size());
    for (std::string_view name : names) list.emplace_back(name);
    return list;
}

Result<protocol::CreateTaskRequest, std::string> creation_request(const jsonrpc::RpcCall& call, bool torrent) {
    const json::array& params = call.params;
    if (params.empty()) return Err(std::string(kParam0Missing));
    protocol::CreateTaskRequest request;
    const json::object* options = nullptr;
    if (!torrent) {
        const auto* uris = params.front().if_array();
        if (uris == nullptr) return Err(std::string(kParam0WrongType));
        for (const auto& uri : *uris) {
            const auto* text = uri.if_string();
            if (text == nullptr) continue;
            const std::string_view trimmed = text::trim_white_space(std::string_view(text->data(), text->size()));
            if (trimmed.empty()) continue;
            request.url = std::string(trimmed);
            break;
        }
        if (request.url.empty()) return Err(std::string("URI is not provided."));
        if (params.size() > 1) options = params[1].if_object();
    } else {
        const auto* text = params.front().if_string();
        if (text == nullptr) return Err(std::string(kParam0WrongType));
        const std::string_view torrent_text(text->data(), text->size());
        if (text::is_blank(torrent_text)) return Err(std::string("No Torrent to download."));
        request.torrent_b64 = std::string(torrent_text);
        if (params.size() > 2) options = params[2].if_object();
    }
    auto read = parse_task_options(options);
    if (!read.ok()) return Err(std::move(read).error());
    Aria2TaskOptions parsed = std::move(read).value();
    if (call.no_token_configured && !parsed.dir.empty()) return Err(std::string(kDirNeedsToken));
    if (call.no_token_configured && names_a_path(parsed.out)) return Err(std::string(kOutNeedsToken));
    request.file_name = std::move(parsed.out);
    request.save_dir = std::move(parsed.dir);
    request.segments = parsed.split;
    request.cookies = std::move(parsed.cookie);
    request.referrer = std::move(parsed.referer);
    request.proxy_url = std::move(parsed.proxy);
    request.user_agent = std::move(parsed.user_agent);
    request.checksum = std::move(parsed.checksum);
    request.ignore_tls_errors = parsed.ignore_tls_errors;
    request.headers = std::move(parsed.headers);
    request.start_paused = parsed.pause;
    request.http_user = std::move(parsed.http_user);
    request.http_password = std::move(parsed.http_passwd);
    return request;
}

net::awaitable<json::value> dispatch(jsonrpc::RpcCall call) {
    const auto& table = method_table();
    const auto found = table.find(call.method);
    if (found == table.end()) co_return failure(call, fmt::format("No such method: {}", call.method));
    switch (found->second) {
        case Method::add_uri: co_return co_await create_task_reply(call, false);
        case Method::add_torrent: co_return co_await create_task_reply(call, true);
        case Method::empty_list: co_return success(call, json::array());
        case Method::unsupported: co_return failure(call, fmt::format("{} is not supported by Quorvale.", call.method));
        case Method::remove: co_return co_await task_action(call, TaskAction::remove);
        case Method::pause: co_return co_await task_action(call, TaskAction::pause);
        case Method::unpause: co_return co_await task_action(call, TaskAction::unpause);
        case Method::pause_all: {
            auto outcome = co_await call.host->pause_all();
            co_return ok_reply(*call.id, outcome);
        }
        case Method::unpause_all: {
            auto outcome = co_await call.host->resume_all();
            co_return ok_reply(*call.id, outcome);
        }
        case Method::tell_status: co_return co_await tell_status(std::move(call));
        case Method::task_record: co_return co_await task_record_method(std::move(call));
        case Method::tell_active: co_return co_await tell_active(std::move(call));
        case Method::tell_waiting: co_return co_await tell_listing(std::move(call), false);
        case Method::tell_stopped: co_return co_await tell_listing(std::move(call), true);
        case Method::ok: co_return success(call, "OK");
        case Method::get_global_option: co_return co_await global_options(call);
        case Method::change_global_option: co_return co_await change_global_options(call);
        case Method::purge: co_return co_await purge_download_result(std::move(call));
        case Method::remove_result: co_return co_await remove_download_result(std::move(call));
        case Method::version: co_return success(call, version_object());
        case Method::session_info: {
            json::object info;
            info.emplace("sessionId", session_id());
            co_return success(call, std::move(info));
        }
        case Method::global_stat: co_return co_await global_stat(std::move(call));
        case Method::list_methods: co_return success(call, text_array(kMethodNames));
        case Method::list_notifications: co_return success(call, text_array(kNotificationNames));
    }
    co_return failure(call, fmt::format("No such method: {}", call.method));
}

}  // namespace quorvale::api::aria2
