// capture_rpc.hpp: the capture methods: submitting downloads and torrent files, listing,
// confirming or declining and previewing pending captures, and their shared pieces.
// The pending queue's lock is never held across a daemon call, an upload or a publication.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "capture/task_creation.hpp"
#include "gateway/dispatch.hpp"
#include "capture/pending_captures.hpp"
#include "ports/captures.hpp"
#include "daemon_client/engine_client.hpp"
#include "protocol/capture_request.hpp"
#include "protocol/download_request.hpp"

namespace quorvale::agent::gateway {

namespace preferences {

struct CapturePromptDefaults {
    std::optional<std::string> remembered_save_dir;  // trimmed; only when remembering is on
    bool silent_download = false;
    bool silent_skip_selection = false;
};

CapturePromptDefaults capture_prompt_defaults(const json::object& preferences);
// The remembered directory, else the daemon's default_save_dir, else the agent's fallback
// directory, each trimmed; empty when all are blank.
std::string default_save_dir(const std::map<std::string, std::string>& daemon_config,
                             const CapturePromptDefaults& defaults, std::string_view fallback_dir);

}  // namespace preferences

namespace capture {

// The steps shared with the capture pipeline (capture/task_creation.hpp).
using agent::capture::create_task;
using agent::capture::from_download;
using agent::capture::publish_pending_changed;

// The file name of a path's last component without its last extension (kept whole without a dot
// or when the only dot leads), and that last component; empty when there is none.
std::string last_path_component(std::string_view path);
std::string file_stem(std::string_view name);

// Publishes pendingCapturesChanged with the queue of the gateway's services as it now stands.
net::awaitable<void> publish_pending_changed(const GatewayServices& services);

// Whether a directory the user kept is one of the automatic choices of a category route.
bool is_automatic_dir(std::string_view dir, std::string_view default_dir, const protocol::CategoryRoute& route);

}  // namespace capture

namespace rpc_error {

// A success value passes; a capture error becomes its code (the daemon's data unchanged).
RpcOutcome from_capture(Result<json::value, ports::CaptureConfirmError> outcome);
protocol::RpcErrorData from_capture_error(const ports::CaptureConfirmError& error);

}  // namespace rpc_error

}  // namespace quorvale::agent::gateway
