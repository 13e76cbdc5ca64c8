// advertiser.cpp: the start, move and withdrawal of the device's mDNS announcement.
// The advertisement lock is held across creation and registration, which never wait on the network.
#include "link/discovery/advertiser.hpp"

#include "base/log.hpp"

namespace quorvale::link::discovery {
namespace {
constexpr log::Logger kManagerLog("quorvale_link::manager");
}  // namespace

Advertiser::Advertiser(MdnsPlatform& platform, Settings settings, ProfileSource profile, FailureNotice on_failure)
    : platform_(platform),
      settings_(std::move(settings)),
      profile_(std::move(profile)),
      on_failure_(std::move(on_failure)),
      port_(settings_.port) {}

Advertiser::~Advertiser() { withdraw(); }

Result<void, LinkError> Advertiser::register_on(MdnsResponder& responder, std::uint16_t port) {
    const LinkProfile profile = profile_();
    auto info = service_info(port, settings_.fingerprint, profile.name, profile.platform, profile.app_version);
    if (!info) return Err(std::move(info.error()));
    return responder.register_service(*info);
}

void Advertiser::ensure_advertising() {
    if (!settings_.lan_reachable || !settings_.mdns_enabled) return;
    std::unique_lock lock(advertisement_mutex_);
    if (advertisement_) return;
    auto created = platform_.create_responder();
    std::optional<LinkError> failure;
    if (!created) {
        failure = std::move(created.error());
    } else if (auto registered = register_on(**created, port_); !registered) {
        stop(**created);
        failure = std::move(registered.error());
    } else {
        advertisement_ = std::move(*created);
        return;
    }
    lock.unlock();
    on_failure_(failure->display());
}

Result<void, LinkError> Advertiser::refresh_advertisement(std::uint16_t port) {
    std::lock_guard lock(advertisement_mutex_);
    if (!advertisement_) {
        port_ = port;
        return {};
    }
    const std::uint16_t old_port = port_;
    auto moved = register_on(*advertisement_, port);
    if (moved) {
        port_ = port;
        return {};
    }
    auto restored = register_on(*advertisement_, old_port);
    if (restored) return moved;
    return Err(link_error(LinkErrc::io, "mDNS port update failed: " + moved.error().display() +
                                            "; restoring previous port failed: " + restored.error().display()));
}

void Advertiser::refresh_after_profile_change() {
    std::lock_guard lock(advertisement_mutex_);
    if (!advertisement_) return;
    if (auto registered = register_on(*advertisement_, port_); !registered) {
        kManagerLog.warn("could not refresh the mDNS advertisement after a rename", {{"error", registered.error()}});
    }
}

void Advertiser::withdraw() {
    std::lock_guard lock(advertisement_mutex_);
    if (!advertisement_) return;
    stop(*advertisement_);
    advertisement_.reset();
}

void Advertiser::pairing_code_opened() {
    pairing_open_ = true;
    ensure_advertising();
}

void Advertiser::pairing_code_cleared() {
    pairing_open_ = false;
    // Read again: another request may have opened a new code meanwhile.
    if (!pairing_open_ && !has_peers_) withdraw();
}

void Advertiser::peers_refreshed(bool any_active_peer) {
    has_peers_ = any_active_peer;
    if (any_active_peer) {
        ensure_advertising();
    } else if (!pairing_open_) {
        withdraw();
    }
}

bool Advertiser::is_advertising() const {
    std::lock_guard lock(advertisement_mutex_);
    return advertisement_ != nullptr;
}

std::uint16_t Advertiser::port() const {
    std::lock_guard lock(advertisement_mutex_);
    return port_;
}

}  // namespace quorvale::link::discovery
