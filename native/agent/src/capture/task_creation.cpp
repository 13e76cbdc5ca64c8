// task_creation.cpp: the steps from a captured download to the daemon's task.
#include "capture/task_creation.hpp"

#include <string>
#include <utility>

#include "protocol/agent_event.hpp"

namespace quorvale::agent::capture {

// Turns a captured download into the daemon's creation call, sends it, and announces the pending
// queue. The call built by from_download is the input create_task expects, and a daemon failure
// comes back as a CaptureConfirmError. The queue's publication stands apart from both and needs a
// hub.
protocol::TaskCreationCall from_download(protocol::DownloadRequest download) {
    protocol::TaskCreationCall call;
    call.request.url = std::move(download.url);
    call.request.file_name = std::move(download.filename);
    call.request.save_dir = std::move(download.save_dir);
    call.request.referrer = std::move(download.referrer);
    call.request.cookies = std::move(download.cookies);
    call.request.headers = std::move(download.headers);
    // A size of 0 counts as unknown and leaves the hint unset.
    if (download.file_size && *download.file_size > 0) call.hint_file_size = download.file_size;
    return call;
}

boost::asio::awaitable<Result<boost::json::value, ports::CaptureConfirmError>> create_task(
    daemon_client::EngineClient& daemon, protocol::TaskCreationCall call) {
    auto answer = co_await daemon.call(std::string("daemon.task.create"), call.to_value());
    if (!answer) co_return Err(ports::CaptureConfirmError::daemon_failed(std::move(answer).error()));
    // Passed on as the daemon gave it: the task exists, whatever its answer lacks.
    co_return std::move(answer).value();
}

boost::asio::awaitable<void> publish_pending_changed(PendingCaptures& captures,
                                                     std::optional<event_hub::EventHub> hub) {
    // Without a hub there is nowhere to publish, so the queue is not read either.
    if (!hub) co_return;
    // The event carries the listed queue itself, not what changed in it.
    auto pending = co_await captures.list();
    hub->publish(protocol::AgentEvent::pending_captures_changed(std::move(pending)));
}

}  // namespace quorvale::agent::capture
