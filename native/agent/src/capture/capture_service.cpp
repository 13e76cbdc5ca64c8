// capture.cpp: creating the capture entry's shared context.
// Its daemon calls go through the gateway's daemon interface, as the capture methods' own do.
#include "capture/capture_service.hpp"

#include "ports/daemon_client_engine.hpp"

namespace quorvale::agent::capture {

std::shared_ptr<CaptureService> create(daemon_client::DaemonClient daemon, event_hub::EventHub hub) {
    return std::make_shared<CaptureService>(std::move(hub),
                                            std::make_shared<ports::DaemonClientEngine>(std::move(daemon)),
                                            std::make_shared<ports::PendingCaptures>(),
                                            std::make_shared<ports::CaptureOutcomes>());
}

}  // namespace quorvale::agent::capture
