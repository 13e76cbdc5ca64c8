// host_errors.cpp: the table from link errors to host errors.
#include "device_link/service/host_errors.hpp"

namespace quorvale::agent::device_link::service {

// Turns a failed link operation into the host error that its HTTP client sees, choosing by the
// kind of the link error and passing the error's own text along except for the unauthorized and
// unavailable answers.
api::ApiHostError host_error_of(const quorvale::link::LinkServiceError& error) {
    using quorvale::link::LinkErrc;
    // An error that carries no link error has no kind to switch on, so it is answered as a bad
    // request with its display text.
    if (!error.link()) return api::ApiHostError::bad_request(error.display());
    switch (error.link()->kind()) {
        case LinkErrc::authentication_failed:
        case LinkErrc::clock_skew:
        case LinkErrc::not_paired:
            return api::ApiHostError::unauthorized();
        // A peer that cannot be reached answers as a stopping agent would; see DECISIONS.md.
        case LinkErrc::unreachable:
        case LinkErrc::unavailable:
            return api::ApiHostError::unavailable();
        case LinkErrc::store:
        case LinkErrc::io:
            return api::ApiHostError::internal(error.display());
        case LinkErrc::invalid_code:
        case LinkErrc::session_not_found:
        case LinkErrc::bad_signature:
        case LinkErrc::commitment_mismatch:
        case LinkErrc::unsupported_protocol:
        case LinkErrc::self_pairing:
        case LinkErrc::too_many_attempts:
        case LinkErrc::rejected:
        case LinkErrc::confirmation_timeout:
        case LinkErrc::identity_mismatch:
        case LinkErrc::invalid_payload:
        case LinkErrc::peer_outdated:
        case LinkErrc::not_link_service:
            return api::ApiHostError::bad_request(error.display());
    }
    // The switch has no default, which lets compiler warnings point at a kind added later and not
    // listed. A value outside the listed kinds ends here as an internal error.
    return api::ApiHostError::internal(error.display());
}

}  // namespace quorvale::agent::device_link::service
