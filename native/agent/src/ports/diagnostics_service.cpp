// diagnostics_service.cpp: the text of a diagnostics failure, as logs and answers show it.
#include "ports/diagnostics_service.hpp"

namespace quorvale::agent::ports {

// Picks the wording by `kind`, and for permission_repair by `permission` as well; `text` is the
// detail appended to a fixed prefix or, for some kinds, the whole message.
std::string DiagnosticError::display() const {
    switch (kind) {
        case Kind::invalid_repair: return "invalid diagnostic repair: " + text;
        // The parentheses are needed because + binds tighter than ?:. A missing `daemon` falls
        // back to `text`.
        case Kind::daemon: return "daemon diagnostic RPC failed: " + (daemon ? daemon->debug_text() : text);
        case Kind::agent_state: return text;
        case Kind::io: return "diagnostic I/O failed: " + text;
        case Kind::platform: return platform ? platform->display() : text;
        case Kind::log_export: return "log export failed: " + text;
        case Kind::test_notification: return "test notification failed: " + text;
        case Kind::permission_repair:
            // `permission` counts for this kind only. It starts as failed, so an error that leaves
            // it unset reads "permission repair failed: " and the text.
            switch (permission) {
                case Permission::authorization_cancelled: return "administrator authorization was cancelled";
                case Permission::cannot_request: return "cannot request administrator authorization: " + text;
                case Permission::running_as_root: return "Quorvale is running as root";
                case Permission::not_repairable: return "not repairable automatically: " + text;
                case Permission::failed: return "permission repair failed: " + text;
                case Permission::timed_out: return "permission repair timed out: " + text;
            }
            // Keeps a value outside the enumerators from falling through into the not_resolved
            // case.
            return text;
        case Kind::not_resolved: return "repair did not resolve the problem: " + text;
    }
    return text;
}

}  // namespace quorvale::agent::ports
