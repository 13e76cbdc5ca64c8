// start_capture.hpp: the capture entry shared by the gateway, the bridge and the management API,
// the plugin revocation check, and the clipboard watch of tray mode.
#pragma once

#include <memory>

#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "daemon_client/client.hpp"
#include "event_hub/event_hub.hpp"
#include "gateway/dispatch.hpp"
#include "capture/capture_service.hpp"

namespace quorvale::agent::runtime {

// The capture entry, with the revocation check spawned beside it (never joined; it ends with the token).
std::shared_ptr<capture::CaptureService> start_capture(const async::Executor& executor,
                                                                 std::shared_ptr<daemon_client::EngineClient> daemon,
                                                                 event_hub::EventHub hub, async::ShutdownToken shutdown);

// The clipboard watch, once the gateway's services exist; tray mode only.
void start_clipboard_watch(const async::Executor& executor, event_hub::EventHub hub,
                           std::shared_ptr<const gateway::GatewayServices> gateway, async::ShutdownToken shutdown);

}  // namespace quorvale::agent::runtime
