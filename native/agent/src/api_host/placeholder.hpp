// placeholder.hpp: the agent's API host until its operations over the daemon client, the event
// hub, capture and the link service are built: every operation answers as a host with nothing
// behind it, so the routes run their whole path and answer 503 "app shutting down".
#pragma once

#include <memory>

#include "server/unavailable_host.hpp"

namespace quorvale::agent::api_host {

class PlaceholderApiHost final : public api::UnavailableHost {
public:
    // Logs once that the placeholder serves.
    static std::shared_ptr<PlaceholderApiHost> create();
};

}  // namespace quorvale::agent::api_host
