// capture.cpp: creating the capture service state.
// The queue starts empty: captures of an earlier run are not carried over.
#include "services/capture.hpp"

namespace quorvale::agent::services::capture {

std::shared_ptr<CaptureService> create(daemon_client::DaemonClient daemon, runtime::EventHub hub) {
    return std::make_shared<CaptureService>(std::move(daemon), std::move(hub));
}

}  // namespace quorvale::agent::services::capture
