// mdns_advertiser.cpp: registering the link's record on a responder of the mDNS platform.
#include "device_link/service/mdns_advertiser.hpp"

#include "base/log.hpp"

namespace quorvale::agent::device_link::service {

namespace discovery = quorvale::link::discovery;

namespace {

// Publishes the link's service record through a single mDNS responder guarded by a mutex. Starting
// builds the record from the advertisement, then registers it on the running responder or on a new
// one, which is kept only once its registration succeeded. Stopping takes the responder out and
// shuts it down, and destruction does the same.
constexpr log::Logger kMdnsLog("quorvale_agent::link::mdns");

}  // namespace

MdnsLinkAdvertiser::MdnsLinkAdvertiser(std::unique_ptr<discovery::MdnsPlatform> platform) : platform_(std::move(platform)) {}

MdnsLinkAdvertiser::~MdnsLinkAdvertiser() { stop(); }

Result<void, quorvale::link::LinkError> MdnsLinkAdvertiser::start(const quorvale::link::Advertisement& advertisement) {
    auto info = discovery::service_info(advertisement.port, advertisement.fingerprint, advertisement.profile.name,
                                        advertisement.profile.platform, advertisement.profile.app_version);
    // The record is built before the lock is taken and before anything changes, so a refused
    // advertisement leaves a running one as it was.
    if (!info.ok()) return Err(std::move(info).error());
    std::lock_guard lock(mutex_);
    if (responder_) {
        // Registering again under the same instance replaces the record.
        return responder_->register_service(info.value());
    }
    auto created = platform_->create_responder();
    if (!created.ok()) return Err(std::move(created).error());
    auto registered = created.value()->register_service(info.value());
    if (!registered.ok()) {
        // This responder never reached responder_, so stop() could not find it later and it has to
        // be shut down here.
        discovery::stop(*created.value());
        return registered;
    }
    responder_ = std::move(created).value();
    kMdnsLog.debug("advertising the device link on mDNS", {{"instance", info.value().instance}, {"port", advertisement.port}});
    return {};
}

void MdnsLinkAdvertiser::stop() {
    // The responder is moved out under the lock and shut down after the lock is released, so a
    // slow shutdown does not block start(). A second stop() finds null and returns.
    std::unique_ptr<discovery::MdnsResponder> responder;
    {
        std::lock_guard lock(mutex_);
        responder = std::move(responder_);
    }
    if (!responder) return;
    discovery::stop(*responder);
    kMdnsLog.debug("mDNS advertisement of the device link withdrawn");
}

}  // namespace quorvale::agent::device_link::service
