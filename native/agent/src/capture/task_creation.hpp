// task_creation.hpp: the steps from a captured download to the daemon's task that the pipeline
// and the gateway's capture methods share: the creation call, the daemon's creation, and the
// pending queue's publication once it changed.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "daemon_client/engine_client.hpp"
#include "event_hub/event_hub.hpp"
#include "capture/pending_captures.hpp"
#include "ports/captures.hpp"
#include "protocol/capture_request.hpp"
#include "protocol/download_request.hpp"

namespace quorvale::agent::capture {

// The task-creation call for a captured download as it stands: its url, file name, directory,
// referrer, cookies and headers, its size as a hint when positive.
protocol::TaskCreationCall from_download(protocol::DownloadRequest download);

// "daemon.task.create" with the call; the daemon's result unchanged (normally an object with taskId).
boost::asio::awaitable<Result<boost::json::value, ports::CaptureConfirmError>> create_task(
    daemon_client::EngineClient& daemon, protocol::TaskCreationCall call);

// Publishes pendingCapturesChanged with the queue as it now stands.
boost::asio::awaitable<void> publish_pending_changed(PendingCaptures& captures,
                                                     std::optional<event_hub::EventHub> hub);

}  // namespace quorvale::agent::capture
