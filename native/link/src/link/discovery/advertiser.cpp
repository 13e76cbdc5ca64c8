// advertiser.cpp: registering the link's record on a responder of the mDNS platform. The lock is
// held across creation and registration, which never wait on the network.
#include "link/discovery/advertiser.hpp"

#include "base/log.hpp"

namespace quorvale::link::discovery {

namespace {

constexpr log::Logger kAdvertiserLog("quorvale_link::discovery");

}  // namespace

MdnsAdvertiser::MdnsAdvertiser(std::unique_ptr<MdnsPlatform> platform) : platform_(std::move(platform)) {}

MdnsAdvertiser::~MdnsAdvertiser() { stop(); }

Result<void, LinkError> MdnsAdvertiser::start(const Advertisement& advertisement) {
    auto info = service_info(advertisement.port, advertisement.fingerprint, advertisement.profile.name,
                             advertisement.profile.platform, advertisement.profile.app_version);
    if (!info.ok()) return Err(std::move(info).error());
    std::lock_guard lock(mutex_);
    // Registering again under the same instance replaces the record.
    if (responder_) return responder_->register_service(info.value());
    auto created = platform_->create_responder();
    if (!created.ok()) return Err(std::move(created).error());
    auto registered = created.value()->register_service(info.value());
    if (!registered.ok()) {
        discovery::stop(*created.value());
        return registered;
    }
    responder_ = std::move(created).value();
    kAdvertiserLog.debug("advertising the device link on mDNS", {{"instance", info.value().instance}, {"port", advertisement.port}});
    return {};
}

void MdnsAdvertiser::stop() {
    std::unique_ptr<MdnsResponder> responder;
    {
        std::lock_guard lock(mutex_);
        responder = std::move(responder_);
    }
    if (!responder) return;
    discovery::stop(*responder);
    kAdvertiserLog.debug("mDNS advertisement of the device link withdrawn");
}

}  // namespace quorvale::link::discovery
