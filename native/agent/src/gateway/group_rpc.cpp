// group_rpc.cpp: agent.capture.createGroup and its worker.
// The queue lock is held from the lookup until the permit is taken, never across a daemon call.
#include "gateway/group_rpc.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "async/task.hpp"
#include "base/ascii.hpp"
#include "base/log.hpp"
#include "daemon_client/call_records.hpp"
#include "daemon_client/engine_client.hpp"
#include "gateway/capture_rpc.hpp"
#include "gateway/methods.hpp"
#include "ports/rpc_error.hpp"
#include "protocol/capture_request.hpp"
#include "protocol/gateway_params.hpp"
#include "base/text.hpp"
#include "gateway/log_target.hpp"

namespace quorvale::agent::gateway {

namespace {

using protocol::RpcErrorCode;
using protocol::RpcErrorData;
using ports::CaptureConfirmError;
using ports::CaptureErrc;

constexpr log::Logger kCaptureLog("quorvale_agent::capture");

RpcErrorData capture_error(CaptureErrc kind) {
    return rpc_error::from_capture_error(CaptureConfirmError::of(kind));
}

// Both failure paths end as daemon_failed, so callers see one kind of error: the daemon's own
// error is passed on as it came, while an answer that does not parse as a group response becomes a
// bare internal code.
net::awaitable<Result<std::string, CaptureConfirmError>> create_in_daemon(daemon_client::EngineClient& daemon,
                                                                          const protocol::CreateGroupRequest& request) {
    auto answer = co_await daemon.call(std::string("daemon.group.create"), request.to_value());
    if (!answer) co_return Err(CaptureConfirmError::daemon_failed(std::move(answer).error()));
    auto response = protocol::CreateGroupResponse::from_value(*answer);
    if (!response) {
        // The parse detail goes to the debug log only, since the error built below carries no
        // text.
        kLog.debug("invalid daemon result", {{"error", response.error().display()}});
        RpcErrorData internal;
        internal.code = RpcErrorCode::internal;
        co_return Err(CaptureConfirmError::daemon_failed(std::move(internal)));
    }
    co_return std::move(response->group_id);
}

// The engine's answer is the saved login, read from its text: a malformed one, a repeated member
// included, is "invalid daemon result" and warned about like a refusal.
net::awaitable<void> save_site_auth(daemon_client::EngineClient& daemon, const capture::SiteCredentials& credentials) {
    json::value params = daemon_client::SiteAuthSaveRequest{credentials.site, credentials.user, credentials.pass}.to_value();
    auto saved = co_await daemon_client::call_record_from_text<daemon_client::SiteAuthEntryDto>(
        daemon, std::string("daemon.siteAuth.save"), std::move(params));
    // Nothing is returned or thrown on for a refused save: the group already exists by now, so the
    // failure is only logged. An error with an empty message is logged through its debug text, so
    // the warning still says something.
    if (!saved) {
        const auto& error = saved.error();
        kCaptureLog.warn("could not save site authentication after capture group creation",
                         {{"error", error.message.empty() ? daemon_client::error_data_of(error).debug_text() : error.message}});
    }
}

}  // namespace

// Cheap checks come first, then the settings, then the queue lock, under which the request is
// completed and the permit taken. The worker gets everything by value or shared pointer, and this
// handler only waits for its result.
net::awaitable<RpcOutcome> handle_create_group(MethodCall& call) {
    auto read = call.read_params<protocol::CaptureCreateGroupParams>();
    if (!read) co_return Err(std::move(read).error());
    auto params = std::move(read).value();
    if (!capture::items_are_acceptable(params.request.items)) co_return Err(capture_error(CaptureErrc::cannot_create_group));
    const auto& services = call.services;
    if (!services.captures || !services.daemon) co_return Err(service_unavailable());

    ports::CaptureSettings settings;
    // Awaited before the queue is locked, so a slow settings read does not hold up other users of
    // the queue. Without a capture host the default-constructed settings are used.
    if (services.capture_host) settings = co_await services.capture_host->read_settings();
    const auto defaults = preferences::capture_prompt_defaults(settings.preferences);
    const std::string default_dir =
        preferences::default_save_dir(settings.daemon_config, defaults, settings.fallback_download_dir);

    capture::GroupCreation creation;
    {
        auto queue = co_await services.captures->lock();
        auto found = queue.find(params.transaction_id);
        if (found == queue.entries().end()) co_return Err(capture_error(CaptureErrc::not_found));
        if (!capture::is_plain_get(found->download)) co_return Err(capture_error(CaptureErrc::cannot_create_group));

        auto& group = params.request;
        capture::complete_group_request(group, found->download, params.context);
        const auto kept_dir = text::trim_white_space(group.save_dir);
        // A save folder that equals the route's other_dir or one of its rule folders is replaced
        // by the default folder. The comparison is exact after trimming: with a rule folder "/v"
        // and a default of "/d", " /v " becomes "/d", while "/v/sub" stays as sent. An empty
        // default or a blank folder leaves the request untouched.
        if (found->route && !default_dir.empty() && !kept_dir.empty() &&
            (kept_dir == found->route->other_dir ||
             std::any_of(found->route->rules.begin(), found->route->rules.end(),
                         [&](const protocol::CategoryRouteRule& rule) { return kept_dir == rule.save_dir; }))) {
            group.save_dir = default_dir;
        }
        // Must follow complete_group_request, which sets source_url to the capture's address; the
        // login is stored under that address.
        if (params.context.save_site_auth && !params.context.http_user.empty()) {
            creation.credentials =
                capture::SiteCredentials{group.source_url, params.context.http_user, params.context.http_password};
        }
        // The permit lives on the queue entry and is made at first use, so two requests for the
        // same capture compete for one object. Creating and acquiring it under the queue lock
        // keeps both from making their own; the loser gets already_creating_group.
        if (!found->group_permit) found->group_permit = std::make_shared<agent::capture::GroupPermit>();
        creation.permit = found->group_permit->try_acquire();
        if (!creation.permit.holds()) co_return Err(capture_error(CaptureErrc::already_creating_group));
    }
    // The reference to params.request went out of scope with the block above, so the request can
    // be moved out here.
    creation.request = std::move(params.request);
    creation.transaction_id = std::move(params.transaction_id);
    creation.daemon = services.daemon;
    creation.captures = services.captures;
    creation.outcomes = services.capture_outcomes;
    creation.hub = services.hub;

    // Its own task: a session that closes drops this handler, never the creation it started.
    auto worker = async::spawn(co_await net::this_coro::executor, capture::run_group_job(std::move(creation)));
    auto joined = co_await worker.join();
    // Two layers of result: this one is the worker task itself failing, which the client sees only
    // as an internal error, and the one inside is the job's own answer.
    if (!joined) {
        kCaptureLog.error("capture group creation worker failed", {{"error", joined.error().display()}});
        RpcErrorData internal;
        internal.code = RpcErrorCode::internal;
        co_return Err(std::move(internal));
    }
    auto& created = joined.value();
    if (!created) co_return Err(rpc_error::from_capture_error(created.error()));
    co_return json::object{{"groupId", created.value()}};
}

namespace capture {

// Splits the text at either slash and tests each part. "a/b" passes; "a//b", "/a" and "a/" fail on
// an empty part, and "a/../b" on its "..".
bool is_safe_relative_path(std::string_view text) noexcept {
    if (text.empty()) return false;
    if (text.size() >= 2 && text::is_ascii_letter(text[0]) && text[1] == ':') return false;
    if (text::contains_control(text)) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find_first_of("/\\", start);
        const std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        // May equal the text's length after a trailing slash; substr then yields an empty part,
        // which the next round refuses.
        start = end + 1;
    }
}

bool items_are_acceptable(const std::vector<protocol::GroupItemRequest>& items) noexcept {
    if (items.empty()) return false;
    for (const auto& item : items) {
        if (text::is_blank(item.resolver_item)) return false;
        if (text::is_blank(item.file_name)) return false;
        // Needed besides the path check below, which accepts separators: "a/b" is a valid rel_path
        // but not a valid file_name.
        if (item.file_name.find_first_of("/\\") != std::string::npos) return false;
        if (!is_safe_relative_path(item.file_name)) return false;
        if (!item.rel_path.empty() && !is_safe_relative_path(item.rel_path)) return false;
    }
    return true;
}

bool is_plain_get(const protocol::DownloadRequest& download) noexcept {
    // A missing method counts as GET, and the comparison ignores case.
    return (!download.method || text::equals_ignoring_ascii_case(*download.method, "GET")) && !download.body && !download.audio_url;
}

void complete_group_request(protocol::CreateGroupRequest& group, const protocol::DownloadRequest& download,
                            const protocol::CreateTaskRequest& context) {
    group.source_url = download.url;
    if (text::is_blank(group.cookies)) group.cookies = download.cookies;
    if (text::is_blank(group.referrer)) group.referrer = download.referrer;
    protocol::HeaderMap headers = download.headers.value_or(protocol::HeaderMap{});
    // Done before the group's own headers are merged, so a user agent listed among those still
    // gets in.
    if (!text::is_blank(group.user_agent)) protocol::remove_headers_named(headers, "user-agent");
    for (const auto& [name, value] : group.extra_headers) {
        // Removing first makes the group's value replace the captured one instead of standing
        // beside it.
        protocol::remove_headers_named(headers, name);
        headers[name] = value;
    }
    protocol::add_basic_auth(headers, context.http_user, context.http_password);
    // Assigned last because the loop above still reads the group's original headers.
    group.extra_headers = std::move(headers);
}

net::awaitable<Result<std::string, CaptureConfirmError>> run_group_job(GroupCreation creation) {
    auto group_id = co_await create_in_daemon(*creation.daemon, creation.request);
    if (!group_id) co_return Err(std::move(group_id).error());

    bool removed = false;
    {
        auto queue = co_await creation.captures->lock();
        // Looked up again by id because the queue was unlocked during the daemon call, and the
        // entry may have been removed meanwhile.
        auto found = queue.find(creation.transaction_id);
        if (found != queue.entries().end()) {
            queue.entries().erase(found);
            removed = true;
            // Recorded under the same lock as the erase, so nobody holding the lock finds the
            // capture gone without its outcome.
            if (creation.outcomes) creation.outcomes->record(creation.transaction_id, agent::capture::CaptureOutcome::created);
        }
    }
    if (!removed) {
        // The group exists in the daemon, but the capture it was made from is gone.
        creation.permit.release();
        co_return Err(CaptureConfirmError::of(CaptureErrc::not_found));
    }
    // Runs after the lock's block has closed, and only when an entry was really removed.
    co_await publish_pending_changed(*creation.captures, creation.hub);
    if (creation.credentials) co_await save_site_auth(*creation.daemon, *creation.credentials);
    creation.permit.release();
    co_return std::move(group_id).value();
}

}  // namespace capture

}  // namespace quorvale::agent::gateway
