// accept.cpp: turns the downloads other devices dispatched to this device into engine tasks:
// creates each, binds it to its remote task and tells the cloud it was accepted, or tells the
// cloud why it could not be.
//
// Any device of the account can name the folder of a dispatched download, and this agent creates
// it. So a named folder is taken only inside the user's home or the engine's default folder, and
// never inside a hidden one; anything else goes to the engine's default folder.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "async/blocking.hpp"
#include "base/text.hpp"
#include "daemon_client/engine_calls.hpp"
#include "link/dispatch/rules.hpp"
#include "protocol/capture_request.hpp"
#include "protocol/create_task.hpp"
#include "protocol/download_request.hpp"
#include "protocol/download_scheme.hpp"
#include "remote/event_rules.hpp"
#include "remote/log_target.hpp"
#include "remote/operations.hpp"

namespace quorvale::agent::remote {

namespace {

namespace fs = std::filesystem;
using protocol::RemoteTaskStatus;

// Counted in characters, not bytes: 512 two-byte characters go out whole as 1024 bytes. The cut is
// made by cut_to_characters in report_acceptance_failure.
constexpr std::size_t kAcceptFailureCharacters = 512;

// Why no local task came about. `message` is the text logged and told to the cloud;
// `daemon_unavailable` makes accept_candidate leave the task for a later pass instead of reporting
// it as failed.
struct AcceptFailure {
    std::string message;
    bool daemon_unavailable = false;
};

// Splits at any character of `separators` and drops empty pieces, so "/home//ana/" split at "/"
// gives {"home", "ana"} and an empty path gives none. "." and ".." are kept as ordinary
// components; callers have to deal with them.
std::vector<std::string> path_components(std::string_view path, std::string_view separators) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        // Without a further separator find_first_of returns npos; held at the size, the last piece
        // is taken and `start` becomes size + 1, which ends the loop.
        const std::size_t end = std::min(path.find_first_of(separators, start), path.size());
        if (end > start) out.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Compares whole components, so "/home/ana2" does not count as lying under "/home/ana". The size
// test has to come first, as std::equal would otherwise read past the end of a shorter path. An
// empty root matches everything, which is why save_dir_within_roots skips empty roots.
bool path_starts_with(const std::vector<std::string>& path, const std::vector<std::string>& root) {
    return root.size() <= path.size() && std::equal(root.begin(), root.end(), path.begin());
}

// Looks at the components after the root: with a root of two, {"home", "ana", ".ssh"} is hidden at
// index 2. Dots in the root's own components do not count here.
bool hidden_below_root(const std::vector<std::string>& path, std::size_t root_size) {
    for (std::size_t i = root_size; i < path.size(); ++i) {
        if (path[i].starts_with('.')) return true;
    }
    return false;
}

// The first `count` parts as an absolute path: {"home", "ana", "new"} with 2 gives "/home/ana",
// and 0 gives "/". `count` must not exceed the number of parts.
std::string joined_components(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += "/" + parts[i];
    return out.empty() ? std::string("/") : out;
}

// The real path of `parts`: the longest part that exists, resolved, followed by the rest. None
// when something exists there that does not resolve (a dangling link, a folder it may not read).
std::optional<std::vector<std::string>> resolved_components(const std::vector<std::string>& parts) {
    // Tries the full path first and drops one trailing part per round. If only /home/ana exists
    // and links to /data/ana, {"home", "ana", "new"} fails at 3, resolves at 2 and becomes
    // {"data", "ana", "new"}.
    for (std::size_t count = parts.size();; --count) {
        const std::string prefix = joined_components(parts, count);
        std::error_code error;
        const fs::path real = fs::canonical(prefix, error);
        if (!error) {
            std::vector<std::string> out = path_components(real.string(), "/");
            out.insert(out.end(), parts.begin() + static_cast<std::ptrdiff_t>(count), parts.end());
            return out;
        }
        std::error_code status_error;
        // canonical fails both for a name that is not there and for a dangling link.
        // symlink_status looks at the entry itself without following it, so it tells the two
        // apart; going on past a dangling link would judge the folder by where the link lies and
        // not by where it leads.
        if (fs::symlink_status(prefix, status_error).type() != fs::file_type::not_found) return std::nullopt;
        // Ends the search at "/"; one more round would wrap the unsigned count.
        if (count == 0) return std::nullopt;
    }
}

// Collects the candidates as they stand: an entry may be blank or relative, and
// save_dir_within_roots skips those. The strings are copied out while the hub is locked, so the
// check can run on the blocking pool without that lock.
std::vector<std::string> allowed_roots(const RemoteContext& context) {
    std::vector<std::string> roots;
    if (const char* home = std::getenv("HOME"); home != nullptr) roots.emplace_back(text::trim_white_space(home));
    auto guard = context.hub.lock();
    const auto& values = guard.tables().daemon().config.values;
    if (auto found = values.find("default_save_dir"); found != values.end()) {
        roots.emplace_back(text::trim_white_space(found->second));
    }
    return roots;
}

// The rule every address offered from outside passes (a capture, a copied link), as the reason
// the cloud is told; nothing when the address may become a download.
std::optional<std::string> url_refusal(std::string_view url) {
    // The length is that of the untrimmed text in bytes, and a URL of exactly the limit passes.
    // Testing it first spares the scans below an overlong text.
    if (url.size() > protocol::kMaxCaptureUrlBytes) {
        return fmt::format("dispatched URL is longer than {} bytes", protocol::kMaxCaptureUrlBytes);
    }
    if (!protocol::is_capturable_url(url)) return std::string("dispatched URL holds control characters");
    if (!protocol::has_download_scheme(text::trim_white_space(url))) {
        return std::string("dispatched URL is not a download link (http, https, ftp, ftps, magnet, ed2k or thunder)");
    }
    return std::nullopt;
}

// POST /api/v1/tasks/{id}/status for one remote task under the caller's session.
net::awaitable<Result<json::value, CloudError>> send_status_report(const RemoteContext& context, std::uint64_t generation,
                                                                   const std::string& remote_id, json::object body) {
    // The clone ties the request to the session `generation` stands for. It is a local of this
    // coroutine so that it outlives the wait for the answer. The id is escaped to keep a "/" or
    // "?" in it from changing the request path.
    const cloud::CloudApiClient bound = context.client.clone(generation);
    auto sent = bound.request("POST", "/api/v1/tasks/" + cloud::url_encode_component(remote_id) + "/status",
                              json::value(std::move(body)));
    co_return co_await std::move(sent);
}

// Records `status` as the last one the cloud took from this device, unless the session ended.
net::awaitable<void> record_reported_status(const RemoteContext& context, std::uint64_t generation,
                                            const std::string& remote_id, RemoteTaskStatus status,
                                            std::string_view stale_line) {
    // The session guard comes first and is still held when the record is locked, so the session
    // cannot be checked and then end before the write. bind_local_task takes the two in the same
    // order; keep it that way, as opposite orders could deadlock.
    auto guard = co_await context.client.session_guard(generation);
    if (!guard.ok()) {
        kLog.debug(stale_line, {{"error", guard.error().display()}});
        co_return;
    }
    auto record = co_await context.record->lock();
    record->last_reported_statuses[remote_id] = status;
}

// The status is recorded after the cloud has taken the report; a failed send is logged and leaves
// the record untouched. `task` and `message` are not copied, so the caller must keep both alive
// until the wait is over.
net::awaitable<void> report_acceptance_failure(ContextPtr context, std::uint64_t generation,
                                               const protocol::RemoteTaskDto& task, std::string_view message) {
    json::object body;
    body["status"] = "failed";
    body["error"] = cut_to_characters(message, kAcceptFailureCharacters);
    auto sent = send_status_report(*context, generation, task.id, std::move(body));
    auto reported = co_await std::move(sent);
    if (!reported.ok()) {
        kLog.warn("reporting failed accept status failed", {{"task", task.id}, {"error", reported.error().display()}});
        co_return;
    }
    auto record = record_reported_status(*context, generation, task.id, RemoteTaskStatus::failed,
                                         "discarding stale failure report");
    co_await std::move(record);
}

// Creates the folder with its parents on the blocking pool, since the disk may be slow. A folder
// that already exists is no error. An exception from the pool is turned into the same kind of
// message as a disk error, so callers have one failure path.
net::awaitable<Result<void, std::string>> make_save_dir(std::string dir) {
    try {
        auto made = async::run_blocking([dir]() -> std::error_code {
            std::error_code error;
            fs::create_directories(dir, error);
            return error;
        });
        const std::error_code error = co_await std::move(made);
        if (error) co_return Err(fmt::format("save directory `{}` is unavailable: {}", dir, error.message()));
    } catch (const std::exception&) {
        co_return Err(fmt::format("save directory `{}` is unavailable: {}", dir, "background task failed"));
    }
    co_return Result<void, std::string>{};
}

// Yields the engine's task id. The order matters: name and folder are settled before the engine is
// called, so a refusal there leaves no engine task behind. The session guards are dropped at the
// end of their blocks and are not held across the disk work or the engine call.
net::awaitable<Result<std::string, AcceptFailure>> create_local_task(ContextPtr context, std::uint64_t generation,
                                                                     const protocol::RemoteTaskDto& task,
                                                                     std::optional<std::string> dir) {
    {
        auto guard = co_await context->client.session_guard(generation);
        if (!guard.ok()) co_return Err(AcceptFailure{guard.error().display()});
    }
    const std::string file_name(text::trim_white_space(task.file_name.value));
    // An empty name is allowed and skips these checks; it goes to the engine as an empty string.
    if (!file_name.empty()) {
        // A leading dot would make a hidden file (".bashrc" in the home folder), as a hidden
        // folder is never made; a control character would reach the disk and the logs raw; a
        // reversed run or a look-alike dot or slash shows another name and type than the file has.
        if (!::quorvale::link::is_portable_file_name(file_name) || file_name.starts_with('.') ||
            text::contains_control(file_name) || text::contains_spoofing_marks(file_name)) {
            co_return Err(AcceptFailure{"dispatched file name is not a plain file name"});
        }
    }
    if (dir) {
        auto make = make_save_dir(*dir);
        auto made = co_await std::move(make);
        if (!made.ok()) co_return Err(AcceptFailure{std::move(made).error()});
    }
    {
        // Making the folder may have taken a while and the session may have ended meanwhile, so it
        // is checked again right before a task is created for it.
        auto guard = co_await context->client.session_guard(generation);
        if (!guard.ok()) co_return Err(AcceptFailure{guard.error().display()});
    }
    protocol::TaskCreationCall call;
    call.request = protocol::CreateTaskRequest::plain(task.url, file_name, dir.value_or(""));
    auto create = daemon_client::create_task(*context->daemon, call);
    auto created = co_await std::move(create);
    if (!created.ok()) {
        const auto& error = created.error();
        // Just this error code marks the failure as temporary. Other engine errors, such as a
        // rejected request, are final for this attempt and end up reported to the cloud.
        const bool unavailable = error.data && error.data->code == protocol::RpcErrorCode::unavailable;
        co_return Err(AcceptFailure{error.message, unavailable});
    }
    const json::value& result = created.value();
    // An answer without a string "taskId" counts as a failure, because there would be nothing to
    // bind the remote task to.
    if (result.is_object()) {
        if (const auto* id = result.as_object().if_contains("taskId"); id != nullptr && id->is_string()) {
            co_return std::string(id->as_string());
        }
    }
    co_return Err(AcceptFailure{"daemon returned no taskId"});
}

// Binds the new local task; false when the session ended (the local task then stays unbound).
net::awaitable<bool> bind_local_task(const RemoteContext& context, std::uint64_t generation, const std::string& remote_id,
                                     const std::string& local_id) {
    {
        auto guard = co_await context.client.session_guard(generation);
        if (!guard.ok()) {
            kLog.debug("discarding stale accepted binding", {{"error", guard.error().display()}});
            co_return false;
        }
        // An earlier binding of the same remote task is replaced. Binding and timestamp are
        // written under both locks, which are released before the state is persisted.
        guard.value()->remote_bindings.insert_or_assign(remote_id, local_id);
        auto record = co_await context.record->lock();
        record->binding_timestamps[remote_id] = context.clock->now();
    }
    auto saved = co_await context.store.persist();
    // A failed write is logged and no more: the binding stands in memory, so the caller still goes
    // on to report the task as accepted.
    if (!saved.ok()) kLog.warn("persisting remote task binding failed", {{"error", saved.error().display()}});
    co_return true;
}

// Runs after the binding exists. The status is recorded once the cloud has taken it; a refusal is
// sorted by its HTTP status below.
net::awaitable<void> report_accepted(ContextPtr context, std::uint64_t generation, const std::string& remote_id) {
    json::object body;
    body["status"] = "accepted";
    auto sent = send_status_report(*context, generation, remote_id, std::move(body));
    auto reported = co_await std::move(sent);
    if (reported.ok()) {
        auto record = record_reported_status(*context, generation, remote_id, RemoteTaskStatus::accepted,
                                             "discarding stale accepted status");
        co_await std::move(record);
        co_return;
    }
    const auto status = reported.error().status;
    // 404 means the remote task is gone, so its local counterpart goes to remove_local_task; 409
    // means the cloud holds a status that does not admit "accepted", which resolve_status_conflict
    // settles. After other failures the binding stays, so a later pass of
    // accept_pending_dispatches skips the task and does not create it twice.
    if (status == 404) {
        kLog.info("accepted task no longer exists in VodaVuroz", {{"task", remote_id}});
        auto removal = remove_local_task(context, generation, remote_id);
        co_await std::move(removal);
    } else if (status == 409) {
        auto conflict = resolve_status_conflict(context, generation, remote_id);
        co_await std::move(conflict);
    } else {
        kLog.warn("reporting accepted status failed", {{"task", remote_id}, {"error", reported.error().display()}});
    }
}

// One candidate that is not bound yet.
net::awaitable<void> accept_candidate(ContextPtr context, std::uint64_t generation, const protocol::RemoteTaskDto& task) {
    // The URL is judged before the disk or the engine is touched, so a refused task leaves nothing
    // behind on this device.
    if (text::is_blank(task.url)) {
        auto report = report_acceptance_failure(context, generation, task, "dispatched task has no URL");
        co_await std::move(report);
        co_return;
    }
    if (auto refusal = url_refusal(task.url)) {
        kLog.warn("refusing dispatched task", {{"task", task.id}, {"error", *refusal}});
        auto report = report_acceptance_failure(context, generation, task, *refusal);
        co_await std::move(report);
        co_return;
    }
    // The folder passes two tests: usable_save_dir judges its text, then save_dir_within_roots
    // compares it with the allowed roots. Failing either empties `dir`, which means the default
    // folder and not a refusal of the task.
    std::optional<std::string> dir = task.save_dir ? usable_save_dir(*task.save_dir) : std::nullopt;
    if (dir) {
        std::vector<std::string> roots = allowed_roots(*context);
        // Run on the blocking pool because resolving links reads the disk; the lambda owns copies
        // of its input.
        auto check = async::run_blocking([candidate = *dir, roots] { return save_dir_within_roots(candidate, roots); });
        bool allowed = false;
        try {
            allowed = co_await std::move(check);
        } catch (const std::exception&) {
            // A check that could not be finished counts as a no.
            allowed = false;
        }
        if (!allowed) dir.reset();
    }
    // A blank folder is treated like none named, so it falls back without a log line.
    if (!dir && task.save_dir && !text::is_blank(*task.save_dir)) {
        kLog.info("dispatched save directory is not usable on this device; using the default directory",
                  {{"task", task.id}, {"save_dir", *task.save_dir}});
    }
    auto first = create_local_task(context, generation, task, dir);
    auto created = co_await std::move(first);
    // A second try is made when a folder was named and the engine could be reached, as the folder
    // may be what failed. A bad file name fails again in the same way and is then reported; with
    // the engine unavailable another call would gain nothing.
    if (!created.ok() && dir && !created.error().daemon_unavailable) {
        kLog.warn("creating the task in the requested directory failed; retrying with the default directory",
                  {{"error", created.error().message}});
        auto again = create_local_task(context, generation, task, std::nullopt);
        created = co_await std::move(again);
    }
    if (!created.ok()) {
        // Nothing is bound or reported here, so the task remains a candidate for the next
        // accept_pending_dispatches while it is still pending.
        if (created.error().daemon_unavailable) {
            kLog.info("daemon is unavailable; will retry accepting the task",
                      {{"task", task.id}, {"error", created.error().message}});
            co_return;
        }
        kLog.warn("accepting dispatched task failed", {{"task", task.id}, {"error", created.error().message}});
        auto report = report_acceptance_failure(context, generation, task, created.error().message);
        co_await std::move(report);
        co_return;
    }
    // Binding comes before the report: once the cloud hears "accepted", the remote task must
    // already lead to its local one. If the session ended, nothing is reported.
    auto bind = bind_local_task(*context, generation, task.id, created.value());
    const bool bound = co_await std::move(bind);
    if (!bound) co_return;
    auto accepted = report_accepted(context, generation, task.id);
    co_await std::move(accepted);
}

}  // namespace

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx) and cuts at the first byte of
// the character past the limit, so none is split. "aé€" is 1 + 2 + 3 bytes; with a limit of 2 the
// cut falls at index 3 and "aé" remains.
std::string cut_to_characters(std::string_view text, std::size_t limit) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (characters == limit) return std::string(text.substr(0, i));
        ++characters;
    }
    return std::string(text);
}

// Judges the text alone, without the disk, and returns it trimmed: " /home/ana/films " becomes
// "/home/ana/films". A bare "/" passes here and is turned down by save_dir_within_roots.
std::optional<std::string> usable_save_dir(std::string_view text) {
    const std::string_view trimmed = text::trim_white_space(text);
    if (trimmed.empty() || !trimmed.starts_with('/')) return std::nullopt;
    // System calls end a path at the first NUL, so the folder made would differ from the one
    // checked.
    if (trimmed.find('\0') != std::string_view::npos) return std::nullopt;
    // A folder shown as another (a reversed run, a look-alike dot or slash) is not made.
    if (text::contains_spoofing_marks(trimmed)) return std::nullopt;
    std::size_t start = 0;
    while (start <= trimmed.size()) {
        const std::size_t end = std::min(trimmed.find_first_of("/\\", start), trimmed.size());
        // Refuses ".." as a whole component, with the backslash counted as a separator too; a name
        // such as "a..b" passes.
        if (trimmed.substr(start, end - start) == "..") return std::nullopt;
        start = end + 1;
    }
    // A path starting with two separators can name a network location on some systems.
    if (trimmed.size() >= 2 && (trimmed[1] == '/' || trimmed[1] == '\\')) return std::nullopt;
    return std::string(trimmed);
}

// Tests the folder twice against each usable root: as written, then with links resolved on both
// sides. One root that passes both is enough; with no usable root the answer is no. It reads the
// disk, so call it off the event loop.
bool save_dir_within_roots(const std::string& dir, const std::vector<std::string>& roots) {
    // Split at both separators, so that a hidden name behind a backslash, as in
    // "/home/ana/x\.ssh", is found. This covers the whole path, so "." and ".." are refused too,
    // as is a folder whose root part is itself hidden.
    const std::vector<std::string> parts = path_components(dir, "/\\");
    for (const auto& part : parts) {
        if (part.starts_with('.')) return false;
    }
    // Split at "/" alone, because a backslash is an ordinary character in POSIX file names and the
    // comparison must see the components the file system sees.
    const std::vector<std::string> lexical = path_components(dir, "/");
    for (const auto& root_text : roots) {
        const std::string_view trimmed = text::trim_white_space(root_text);
        if (!trimmed.starts_with('/')) continue;
        const std::vector<std::string> root = path_components(trimmed, "/");
        // A root of "/" would let every folder in.
        if (root.empty() || !path_starts_with(lexical, root)) continue;
        // Catches links that lead out: if /home/ana/films links to /srv, "/home/ana/films/new"
        // matches the root as written but resolves to {"srv", "new"}. The root is resolved as
        // well, otherwise a linked home folder would never match.
        auto real_root = resolved_components(root);
        auto real_dir = resolved_components(lexical);
        if (!real_root || !real_dir || real_root->empty()) continue;
        if (path_starts_with(*real_dir, *real_root) && !hidden_below_root(*real_dir, real_root->size())) return true;
    }
    return false;
}

net::awaitable<void> refuse_dispatches_past_bound(ContextPtr context, std::uint64_t generation,
                                                  std::vector<protocol::RemoteTaskDto> tasks) {
    if (tasks.empty()) co_return;
    kLog.warn("refusing tasks dispatched past the remote task list's bound", {{"tasks", std::to_string(tasks.size())}});
    const std::string reason = fmt::format(
        "this device already keeps {} remote tasks or {} bytes of them; dispatch the task again once some have finished",
        kKeptRemoteTasks, kKeptRemoteTaskBytes);
    for (const auto& task : tasks) {
        // One accepted meanwhile stays accepted.
        auto lookup = bound_local_task(context, generation, task.id);
        auto bound = co_await std::move(lookup);
        // A failed lookup ends the whole run, not just this task.
        if (!bound.ok()) co_return;
        if (bound.value()) continue;
        auto report = report_acceptance_failure(context, generation, task, reason);
        co_await std::move(report);
    }
}

// Works through a snapshot one task at a time, so the task list may change meanwhile. A repeated
// call is harmless for tasks already bound, as they are skipped.
net::awaitable<void> accept_pending_dispatches(ContextPtr context, std::uint64_t generation) {
    {
        auto guard = co_await context->client.session_guard(generation);
        if (!guard.ok()) {
            kLog.debug("discarding stale pending dispatches", {{"error", guard.error().display()}});
            co_return;
        }
    }
    auto own = own_device_id(context);
    const std::string device_id = co_await std::move(own);
    auto snapshot = snapshot_remote_tasks(context);
    std::vector<protocol::RemoteTaskDto> tasks = co_await std::move(snapshot);
    std::erase_if(tasks, [&](const protocol::RemoteTaskDto& task) {
        // With an empty device id everything is dropped; otherwise a task with an empty
        // `to_device` would match it.
        return device_id.empty() || task.to_device != device_id || task.status != RemoteTaskStatus::pending;
    });
    for (const auto& task : tasks) {
        // Looked up per task right before accepting it, since the waits for earlier tasks leave
        // time for a binding to appear.
        auto lookup = bound_local_task(context, generation, task.id);
        auto bound = co_await std::move(lookup);
        if (!bound.ok()) {
            kLog.debug("discarding stale dispatch binding lookup", {{"error", bound.error().display()}});
            co_return;
        }
        if (bound.value()) continue;
        auto accept = accept_candidate(context, generation, task);
        co_await std::move(accept);
    }
}

}  // namespace quorvale::agent::remote
