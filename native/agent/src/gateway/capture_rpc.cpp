// capture_rpc.cpp: the capture methods and the association gate of system opens.
// Resolve hides a confirmed capture while its task is created; the capture leaves the queue once
// the task exists or can never be created, and shows again when the creation may succeed later.
#include "gateway/capture_rpc.hpp"

#include <algorithm>

#include <boost/json/array.hpp>

#include "async/task.hpp"
#include "base/log.hpp"
#include "gateway/methods.hpp"
#include "ports/rpc_params.hpp"
#include "ports/rpc_error.hpp"
#include "gateway/upload.hpp"
#include "open_association/open_association.hpp"
#include "protocol/gateway_params.hpp"
#include "protocol/group_create.hpp"
#include "base/text.hpp"
#include "gateway/log_target.hpp"

namespace quorvale::agent::gateway {

namespace {

using protocol::RpcErrorCode;
using protocol::RpcErrorData;
using ports::CaptureConfirmError;
using ports::CaptureErrc;
using agent::capture::CaptureOutcome;

// Returns an owned copy rather than a view, so the result stays valid after the JSON value or
// config entry it was cut from is gone.
std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

// The association gate of system opens: true when the open is to be ignored.
net::awaitable<Result<bool, RpcErrorData>> association_ignores(const GatewayServices& services,
                                                              const json::value& params) {
    // Without a hub there is nothing to gate against, so the open goes ahead as an ordinary
    // submission.
    if (!services.hub) co_return false;
    auto executor = co_await net::this_coro::executor;
    auto poster = open_association::blocking_pool_poster(std::move(executor));
    auto outcome = open_association::handle_system_open(*services.hub, params, poster);
    // A failed gate is an error of its own and not "go ahead": both callers return it to the
    // client before they touch the capture.
    if (!outcome) co_return Err(std::move(outcome).error());
    co_return *outcome == open_association::SystemOpen::ignored;
}

// A successful reply, not an error: the client learns that the open was dropped on purpose and has
// no reason to retry it.
json::value ignored_result() { return json::object{{"ignored", true}}; }

// Runs the association gate first, then validates, then looks for a host. An ignored open
// therefore gets its answer even when its request would not parse, and a malformed request is
// rejected as such even when no capture host is present.
net::awaitable<RpcOutcome> handle_submit(MethodCall& call) {
    json::value params = call.take_object_params();
    auto ignored = co_await association_ignores(call.services, params);
    if (!ignored) co_return Err(std::move(ignored).error());
    if (*ignored) co_return ignored_result();

    const json::object* object = params.if_object();
    // Two shapes are accepted: {"request": {...}, "silent": true}, or the download's own fields
    // directly in params. When there is no "request" key, the whole params value is parsed as the
    // download.
    const json::value* request = object ? object->if_contains("request") : nullptr;
    auto download = protocol::DownloadRequest::from_value(request ? *request : params);
    if (!download) co_return Err(protocol::reject_params(download.error(), "rejected capture request"));

    // Read from the outer object in both shapes. Only a JSON true makes the submission immediate;
    // a missing key, false, 1 or the string "true" all lead to the prompt.
    const json::value* silent = object ? object->if_contains("silent") : nullptr;
    const bool is_silent = silent != nullptr && silent->is_bool() && silent->as_bool();
    if (!call.services.capture_host) co_return Err(service_unavailable());
    co_return rpc_error::from_capture(co_await call.services.capture_host->submit(
        std::move(download).value(), is_silent ? ports::SubmitMode::immediate : ports::SubmitMode::prompt));
}

// Turns a local torrent file into a task without going through the pending queue: the file is
// read, its bytes are uploaded to the daemon as a blob, and the task refers to that blob by id.
// Each step returns its own error at once, so no task is created unless the upload succeeded.
net::awaitable<RpcOutcome> handle_submit_torrent_file(MethodCall& call) {
    json::value params = call.take_object_params();
    auto ignored = co_await association_ignores(call.services, params);
    if (!ignored) co_return Err(std::move(ignored).error());
    if (*ignored) co_return ignored_result();

    // Checked ahead of the full parse so that a missing or non-string path gets the error of that
    // one parameter instead of the general rejection below. The value itself is not used; the path
    // read later comes from the parsed params.
    auto path = ports::rpc_params::require_string(params, "path");
    if (!path) co_return Err(std::move(path).error());
    auto read = protocol::CaptureSubmitTorrentFileParams::from_value(params);
    if (!read) co_return Err(protocol::reject_params(read.error(), protocol::kRejectedRpcParams));
    auto torrent = std::move(read).value();
    // Tested before the file is read, so no disk work is done for an upload that has nowhere to
    // go.
    if (!call.services.daemon) co_return Err(service_unavailable());

    auto bytes = co_await upload::read_file(torrent.path);
    if (!bytes) co_return Err(std::move(bytes).error());
    const auto endpoint = call.services.daemon->http_endpoint();
    auto uploaded = co_await daemon_client::blob::upload(std::move(bytes).value(), daemon_client::blob::BlobKind::Torrent, endpoint);
    auto blob = rpc_error::from_blob_upload(std::move(uploaded));
    if (!blob) co_return Err(std::move(blob).error());

    protocol::DownloadRequest download;
    const std::string name = capture::last_path_component(torrent.path);
    download.url = "torrent-file://" + name;
    download.filename = capture::file_stem(name);
    // A blank directory or queue id counts as not given and leaves the field as it was. A
    // non-blank one is passed on exactly as received, untrimmed.
    if (torrent.save_dir && !text::is_blank(*torrent.save_dir)) download.save_dir = *torrent.save_dir;
    auto task = capture::from_download(std::move(download));
    if (torrent.queue_id && !text::is_blank(*torrent.queue_id)) task.request.queue_id = *torrent.queue_id;
    task.request.start_paused = torrent.start_paused.value_or(false);
    task.torrent_blob_id = std::move(blob).value();
    task.unattended = torrent.silent;
    co_return rpc_error::from_capture(co_await capture::create_task(*call.services.daemon, std::move(task)));
}

// An empty queue yields an empty array; only the absence of the queue itself is an error.
net::awaitable<RpcOutcome> handle_list(MethodCall& call) {
    if (!call.services.captures) co_return Err(service_unavailable());
    const auto captures = co_await call.services.captures->list();
    json::array out;
    out.reserve(captures.size());
    for (const auto& capture : captures) out.push_back(capture.to_value());
    co_return json::value(std::move(out));
}

// The directory and route of an accepted capture that carries a category route.
net::awaitable<void> route_by_category(const GatewayServices& services, protocol::TaskCreationCall& task,
                                       const protocol::CategoryRoute& route) {
    // Without a capture host the settings stay default-constructed, and the default directory
    // below is worked out from those.
    ports::CaptureSettings settings;
    if (services.capture_host) settings = co_await services.capture_host->read_settings();
    const auto defaults = preferences::capture_prompt_defaults(settings.preferences);
    const std::string default_dir =
        preferences::default_save_dir(settings.daemon_config, defaults, settings.fallback_download_dir);
    // The route applies only while the directory is one the program would have picked itself. If
    // the user typed a directory that matches neither the default nor the route, the task keeps it
    // and gets no category route.
    if (!capture::is_automatic_dir(text::trim_white_space(task.request.save_dir), default_dir, route)) co_return;
    // Replaces the automatic choice before the route is attached: the remembered directory if
    // there is one, otherwise empty. The directory shown in the prompt is thus not carried along
    // as if the user had chosen it.
    task.request.save_dir = defaults.remembered_save_dir.value_or("");
    task.category_route = route;
}

// The handles that finish a confirmed capture, held by copy so the work outlives the call.
struct ResolveHandles {
    // finish_resolve dereferences daemon and captures unchecked, so whoever fills this in must
    // have tested both, as handle_resolve does. outcomes and hub may be empty.
    std::shared_ptr<daemon_client::EngineClient> daemon;
    std::shared_ptr<agent::capture::PendingCaptures> captures;
    std::shared_ptr<agent::capture::CaptureOutcomes> outcomes;
    std::optional<event_hub::EventHub> hub;
};

// Creates the task of a confirmed capture, then takes the capture out of the queue, or gives it
// back its place and shows it to clients again when the creation may succeed later (the engine
// was briefly away, say); only a creation that can never succeed counts as failed.
net::awaitable<Result<json::value, CaptureConfirmError>> finish_resolve(ResolveHandles handles,
                                                                        std::string transaction_id,
                                                                        protocol::TaskCreationCall task) {
    auto created = co_await capture::create_task(*handles.daemon, std::move(task));
    // Uses the same error mapping as the reply, so what the client is told and what happens to the
    // capture agree: a retryable error puts it back, any other error removes it.
    const bool restore = !created && rpc_error::from_capture_error(created.error()).retryable;
    {
        // The block limits the lock to the queue edit. The lock is taken anew after the creation,
        // so the entry is looked up again by id; an iterator from before the wait could be stale.
        // An entry that has gone meanwhile is simply left alone.
        auto queue = co_await handles.captures->lock();
        auto found = queue.find_resolving(transaction_id);
        if (found != queue.entries().end()) {
            if (restore) {
                // The entry never left its position, so clearing the flag is all it takes to bring
                // it back in its old order.
                found->resolving = false;
            } else {
                queue.entries().erase(found);
            }
        }
    }
    // Clients were told of the hidden capture before the creation began, so only its return needs
    // a new publication. A removal changes nothing they see, and a restored capture has no outcome
    // to record yet.
    if (restore) {
        co_await capture::publish_pending_changed(*handles.captures, handles.hub);
    } else if (handles.outcomes) {
        handles.outcomes->record(transaction_id, created ? CaptureOutcome::created : CaptureOutcome::failed);
    }
    co_return created;
}

// Works in two stages: under the lock it either takes a declined capture out or marks a confirmed
// one as resolving, and after releasing the lock it publishes the change and creates the task. The
// client's reply waits for the creation to finish.
net::awaitable<RpcOutcome> handle_resolve(MethodCall& call) {
    auto read = call.read_params<protocol::CaptureResolveParams>();
    if (!read) co_return Err(std::move(read).error());
    auto params = std::move(read).value();
    if (!call.services.captures) co_return Err(service_unavailable());
    // Only confirming needs the daemon, so a capture can still be declined while there is none.
    if (params.accepted && !call.services.daemon) co_return Err(service_unavailable());

    // A declined capture leaves the queue at once; a confirmed one keeps its place, hidden, until
    // its task exists, so that a creation that fails for now loses nothing.
    agent::capture::PendingCapture entry;
    {
        auto queue = co_await call.services.captures->lock();
        auto found = queue.find(params.transaction_id);
        if (found == queue.entries().end()) {
            co_return Err(rpc_error::from_capture_error(CaptureConfirmError::of(CaptureErrc::not_found)));
        }
        // While a group is being created from this capture, neither confirming nor declining may
        // touch it. The error is a retryable conflict, because the permit may be free again later.
        if (found->group_permit && found->group_permit->is_taken()) {
            co_return Err(rpc_error::from_capture_error(CaptureConfirmError::of(CaptureErrc::already_creating_group)));
        }
        // Copied, not moved: the queue entry must stay complete in case finish_resolve has to show
        // it again. The declined branch can move, since it erases the entry right after.
        if (params.accepted) {
            found->resolving = true;
            entry.transaction_id = found->transaction_id;
            entry.download = found->download;
            entry.route = found->route;
        } else {
            entry = std::move(*found);
            queue.entries().erase(found);
        }
    }
    // Comes after the lock's block has closed and before the creation, so clients see the capture
    // disappear at once and not only when the daemon has answered.
    co_await capture::publish_pending_changed(call.services);

    if (!params.accepted) {
        if (call.services.capture_outcomes) {
            call.services.capture_outcomes->record(entry.transaction_id, CaptureOutcome::declined);
        }
        co_return json::object{{"accepted", false}};
    }
    // When the client sends an edited request it is combined with the captured download; otherwise
    // the capture is used as it came. The download is moved out of the local entry, while the
    // route and id stay there for the steps below.
    auto task = params.request ? protocol::CreateTaskRequest::apply_capture(std::move(entry.download),
                                                                            std::move(*params.request))
                               : capture::from_download(std::move(entry.download));
    if (entry.route) co_await route_by_category(call.services, task, *entry.route);
    // Finished on a task of its own: a client that goes away meanwhile leaves no capture hidden.
    ResolveHandles handles{call.services.daemon, call.services.captures, call.services.capture_outcomes,
                           call.services.hub};
    auto executor = co_await net::this_coro::executor;
    // Everything goes in by value because the spawned coroutine can outlive this frame; a
    // reference to the call or to entry could dangle.
    auto finished = async::spawn(executor, finish_resolve(std::move(handles), std::move(entry.transaction_id),
                                                          std::move(task)));
    auto joined = co_await finished.join();
    // A failed join means the spawned work ended without a result. That differs from a failed
    // creation, which arrives inside the joined value and keeps its own error code.
    if (!joined) {
        RpcErrorData error;
        error.code = RpcErrorCode::internal;
        co_return Err(std::move(error));
    }
    co_return rpc_error::from_capture(std::move(joined).value());
}

// Read-only for the queue: the download is copied out under the lock and the capture stays
// pending, so a preview can be repeated and the capture still resolved afterwards.
net::awaitable<RpcOutcome> handle_preview(MethodCall& call) {
    auto read = call.read_params<protocol::CapturePreviewParams>();
    if (!read) co_return Err(std::move(read).error());
    auto params = std::move(read).value();
    if (!call.services.captures || !call.services.daemon) co_return Err(service_unavailable());

    protocol::DownloadRequest download;
    {
        auto queue = co_await call.services.captures->lock();
        auto found = queue.find(params.transaction_id);
        if (found == queue.entries().end()) {
            co_return Err(rpc_error::from_capture_error(CaptureConfirmError::of(CaptureErrc::not_found)));
        }
        download = found->download;
    }
    // Merges with the same function as a confirmed capture with edits, so the preview is asked for
    // the combination of download and edits that confirming would submit.
    auto merged = protocol::CreateTaskRequest::apply_capture(std::move(download), std::move(params.request));
    auto preview = protocol::CreateTaskRequest::into_preview_request(std::move(merged.request));
    auto answer = co_await call.services.daemon->call(std::string("daemon.group.resolvePreview"), preview.to_value());
    if (!answer) co_return Err(std::move(answer).error());
    // The answer is parsed and written out again instead of being forwarded raw, so a malformed
    // daemon result is caught here. The details go to the debug log and the client gets only an
    // internal error.
    auto response = protocol::ResolvePreviewResponse::from_value(*answer);
    if (!response) {
        kLog.debug("invalid daemon result", {{"error", response.error().display()}});
        RpcErrorData error;
        error.code = RpcErrorCode::internal;
        co_return Err(std::move(error));
    }
    co_return response->to_value();
}

}  // namespace

// Declared between the two unnamed namespaces to keep external linkage. Inside one of them it
// would name a different function, local to this translation unit, and the table entry would not
// link.
net::awaitable<RpcOutcome> handle_create_group(MethodCall& call);

namespace {

// Entries that give no lane or client rule take the defaults of MethodEntry. The torrent file
// method has to name its lane only because its client rule comes after it in the initializer.
constexpr MethodEntry kCaptureMethods[] = {
    {"agent.capture.submit", &handle_submit},
    // Reads a file of this machine named by the caller.
    {"agent.capture.submitTorrentFile", &handle_submit_torrent_file, lane::ordinary,
     {.server = ServerClients::local_desktop, .linked = LinkedDevices::denied}},
    {"agent.capture.list", &handle_list},
    {"agent.capture.resolve", &handle_resolve},
    // A preview runs beside the other calls; creating a group queues with the calls forwarded to
    // the engine.
    {"agent.capture.preview", &handle_preview, lane::concurrent},
    {"agent.capture.createGroup", &handle_create_group, lane::engine},
};

}  // namespace

// The span points into a table with static storage, so callers may keep it for the life of the
// program.
std::span<const MethodEntry> capture_methods() { return kCaptureMethods; }

namespace preferences {

CapturePromptDefaults capture_prompt_defaults(const json::object& preferences) {
    // Preferences are loosely typed JSON: a missing key or a value that is not a boolean reads as
    // off instead of failing.
    const auto flag = [&](std::string_view key) {
        const auto* value = preferences.if_contains(key);
        return value != nullptr && value->is_bool() && value->as_bool();
    };
    CapturePromptDefaults out;
    out.silent_download = flag("download.silent_download");
    out.silent_skip_selection = flag("download.silent_skip_selection");
    // Both parts are needed: the switch must be on and the stored directory must be a non-blank
    // string. With the switch on and "  /data/dl " stored, the result is "/data/dl"; with the
    // switch off the stored directory is ignored.
    if (flag("download.remember_last_save_dir")) {
        const auto* dir = preferences.if_contains("download.last_save_dir");
        if (dir != nullptr && dir->is_string() && !text::is_blank(dir->as_string())) {
            out.remembered_save_dir = trimmed(dir->as_string());
        }
    }
    return out;
}

std::string default_save_dir(const std::map<std::string, std::string>& daemon_config,
                             const CapturePromptDefaults& defaults, std::string_view fallback_dir) {
    // Needs no blank test, because capture_prompt_defaults sets this only from non-blank text.
    if (defaults.remembered_save_dir) return *defaults.remembered_save_dir;
    if (auto configured = daemon_config.find("default_save_dir");
        configured != daemon_config.end() && !text::is_blank(configured->second)) {
        return trimmed(configured->second);
    }
    return trimmed(fallback_dir);
}

}  // namespace preferences

namespace capture {

std::string last_path_component(std::string_view path) {
    std::string_view last;
    std::size_t start = 0;
    // Keeps the last part that names something, so "/a/b.torrent/" and "/a/b.torrent/." both give
    // "b.torrent". The bound includes path.size() because a trailing slash leaves start there; the
    // part is then empty and the loop ends through the break.
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // "." parts and empty parts (repeated or trailing slashes) name no component.
        if (!part.empty() && part != ".") last = part;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // A path ending in ".." names a parent, not a file, so it counts as having no last component.
    return last == ".." ? std::string() : std::string(last);
}

std::string file_stem(std::string_view name) {
    // Without this case the last dot, at index 1, would cut ".." down to ".".
    if (name == "..") return std::string(name);
    const std::size_t dot = name.rfind('.');
    // Only the last extension goes: "a.tar.gz" becomes "a.tar", while ".profile" and "README" stay
    // whole.
    if (dot == std::string_view::npos || dot == 0) return std::string(name);
    return std::string(name.substr(0, dot));
}

net::awaitable<void> publish_pending_changed(const GatewayServices& services) {
    if (!services.captures) co_return;
    co_await publish_pending_changed(*services.captures, services.hub);
}

// Compares exact text, so "/data/video" does not match "/data/video/". The default directory is
// trimmed here, but dir is expected trimmed, as route_by_category passes it. An empty dir counts
// as automatic because the user chose nothing.
bool is_automatic_dir(std::string_view dir, std::string_view default_dir, const protocol::CategoryRoute& route) {
    if (dir.empty() || dir == text::trim_white_space(default_dir) || dir == route.other_dir) return true;
    return std::any_of(route.rules.begin(), route.rules.end(),
                       [&](const protocol::CategoryRouteRule& rule) { return dir == rule.save_dir; });
}

}  // namespace capture

namespace rpc_error {

// Besides shaping replies, the retryable flag set here decides in finish_resolve whether a
// confirmed capture returns to the queue. Making a kind retryable therefore also keeps its capture
// pending.
protocol::RpcErrorData from_capture_error(const CaptureConfirmError& error) {
    RpcErrorData out;
    switch (error.kind) {
        case CaptureErrc::queue_full:
            out.code = RpcErrorCode::unavailable;
            out.retryable = true;
            break;
        case CaptureErrc::not_found: out.code = RpcErrorCode::not_found; break;
        case CaptureErrc::already_creating_group:
            out.code = RpcErrorCode::conflict;
            out.retryable = true;
            break;
        case CaptureErrc::cannot_create_group:
        case CaptureErrc::json: out.code = RpcErrorCode::invalid_argument; break;
        case CaptureErrc::daemon_create_failed:
            // The daemon's own error is returned whole, including its retryable flag, so the
            // daemon decides whether the capture is kept. Only when it supplied none does the
            // failure become a plain internal error, which is not marked retryable.
            if (error.daemon) return *error.daemon;
            out.code = RpcErrorCode::internal;
            break;
        case CaptureErrc::platform: out.code = RpcErrorCode::internal; break;
        case CaptureErrc::invalid_url:
            out.code = RpcErrorCode::invalid_argument;
            out.field = "url";
            break;
    }
    return out;
}

RpcOutcome from_capture(Result<json::value, CaptureConfirmError> outcome) {
    if (!outcome) return Err(from_capture_error(outcome.error()));
    return std::move(outcome).value();
}

}  // namespace rpc_error

}  // namespace quorvale::agent::gateway
