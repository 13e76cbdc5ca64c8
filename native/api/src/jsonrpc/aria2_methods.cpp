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

// Both system.listNotifications and notification_names() read this array, so the two give the same
// names in the same order.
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

// Shared by gid_param, change_global_options and creation_request, so a missing or mistyped first
// parameter gets the same text whichever method was called.
constexpr std::string_view kParam0Missing = "The parameter at 0 is required but missing.";
constexpr std::string_view kParam0WrongType = "The parameter at 0 has wrong type.";
constexpr std::string_view kDirNeedsToken = "changing dir requires an rpc token";
constexpr std::string_view kOutNeedsToken = "changing out requires an rpc token";

// Dereferences `call.id` unchecked, so whoever builds an RpcCall must set it. A request without an
// id is served by pointing at a JSON null, not by leaving the pointer null.
json::value success(const jsonrpc::RpcCall& call, json::value result) { return jsonrpc::result_response(*call.id, std::move(result)); }

// A file name that would place the download somewhere else than its directory.
bool names_a_path(std::string_view out) {
    // Either separator is refused anywhere in the name, on every platform. ".." is compared as a
    // whole, so "a/b" and ".." count as paths while "a..b" is an ordinary name.
    return out.find('/') != std::string_view::npos || out.find('\\') != std::string_view::npos || out == "..";
}

json::value version_object() {
    json::object version;
    version.emplace("version", kVersion);
    version.emplace("enabledFeatures", text_array(kEnabledFeatures));
    return version;
}

// Creation fails in two stages: creation_request rejects bad parameters before the host is asked
// for anything, then the host may refuse the finished request. Both end as a code 1 reply; success
// returns the GID derived from the new task's id.
net::awaitable<json::value> create_task_reply(const jsonrpc::RpcCall& call, bool torrent) {
    auto request = creation_request(call, torrent);
    if (!request.ok()) co_return failure(call, request.error());
    protocol::CreateTaskRequest built = std::move(request).value();
    auto created = co_await call.host->create_task(std::move(built));
    if (!created.ok()) co_return failure(call, created.error().display());
    co_return success(call, json::value(gid_for_task(created.value())));
}

// The force variants have no action of their own: aria2.forcePause and aria2.forceRemove share the
// handlers of aria2.pause and aria2.remove.
enum class TaskAction { remove, pause, unpause };

// Resolves the GID to one task, runs a single host call on it and answers with that task's GID.
// `call` is held by reference across suspensions, which works because the calling handler owns it
// in its own coroutine frame until this one finishes.
net::awaitable<json::value> task_action(const jsonrpc::RpcCall& call, TaskAction action) {
    auto gid = gid_param(call);
    if (!gid.ok()) co_return std::move(gid).error();
    auto task = co_await resolve_gid(*call.host, gid.value());
    if (!task.ok()) co_return failure(call, task.error());
    // Computed before the next line moves the id out of the task. The reply carries this GID
    // rather than the client's text, so a client that sent a shortened prefix learns the GID made
    // from the task id.
    const std::string canonical = gid_for_task(task->task_id);
    std::string task_id = std::move(task->task_id);
    Result<void, ApiHostError> outcome;
    // Each enumerator assigns `outcome`. A new action needs its own case, or the
    // default-constructed result would be reported as if the host had answered.
    switch (action) {
        case TaskAction::remove: outcome = co_await call.host->delete_task(std::move(task_id), false); break;
        case TaskAction::pause: outcome = co_await call.host->pause_task(std::move(task_id)); break;
        case TaskAction::unpause: outcome = co_await call.host->resume_task(std::move(task_id)); break;
    }
    co_return gid_reply(*call.id, canonical, outcome);
}

// Reports the configured value for every row of the option table, or the row's fallback where the
// host has no such key, then the fixed options. `emplace` keeps an existing key, so a table row
// wins over a fixed option of the same name.
net::awaitable<json::value> global_options(const jsonrpc::RpcCall& call) {
    const std::map<std::string, std::string> values = co_await call.host->config_values();
    json::object options;
    options.reserve(global_option_table().size() + std::size(kFixedGlobalOptions));
    for (const auto& row : global_option_table()) {
        const auto found = values.find(std::string(row.config_key));
        // The view points into `values`, which lives to the end of the coroutine; the JSON object
        // makes its own copy of the text.
        options.emplace(row.option, found != values.end() ? std::string_view(found->second) : row.fallback);
    }
    for (const auto& [name, value] : kFixedGlobalOptions) options.emplace(name, value);
    co_return success(call, std::move(options));
}

// All checks and the conversion come before the single patch_config call, so a request refused
// here has changed no setting.
net::awaitable<json::value> change_global_options(const jsonrpc::RpcCall& call) {
    if (call.params.empty()) co_return failure(call, kParam0Missing);
    const auto* options = call.params.front().if_object();
    if (options == nullptr) co_return failure(call, kParam0WrongType);
    // Tests for the key alone, so even an empty "dir" is refused without a token. A per-task
    // directory is judged differently: creation_request lets an empty one pass.
    if (call.no_token_configured && options->contains("dir")) co_return failure(call, kDirNeedsToken);
    auto pairs = global_options_to_config(*options);
    if (!pairs.ok()) co_return failure(call, pairs.error());
    // When the conversion yields nothing to store, the client still gets "OK" and the host is not
    // called.
    if (pairs->empty()) co_return success(call, "OK");
    std::map<std::string, std::string> values = std::move(pairs).value();
    auto patched = co_await call.host->patch_config(std::move(values));
    co_return ok_reply(*call.id, patched);
}

// The methods that only answer, each in the shape of a table row.
net::awaitable<json::value> add_uri(jsonrpc::RpcCall call) { co_return co_await create_task_reply(call, false); }
// The handlers take the call by value and so own it while they await. The helpers they pass it to
// by reference depend on that, so a handler must await such a helper and not let it outlive the
// frame.
net::awaitable<json::value> add_torrent(jsonrpc::RpcCall call) { co_return co_await create_task_reply(call, true); }
// Serves aria2.getPeers and aria2.getServers. The parameters are not looked at, so an unknown GID
// also gets an empty array rather than a failure.
net::awaitable<json::value> empty_list(jsonrpc::RpcCall call) { co_return success(call, json::array()); }
// Answers with code 1 and the method's name, so a client can tell a listed but unsupported method
// from an unknown one, which dispatch answers with "No such method".
net::awaitable<json::value> unsupported(jsonrpc::RpcCall call) {
    co_return failure(call, fmt::format("{} is not supported by Quorvale.", call.method));
}
net::awaitable<json::value> remove_task(jsonrpc::RpcCall call) { co_return co_await task_action(call, TaskAction::remove); }
net::awaitable<json::value> pause_task(jsonrpc::RpcCall call) { co_return co_await task_action(call, TaskAction::pause); }
net::awaitable<json::value> unpause_task(jsonrpc::RpcCall call) { co_return co_await task_action(call, TaskAction::unpause); }
net::awaitable<json::value> pause_all(jsonrpc::RpcCall call) {
    auto outcome = co_await call.host->pause_all();
    co_return ok_reply(*call.id, outcome);
}
net::awaitable<json::value> unpause_all(jsonrpc::RpcCall call) {
    auto outcome = co_await call.host->resume_all();
    co_return ok_reply(*call.id, outcome);
}
// tell_listing takes its call by value, so the call is handed over instead of lent; the flag
// selects the stopped listing over the waiting one.
net::awaitable<json::value> tell_waiting(jsonrpc::RpcCall call) { co_return co_await tell_listing(std::move(call), false); }
net::awaitable<json::value> tell_stopped(jsonrpc::RpcCall call) { co_return co_await tell_listing(std::move(call), true); }
// Acknowledges aria2.changeOption and aria2.saveSession without reading parameters or calling the
// host.
net::awaitable<json::value> answer_ok(jsonrpc::RpcCall call) { co_return success(call, "OK"); }
net::awaitable<json::value> get_global_option(jsonrpc::RpcCall call) { co_return co_await global_options(call); }
net::awaitable<json::value> change_global_option(jsonrpc::RpcCall call) { co_return co_await change_global_options(call); }
net::awaitable<json::value> get_version(jsonrpc::RpcCall call) { co_return success(call, version_object()); }
net::awaitable<json::value> get_session_info(jsonrpc::RpcCall call) {
    json::object info;
    info.emplace("sessionId", session_id());
    co_return success(call, std::move(info));
}
// Declared ahead because the table below stores its address, while the body follows the table
// whose names it reports.
net::awaitable<json::value> list_methods(jsonrpc::RpcCall call);
net::awaitable<json::value> list_notifications(jsonrpc::RpcCall call) {
    co_return success(call, text_array(kNotificationNames));
}

using Handler = net::awaitable<json::value> (*)(jsonrpc::RpcCall);

// Plain function pointers keep the table a compile-time constant. Adding a row makes a method both
// callable through dispatch and visible in system.listMethods, as both are built from these rows.
struct MethodRow {
    std::string_view name;
    // None for system.multicall: the request reader runs it before a call reaches this table (see
    // parse.cpp); it is listed here so that system.listMethods names it.
    Handler handler;
};

// Every aria2 method once, in the order system.listMethods gives them.
constexpr MethodRow kMethods[] = {
    {"aria2.addUri", add_uri},
    {"aria2.addTorrent", add_torrent},
    {"aria2.getPeers", empty_list},
    {"aria2.addMetalink", unsupported},
    {"aria2.remove", remove_task},
    {"aria2.pause", pause_task},
    {"aria2.forcePause", pause_task},
    {"aria2.pauseAll", pause_all},
    {"aria2.forcePauseAll", pause_all},
    {"aria2.unpause", unpause_task},
    {"aria2.unpauseAll", unpause_all},
    {"aria2.forceRemove", remove_task},
    {"aria2.changePosition", unsupported},
    {"aria2.tellStatus", tell_status},
    {"aria2.getUris", task_record_method},
    {"aria2.getFiles", task_record_method},
    {"aria2.getServers", empty_list},
    {"aria2.tellActive", tell_active},
    {"aria2.tellWaiting", tell_waiting},
    {"aria2.tellStopped", tell_stopped},
    {"aria2.getOption", task_record_method},
    {"aria2.changeUri", unsupported},
    {"aria2.changeOption", answer_ok},
    {"aria2.getGlobalOption", get_global_option},
    {"aria2.changeGlobalOption", change_global_option},
    {"aria2.purgeDownloadResult", purge_download_result},
    {"aria2.removeDownloadResult", remove_download_result},
    {"aria2.getVersion", get_version},
    {"aria2.getSessionInfo", get_session_info},
    {"aria2.shutdown", unsupported},
    {"aria2.forceShutdown", unsupported},
    {"aria2.getGlobalStat", global_stat},
    {"aria2.saveSession", answer_ok},
    {"system.multicall", nullptr},
    {"system.listMethods", list_methods},
    {"system.listNotifications", list_notifications},
};

net::awaitable<json::value> list_methods(jsonrpc::RpcCall call) { co_return success(call, text_array(method_names())); }

}  // namespace

// The list is built on the first call and never altered afterwards, so the returned span stays
// valid for the rest of the program. Rows without a handler are included.
std::span<const std::string_view> method_names() noexcept {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> all;
        for (const auto& row : kMethods) all.push_back(row.name);
        return all;
    }();
    return names;
}
std::span<const std::string_view> notification_names() noexcept { return kNotificationNames; }

json::value failure(const jsonrpc::RpcCall& call, std::string_view message) {
    return jsonrpc::error_response(*call.id, 1, message);
}

// The error side is a finished reply object, which callers return unchanged. Only presence and
// type are checked here; whether the text is a usable GID is left to resolve_gid.
Result<std::string, json::value> gid_param(const jsonrpc::RpcCall& call) {
    if (call.params.empty()) return Err(failure(call, kParam0Missing));
    const auto* text = call.params.front().if_string();
    if (text == nullptr) return Err(failure(call, kParam0WrongType));
    return std::string(text->data(), text->size());
}

// Treats the GID as a prefix that exactly one task must match. With tasks starting "ab12" and
// "ab34", "ab1" finds the first, "ab" is not unique and "ac" is not found. Messages quote the
// client's own spelling, not the normalised form.
Result<protocol::TaskDto, std::string> resolve_gid(const std::vector<protocol::TaskDto>& tasks, std::string_view gid) {
    const std::string normalised = normalise_gid(gid);
    const bool hexadecimal = normalised.find_first_not_of("0123456789abcdef") == std::string::npos;
    // Emptiness needs its own test: searching an empty string for a non-hexadecimal character
    // finds none, so it would otherwise pass as hexadecimal.
    if (normalised.empty() || normalised.size() > 32 || !hexadecimal) return Err(fmt::format("GID {} is not found", gid));
    auto found = next_task_with_gid_prefix(tasks.begin(), tasks.end(), normalised);
    if (found == tasks.end()) return Err(fmt::format("GID {} is not found", gid));
    // The second search starts just past the first hit. `found + 1` is valid because `found` is
    // not the end here; if the hit was the last task, the search covers an empty range.
    if (next_task_with_gid_prefix(found + 1, tasks.end(), normalised) != tasks.end()) {
        return Err(fmt::format("GID {} is not unique", gid));
    }
    return *found;
}

// `gid` is a view held across the wait for the task list, so the caller must keep its text alive
// until this completes; task_action does so with a local.
net::awaitable<Result<protocol::TaskDto, std::string>> resolve_gid(LocalApiHost& host, std::string_view gid) {
    auto tasks = co_await host.list_tasks();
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

// Collects the source first, then the options, and touches no host state. Parameter 0 is a URI
// array for aria2.addUri and a string for aria2.addTorrent, and the options sit at position 1 or 2
// accordingly.
Result<protocol::CreateTaskRequest, std::string> creation_request(const jsonrpc::RpcCall& call, bool torrent) {
    const json::array& params = call.params;
    if (params.empty()) return Err(std::string(kParam0Missing));
    protocol::CreateTaskRequest request;
    const json::object* options = nullptr;
    if (!torrent) {
        const auto* uris = params.front().if_array();
        if (uris == nullptr) return Err(std::string(kParam0WrongType));
        // The first usable entry becomes the download's URL and the rest are ignored; non-strings
        // and blanks are passed over. For example, ["", 7, " u1 ", "u2"] gives "u1".
        for (const auto& uri : *uris) {
            const auto* text = uri.if_string();
            if (text == nullptr) continue;
            const std::string_view trimmed = text::trim_white_space(std::string_view(text->data(), text->size()));
            if (trimmed.empty()) continue;
            request.url = std::string(trimmed);
            break;
        }
        if (request.url.empty()) return Err(std::string("URI is not provided."));
        // Options that are absent or not an object leave the pointer null, which is passed on to
        // parse_task_options instead of being refused here.
        if (params.size() > 1) options = params[1].if_object();
    } else {
        const auto* text = params.front().if_string();
        if (text == nullptr) return Err(std::string(kParam0WrongType));
        const std::string_view torrent_text(text->data(), text->size());
        // Blankness is only tested; the text goes into the request as received, with no trimming
        // or decoding.
        if (text::is_blank(torrent_text)) return Err(std::string("No Torrent to download."));
        request.torrent_b64 = std::string(torrent_text);
        if (params.size() > 2) options = params[2].if_object();
    }
    auto read = parse_task_options(options);
    if (!read.ok()) return Err(std::move(read).error());
    Aria2TaskOptions parsed = std::move(read).value();
    // Both token checks read the parsed options, so they must stay ahead of the moves below, which
    // empty those strings. An option that fails to parse is reported before either refusal.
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

// Looks up the exact, case-sensitive method name in a map built once from the table and only read
// afterwards. The map's keys are views of string literals, so they never dangle.
net::awaitable<json::value> dispatch(jsonrpc::RpcCall call) {
    static const std::unordered_map<std::string_view, Handler> index = [] {
        std::unordered_map<std::string_view, Handler> by_name;
        for (const auto& row : kMethods) by_name.emplace(row.name, row.handler);
        return by_name;
    }();
    const auto found = index.find(call.method);
    // A null handler counts as unknown, so system.multicall arriving here gets the same failure as
    // a misspelt name and the null pointer is never called.
    if (found == index.end() || found->second == nullptr) co_return failure(call, fmt::format("No such method: {}", call.method));
    co_return co_await found->second(std::move(call));
}

}  // namespace quorvale::api::aria2
