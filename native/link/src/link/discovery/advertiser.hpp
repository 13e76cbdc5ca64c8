// advertiser.hpp: when the device is announced on the local network: started while a pairing code
// is open or an active linked device exists, moved with the listener's port, withdrawn otherwise.
// The link manager owns one and calls it on each of those events; the responder is injected.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.hpp"
#include "link/discovery/responder.hpp"
#include "link/errors.hpp"
#include "link/text.hpp"

namespace quorvale::link::discovery {

class Advertiser {
public:
    struct Settings {
        std::string fingerprint;
        std::uint16_t port = 0;
        bool lan_reachable = false;  // peers on the network can reach the listener
        bool mdns_enabled = true;
    };
    // A copy of the current profile; called under the advertisement lock.
    using ProfileSource = std::function<LinkProfile()>;
    // Reports a failed start with the error's text; must not wait for the report to be delivered.
    using FailureNotice = std::function<void(std::string)>;

    Advertiser(MdnsPlatform& platform, Settings settings, ProfileSource profile, FailureNotice on_failure);
    ~Advertiser();
    Advertiser(const Advertiser&) = delete;
    Advertiser& operator=(const Advertiser&) = delete;

    // Starts advertising when allowed and not running; a failure goes to the failure notice.
    void ensure_advertising();
    // Moves a running advertisement to `port`, restoring the old one when the new registration
    // fails; when not advertising it only records the port.
    [[nodiscard]] Result<void, LinkError> refresh_advertisement(std::uint16_t port);
    // Registers the record again from the current profile; a failure is only logged.
    void refresh_after_profile_change();
    // Shuts the responder down (goodbyes are its job); nothing when not advertising.
    void withdraw();

    // The events that decide whether to advertise.
    void pairing_code_opened();
    void pairing_code_cleared();
    void peers_refreshed(bool any_active_peer);

    bool is_advertising() const;
    std::uint16_t port() const;

private:
    [[nodiscard]] Result<void, LinkError> register_on(MdnsResponder& responder, std::uint16_t port);

    MdnsPlatform& platform_;
    const Settings settings_;
    ProfileSource profile_;
    FailureNotice on_failure_;
    mutable std::mutex advertisement_mutex_;
    std::unique_ptr<MdnsResponder> advertisement_;
    std::uint16_t port_;
    std::atomic<bool> pairing_open_{false};
    std::atomic<bool> has_peers_{false};
};

}  // namespace quorvale::link::discovery
