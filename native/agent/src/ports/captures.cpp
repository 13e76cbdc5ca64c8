// captures.cpp: the display texts of the capture error.
#include "ports/captures.hpp"

#include "base/error.hpp"

namespace quorvale::agent::ports {

// Maps each error kind to its display text; `json` and `platform` errors show `detail` unchanged.
// A failed daemon create fills the placeholder with the daemon's debug text, or with `detail` when
// no daemon data is held. The last return serves values outside the enumerators.
std::string CaptureConfirmError::display() const {
    switch (kind) {
        case CaptureErrc::queue_full: return "capture confirmation queue is full";
        case CaptureErrc::not_found: return "capture transaction not found";
        case CaptureErrc::already_creating_group: return "capture transaction is already creating a group";
        case CaptureErrc::cannot_create_group: return "capture cannot create the selected group";
        case CaptureErrc::daemon_create_failed:
            return fill_placeholders("daemon capture create failed: {}", {daemon ? daemon->debug_text() : detail});
        case CaptureErrc::json: return detail;
        case CaptureErrc::platform: return detail;
        case CaptureErrc::invalid_url: return "capture url is invalid";
    }
    return detail;
}

}  // namespace quorvale::agent::ports
