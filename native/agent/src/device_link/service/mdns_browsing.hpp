// mdns_browsing.hpp: the engine's browsing seam over this program's mDNS browser: the discovered
// devices and learned routes live in the browser's table; the store says which devices are linked
// and the engine's event channel carries what changed to the link service.
#pragma once

#include <memory>
#include <string>

#include "async/task.hpp"
#include "link/discovery/browser.hpp"
#include "link/discovery/responder.hpp"
#include "link/manager/browsing.hpp"
#include "link/manager/events.hpp"
#include "link/manager/store.hpp"

namespace quorvale::agent::device_link::service {

class MdnsLinkBrowsing final : public quorvale::link::LinkBrowsing {
public:
    // `platform` makes the browsing responders; `mdns_enabled` false keeps every switch a no-op.
    MdnsLinkBrowsing(std::unique_ptr<quorvale::link::discovery::MdnsPlatform> platform, async::Executor executor,
                     std::string own_fingerprint, bool mdns_enabled, std::shared_ptr<quorvale::link::LinkStore> store,
                     quorvale::link::LinkEventSender events);
    ~MdnsLinkBrowsing() override;

    Result<void, quorvale::link::LinkError> start_discovery() override;
    void stop_discovery() override;
    Result<void, quorvale::link::LinkError> start_browsing() override;
    void stop_browsing() override;
    bool discovery_wanted() const override;
    bool browsing() const override;
    std::vector<protocol::DiscoveryCandidate> discovered_peers() const override;
    std::optional<protocol::PeerCandidate> learned_route(const std::string& fingerprint) const override;
    void forget_route(const std::string& fingerprint) override;
    void forget_route_if_same(const std::string& fingerprint, const protocol::PeerCandidate& route) override;

private:
    // Declared first, released last: the browser refers to it.
    std::unique_ptr<quorvale::link::discovery::MdnsPlatform> platform_;
    std::unique_ptr<quorvale::link::discovery::Discovery> discovery_;
};

}  // namespace quorvale::agent::device_link::service
