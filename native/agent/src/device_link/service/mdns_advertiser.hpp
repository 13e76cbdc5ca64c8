// mdns_advertiser.hpp: the engine's advertising seam over this program's mDNS responder: each
// start registers the record on a new responder, each stop shuts it down (goodbyes included).
#pragma once

#include <memory>
#include <mutex>

#include "link/discovery/responder.hpp"
#include "link/manager/advertiser.hpp"

namespace quorvale::agent::device_link::service {

class MdnsLinkAdvertiser final : public quorvale::link::LinkAdvertiser {
public:
    explicit MdnsLinkAdvertiser(std::unique_ptr<quorvale::link::discovery::MdnsPlatform> platform);
    ~MdnsLinkAdvertiser() override;

    Result<void, quorvale::link::LinkError> start(const quorvale::link::Advertisement& advertisement) override;
    void stop() override;

private:
    std::unique_ptr<quorvale::link::discovery::MdnsPlatform> platform_;
    std::mutex mutex_;
    std::unique_ptr<quorvale::link::discovery::MdnsResponder> responder_;
};

}  // namespace quorvale::agent::device_link::service
