// pairing_code.hpp: the pairing code the user shows to another device, its withdrawal and the
// end of its advertising 120 s after it was made; and the addresses shown beside it.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "listener/transport_types.hpp"
#include "link/errors.hpp"
#include "device_link/link_port.hpp"
#include "device_link/service/service_state.hpp"

namespace quorvale::agent::device_link::service {

inline constexpr std::chrono::seconds kPairingCodeLifetime{120};

// The running manager, or none while the link is unavailable.
using ManagerSource = std::function<std::shared_ptr<LinkManagerHandle>()>;

// Makes a new code (every earlier one stops counting) and starts its expiry task, which ends the
// pairing advertisement after 120 s unless a newer code or a withdrawal came first. The caller
// has found the link available.
std::string create_pairing_code(LinkServiceState& state, LinkManagerHandle& manager, ManagerSource current);

// Withdraws the code: with `code` given, only when it is the stored one (else success, nothing
// changed). Fails only while the link is unavailable.
Result<void, link::LinkServiceError> clear_pairing_code(LinkServiceState& state,
                                                        const std::shared_ptr<LinkManagerHandle>& manager,
                                                        const std::optional<std::string>& code);

// The local address a UDP socket bound to 0.0.0.0 would use towards `target` at `port`; none on
// any failure. No datagram is sent.
using RouteProbe = std::function<std::optional<listener::IpAddress>(const listener::IpAddress& target, std::uint16_t port)>;
std::optional<listener::IpAddress> probe_route(const listener::IpAddress& target, std::uint16_t port);

// The `addresses` of the pairing-code reply: the advertised candidate URLs; else nothing on a
// loopback listener; else the listener's own address; else, on an unspecified address, the local
// addresses the routes to four well-known targets leave from (at most four, without duplicates).
std::vector<std::string> pairing_addresses(const std::vector<std::string>& advertise_entries,
                                           const listener::SocketAddress& endpoint, const RouteProbe& probe = probe_route);

}  // namespace quorvale::agent::device_link::service
