// capture.cpp: creating the capture entry's shared context.
// Its daemon calls go through the engine client the start shares, as the capture methods' own do.
#include "capture/capture_service.hpp"

namespace quorvale::agent::capture {

std::shared_ptr<CaptureService> create(std::shared_ptr<daemon_client::EngineClient> daemon, event_hub::EventHub hub) {
    return std::make_shared<CaptureService>(std::move(hub), std::move(daemon),
                                            std::make_shared<PendingCaptures>(),
                                            std::make_shared<CaptureOutcomes>());
}

}  // namespace quorvale::agent::capture
