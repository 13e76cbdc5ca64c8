// bridge_capture.hpp: the browser bridge's capture actions: one download, a batch, and the status
// of earlier submissions. They only translate between the extension's payloads and the capture
// entry; what a submission leaves behind is the capture entry's.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "capture/capture_service.hpp"

namespace quorvale::agent::nmh::browser_bridge {

namespace json = boost::json;
namespace net = boost::asio;

// The action's part of a bridge reply: `data` only on success.
struct ActionReply {
    bool success = false;
    std::string message;
    std::optional<json::value> data;
};

// A batch holds 1 to 1,000 downloads; a status query 1 to 256 ids.
inline constexpr std::size_t kMaxBatchItems = 1000;
inline constexpr std::size_t kMaxStatusIds = 256;

// "download": the payload is one download request.
net::awaitable<ActionReply> download_action(std::shared_ptr<capture::CaptureService> capture, const json::value& payload);
// "batch_download": {items: [download requests]}; nothing is submitted unless every item reads.
net::awaitable<ActionReply> batch_download_action(std::shared_ptr<capture::CaptureService> capture,
                                                  const json::value& payload);
// "capture_status": {transactionIds: [texts]}; answers "pending", "accepted", "rejected",
// "failed" or "unknown" per distinct id, in the order of first appearance.
net::awaitable<ActionReply> capture_status_action(std::shared_ptr<capture::CaptureService> capture,
                                                  const json::value& payload);

}  // namespace quorvale::agent::nmh::browser_bridge
