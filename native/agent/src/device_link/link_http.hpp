// link_http.hpp: the device link's HTTP client over libcurl: every request connects directly
// (no proxy, whatever the environment says), never follows a redirect and carries its own
// time-out.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "base/result.hpp"
#include "link/manager/http.hpp"

namespace quorvale::agent::device_link {

// libcurl is loaded by each request that needs it; a request fails with the reason when it
// cannot be, rather than going out over a client with other settings.
Result<std::shared_ptr<quorvale::link::LinkHttpClient>, Error> make_link_http_client();

}  // namespace quorvale::agent::device_link
