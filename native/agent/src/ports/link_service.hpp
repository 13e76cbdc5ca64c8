// link_service.hpp: the shared record of the agent's device-link service as the gateway and
// server mode see it: the trusted reverse proxies, the gateway's own endpoint, and linked-device
// credential checks. Until the device link runs (it starts after the daemon is ready) no
// credential finds a device.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/watch.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "http/types.hpp"

namespace quorvale::agent::ports {

namespace net = boost::asio;

inline constexpr std::string_view kTrustedProxiesVariable = "QUORVALE_TRUSTED_PROXIES";

// The addresses of a QUORVALE_TRUSTED_PROXIES value in order, duplicates kept; a piece that is
// not exactly one IP address (a port, brackets, a zone, a name, a range) is skipped silently.
std::vector<api::http::IpAddress> parse_trusted_proxies(std::string_view text);

// LinkServiceEngine: the running device-link service behind the record (pairing, roster,
// advertisement). Provided by the device-link subsystem when it starts.
class LinkServiceEngine {
public:
    virtual ~LinkServiceEngine() = default;
    // The identity of the linked device whose control credential this is; nothing otherwise
    // (also when the roster cannot be read).
    virtual net::awaitable<std::optional<std::string>> verify_control_credential(std::string credential) = 0;
    // Advertises the gateway at its new address; the error's text is the link error's.
    virtual net::awaitable<Result<void, Error>> refresh_endpoint(api::http::SocketAddress address) = 0;
};

struct LinkServiceOptions {
    // QUORVALE_LINK_ADVERTISE_ADDR as the runtime read it.
    std::optional<std::string> advertise_override;
    api::http::SocketAddress gateway_endpoint;
    bool server_mode = false;
};

// LinkService: one per agent start, shared; the trusted proxies never change after creation.
class LinkService {
public:
    // Reads QUORVALE_TRUSTED_PROXIES from `env` (unset or not UTF-8: no trusted proxy).
    static std::shared_ptr<LinkService> create(LinkServiceOptions options,
                                               const Environment& env = process_environment());

    const std::optional<std::string>& advertise_override() const noexcept { return advertise_override_; }
    const std::vector<api::http::IpAddress>& trusted_proxies() const noexcept { return trusted_proxies_; }
    bool server_mode() const noexcept { return server_mode_; }
    // ::1 and 127.0.0.0/8 always; otherwise an entry of the same family with the same bytes.
    bool is_trusted_proxy(const api::http::IpAddress& address) const;

    api::http::SocketAddress gateway_endpoint() const;

    // The device link runs from here on; credential checks go to `engine`.
    void start(std::shared_ptr<LinkServiceEngine> engine);
    void stop();
    bool is_running() const;

    // The linked device of a control credential; nothing while the service is not running.
    net::awaitable<std::optional<std::string>> verify_control_credential(std::string credential);
    // Takes the gateway's new address and, while running, advertises it.
    net::awaitable<Result<void, Error>> on_endpoint_changed(api::http::SocketAddress address);

    // Fires whenever the linked-device roster changes; gateway sessions of linked devices wait on it.
    async::WatchReceiver<std::uint64_t> roster_changes() const { return roster_.subscribe(); }
    void notify_roster_changed();

private:
    LinkService(LinkServiceOptions options, std::vector<api::http::IpAddress> trusted);
    std::shared_ptr<LinkServiceEngine> engine() const;

    const std::optional<std::string> advertise_override_;
    const std::vector<api::http::IpAddress> trusted_proxies_;
    const bool server_mode_;
    mutable std::mutex mutex_;
    api::http::SocketAddress gateway_endpoint_;
    std::shared_ptr<LinkServiceEngine> engine_;
    async::WatchSender<std::uint64_t> roster_;
};

}  // namespace quorvale::agent::ports
