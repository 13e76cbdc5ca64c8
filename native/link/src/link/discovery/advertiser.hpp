// advertiser.hpp: the manager's advertising seam over an mDNS platform: the first start makes a
// responder and registers the link's record on it, every later start registers the record again
// on that same responder (a rename or a moved port changes the record, the device stays), and a
// stop shuts the responder down, goodbyes included.
#pragma once

#include <memory>
#include <mutex>

#include "link/discovery/responder.hpp"
#include "link/manager/advertiser.hpp"

namespace quorvale::link::discovery {

class MdnsAdvertiser final : public LinkAdvertiser {
public:
    explicit MdnsAdvertiser(std::unique_ptr<MdnsPlatform> platform);
    ~MdnsAdvertiser() override;
    MdnsAdvertiser(const MdnsAdvertiser&) = delete;
    MdnsAdvertiser& operator=(const MdnsAdvertiser&) = delete;

    // A refused registration leaves the running responder with the record it had; a responder
    // made for a refused first registration is shut down again.
    [[nodiscard]] Result<void, LinkError> start(const Advertisement& advertisement) override;
    void stop() override;

private:
    std::unique_ptr<MdnsPlatform> platform_;
    std::mutex mutex_;
    std::unique_ptr<MdnsResponder> responder_;
};

}  // namespace quorvale::link::discovery
