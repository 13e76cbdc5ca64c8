// link_http.hpp: the device link's HTTP client over libcurl: every request connects directly
// (no proxy, whatever the environment says), never follows a redirect and carries its own
// time-out.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "base/result.hpp"
#include "link/manager/http.hpp"

namespace quorvale::agent::link {

// Fails when libcurl cannot be loaded; there is then no device link, rather than one over a
// client with other settings.
Result<std::shared_ptr<quorvale::link::LinkHttpClient>, Error> make_link_http_client();

}  // namespace quorvale::agent::link
