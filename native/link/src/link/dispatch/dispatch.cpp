// dispatch.cpp: sending a download to a linked device, and receiving one from it.
#include <boost/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "link/manager/manager.hpp"

namespace quorvale::link {

namespace {

namespace json = boost::json;

constexpr log::Logger kDispatchLog("quorvale_link::manager");

}  // namespace

net::awaitable<Result<std::string, LinkServiceError>> LinkManager::dispatch_task(std::string fingerprint, std::string url_text,
                                                                                 std::optional<std::string> save_dir_text,
                                                                                 std::optional<std::string> file_name_text) {
    // The arguments, before anything is looked up.
    auto checked = check_dispatch_arguments(url_text, save_dir_text, file_name_text);
    if (!checked.ok()) co_return Err(std::move(checked).error());
    const std::string url = std::move(checked.value().url);
    const std::optional<std::string> file_name = std::move(checked.value().file_name);
    const std::optional<std::string> save_dir = std::move(checked.value().save_dir);
    // A device paired and not revoked.
    auto stored = co_await store_->get_peer(fingerprint);
    if (!stored.ok()) co_return Err(LinkServiceError(std::move(stored).error()));
    if (!stored.value() || stored.value()->revoked) co_return Err(LinkServiceError(link_error(LinkErrc::not_paired)));
    // The directory must be absolute where it will be used, when that convention is known.
    if (save_dir) {
        protocol::PathStyle style = parse_path_style(stored.value()->path_style);
        if (style == protocol::PathStyle::unknown && stored.value()->platform) {
            style = protocol::platform_name::normalize(*stored.value()->platform).value_or(protocol::PathStyle::unknown);
        }
        if (!is_absolute_for_style(style, *save_dir)) co_return Err(LinkServiceError::save_dir_not_absolute());
    }
    // The peer as stored, and a route that reaches it.
    auto peer = co_await load_active_peer(fingerprint);
    if (!peer.ok()) co_return Err(LinkServiceError(std::move(peer).error()));
    auto route = co_await transport::send_via_routes(transports_, peer.value());
    if (!route.ok()) co_return Err(LinkServiceError(std::move(route).error()));
    // The task, sealed and sent.
    const LinkTaskRequest task{.url = url, .save_dir = save_dir, .file_name = file_name};
    const std::string body = task.to_sent_json();
    auto reply = co_await send_sealed(kDispatchTimeout, peer.value(), route.value(), sealed::kTasksPath, body);
    if (!reply.ok()) co_return Err(LinkServiceError(std::move(reply).error()));
    // The answer must name the new task.
    boost::system::error_code ec;
    const json::value parsed = json::parse(reply.value(), ec);
    if (ec) co_return Err(LinkServiceError(link_error(LinkErrc::io, "malformed dispatch reply")));
    const json::value* task_id = parsed.is_object() ? parsed.as_object().if_contains("taskId") : nullptr;
    if (task_id == nullptr || !task_id->is_string() || task_id->as_string().empty()) {
        co_return Err(LinkServiceError(link_error(LinkErrc::io, "missing taskId in dispatch response")));
    }
    std::string id(task_id->as_string());
    // The route that worked is kept and the peer marked as seen; neither changes the result.
    co_await promote_candidate(fingerprint, route.value().url);
    auto touched = co_await store_->touch_peer(fingerprint, env_.unix_seconds());
    if (!touched.ok()) {
        kDispatchLog.warn("cannot persist linked peer last_seen", {{"fingerprint", fingerprint}, {"error", touched.error().display()}});
    }
    co_return id;
}

net::awaitable<Result<std::string, sealed::SealedRejection>> LinkManager::receive_task(sealed::SealedRequestHeaders headers,
                                                                                      std::string body, LinkTaskSink& sink) {
    auto opened = co_await open_sealed_request(sealed::kTasksPath, headers, body);
    if (!opened.ok()) co_return Err(std::move(opened).error());
    auto task = check_received_task(opened.value().plaintext);
    if (!task.ok()) co_return Err(sealed::SealedRejection::refused(std::move(task).error()));
    auto created = co_await sink.create_task(std::move(task).value());
    if (!created.ok()) co_return Err(sealed::SealedRejection::failed(std::move(created).error()));
    const json::object reply{{"taskId", created.value()}};
    co_return seal_response(opened.value(), json::serialize(reply));
}

}  // namespace quorvale::link
