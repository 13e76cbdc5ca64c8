// mdns_socket.hpp: the host's multicast-capable interfaces and the UDP sockets of mDNS, on
// 224.0.0.251:5353 and, where the host speaks IPv6, on [ff02::fb]:5353. Each socket shares the port (SO_REUSEADDR and SO_REUSEPORT) so a system responder keeps working
// beside it, and names its outgoing interface before every send: the default route may not be
// the interface being answered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "link/discovery/dns_message.hpp"

namespace boost::asio {
class io_context;
}

namespace quorvale::link::discovery {

inline constexpr std::uint16_t kMdnsPort = 5353;

struct NetworkInterface {
    std::string name;
    unsigned index = 0;
    struct V4 {
        Ipv4Bytes address;
        Ipv4Bytes netmask;
        bool operator==(const V4&) const = default;
    };
    std::vector<V4> ipv4;
    std::vector<Ipv6Bytes> ipv6;
    // The interface has an IPv6 address (a link-local one is enough): mDNS is spoken on ff02::fb there.
    bool ipv6_multicast = false;
    bool operator==(const NetworkInterface&) const = default;
};

// The interfaces that are up, not loopback and multicast-capable, with their addresses; IPv6
// link-local addresses are left out of `ipv6` (they are of no use to a peer without a scope).
std::vector<NetworkInterface> multicast_interfaces();

// Where a packet came from.
struct PacketSource {
    Ipv4Bytes address;
    std::uint16_t port = 0;
    // A datagram that came over IPv6: its sender and the interface it arrived on.
    std::optional<Ipv6Bytes> address6;
    unsigned interface_index = 0;
};

class MdnsSocket {
public:
    using Receive = std::function<void(std::span<const std::uint8_t> packet, const PacketSource& source)>;

    // Opens and binds the socket on `context`; fails with the system's text.
    static Result<std::unique_ptr<MdnsSocket>, std::string> open(boost::asio::io_context& context);
    ~MdnsSocket();

    // Joins the groups on each interface not joined yet; failures are skipped.
    void join(const std::vector<NetworkInterface>& interfaces);
    // Sends to the group out of the interface with this address.
    void send_multicast(std::span<const std::uint8_t> packet, const Ipv4Bytes& interface_address);
    // Sends to ff02::fb out of the interface with this index; nothing without an IPv6 socket.
    void send_multicast6(std::span<const std::uint8_t> packet, unsigned interface_index);
    void send_unicast(std::span<const std::uint8_t> packet, const PacketSource& destination);
    // Starts receiving; `receive` is called on the context's thread for each datagram.
    void start(Receive receive);
    void close();

private:
    struct State;
    explicit MdnsSocket(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quorvale::link::discovery
