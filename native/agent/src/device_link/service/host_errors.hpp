// host_errors.hpp: how a failure of a link operation reaches an HTTP client of the management API
// or a peer: one kind per link error, with the error's own text except where the kind has a fixed
// one (unavailable, unauthorized), so a refused peer learns nothing more than that.
#pragma once

#include "link/errors.hpp"
#include "server/host.hpp"

namespace quorvale::agent::device_link::service {

api::ApiHostError host_error_of(const quorvale::link::LinkServiceError& error);

}  // namespace quorvale::agent::device_link::service
