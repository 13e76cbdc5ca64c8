// capture.hpp: the capture entry as the start builds it: one context over the engine client, the
// hub, the pending queue and the outcome record, shared by the gateway, the browser bridge and
// the management API host, so every entry point feeds the same queue.
#pragma once

#include <memory>

#include "capture/pipeline.hpp"
#include "daemon_client/engine_client.hpp"
#include "event_hub/event_hub.hpp"

namespace quorvale::agent::capture {

using CaptureService = CaptureContext;

// The queue and the outcome record start empty: captures of an earlier run are not carried over.
std::shared_ptr<CaptureService> create(std::shared_ptr<daemon_client::EngineClient> daemon, event_hub::EventHub hub);

}  // namespace quorvale::agent::capture
