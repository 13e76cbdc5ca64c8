// browsing.hpp: the seam through which the manager finds other devices on the local network:
// the user's discovery switch, browsing on the link service's own behalf, the devices found and
// where linked devices were last seen. Without one plugged in, nothing is ever found.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "link/errors.hpp"
#include "protocol/link_records.hpp"

namespace quorvale::link {

class LinkBrowsing {
public:
    virtual ~LinkBrowsing() = default;
    // Empties the found devices, then (when mDNS may be used) lists what browsing finds.
    [[nodiscard]] virtual Result<void, LinkError> start_discovery() = 0;
    // Stops listing and browsing; the found devices stay as they were.
    virtual void stop_discovery() = 0;
    // Browses without listing unknown devices: only linked devices' routes are learned.
    [[nodiscard]] virtual Result<void, LinkError> start_browsing() = 0;
    virtual void stop_browsing() = 0;
    virtual bool discovery_wanted() const = 0;
    virtual bool browsing() const = 0;
    virtual std::vector<protocol::DiscoveryCandidate> discovered_peers() const = 0;
    virtual std::optional<protocol::PeerCandidate> learned_route(const std::string& fingerprint) const = 0;
    virtual void forget_route(const std::string& fingerprint) = 0;
    // Forgets the route only while it is still `route`: a newer sighting stays.
    virtual void forget_route_if_same(const std::string& fingerprint, const protocol::PeerCandidate& route) = 0;
};

}  // namespace quorvale::link
