// mdns_socket.cpp: interface enumeration (getifaddrs) and the shared UDP socket of mDNS.
// Every error of a send is ignored: a datagram that cannot leave is lost like one dropped on the way.
#include "link/discovery/mdns_socket.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <set>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>

namespace quorvale::link::discovery {
namespace {

namespace net = boost::asio;
using net::ip::udp;

const net::ip::address_v4 kGroup = net::ip::make_address_v4("224.0.0.251");

Ipv4Bytes bytes_of(const sockaddr* address) {
    Ipv4Bytes out{};
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    return out;
}

}  // namespace

std::vector<NetworkInterface> multicast_interfaces() {
    std::vector<NetworkInterface> interfaces;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return interfaces;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        const unsigned flags = entry->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) continue;
        auto it = std::find_if(interfaces.begin(), interfaces.end(),
                               [&](const NetworkInterface& i) { return i.name == entry->ifa_name; });
        if (it == interfaces.end()) {
            interfaces.push_back({.name = entry->ifa_name});
            it = std::prev(interfaces.end());
        }
        if (entry->ifa_addr->sa_family == AF_INET) {
            NetworkInterface::V4 v4{.address = bytes_of(entry->ifa_addr)};
            if (entry->ifa_netmask != nullptr) v4.netmask = bytes_of(entry->ifa_netmask);
            it->ipv4.push_back(v4);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            Ipv6Bytes address{};
            std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
            const bool link_local = address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
            if (!link_local) it->ipv6.push_back(address);
        }
    }
    freeifaddrs(list);
    std::erase_if(interfaces, [](const NetworkInterface& i) { return i.ipv4.empty(); });
    return interfaces;
}

struct MdnsSocket::State {
    explicit State(net::io_context& context) : socket(context) {}
    udp::socket socket;
    std::set<Ipv4Bytes> joined;
    std::array<std::uint8_t, kMaxPacketBytes + 1> buffer{};
    udp::endpoint sender;
    Receive receive;
};

MdnsSocket::MdnsSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}
MdnsSocket::~MdnsSocket() { close(); }

Result<std::unique_ptr<MdnsSocket>, std::string> MdnsSocket::open(net::io_context& context) {
    auto state = std::make_unique<State>(context);
    boost::system::error_code ec;
    auto& socket = state->socket;
    if (socket.open(udp::v4(), ec); ec) return Err("cannot open the mDNS socket: " + ec.message());
    socket.set_option(net::socket_base::reuse_address(true), ec);
    // Another responder on this host (a system daemon, or the other instance of this program)
    // holds the same port; both receive every multicast datagram.
    const int one = 1;
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        return Err(std::string("cannot share the mDNS port: ") + std::strerror(errno));
    }
    if (socket.bind(udp::endpoint(net::ip::address_v4::any(), kMdnsPort), ec); ec) {
        return Err("cannot bind the mDNS port 5353: " + ec.message());
    }
    socket.set_option(net::ip::multicast::hops(255), ec);
    // Other responders on this host hear what is sent only through the loopback of multicast.
    socket.set_option(net::ip::multicast::enable_loopback(true), ec);
    return std::unique_ptr<MdnsSocket>(new MdnsSocket(std::move(state)));
}

void MdnsSocket::join(const std::vector<NetworkInterface>& interfaces) {
    for (const auto& interface : interfaces) {
        for (const auto& v4 : interface.ipv4) {
            if (state_->joined.contains(v4.address)) continue;
            boost::system::error_code ec;
            state_->socket.set_option(net::ip::multicast::join_group(kGroup, net::ip::address_v4(v4.address)), ec);
            if (!ec) state_->joined.insert(v4.address);
        }
    }
}

void MdnsSocket::send_multicast(std::span<const std::uint8_t> packet, const Ipv4Bytes& interface_address) {
    boost::system::error_code ec;
    state_->socket.set_option(net::ip::multicast::outbound_interface(net::ip::address_v4(interface_address)), ec);
    if (ec) return;
    state_->socket.send_to(net::buffer(packet.data(), packet.size()), udp::endpoint(kGroup, kMdnsPort), 0, ec);
}

void MdnsSocket::send_unicast(std::span<const std::uint8_t> packet, const PacketSource& destination) {
    boost::system::error_code ec;
    state_->socket.send_to(net::buffer(packet.data(), packet.size()),
                           udp::endpoint(net::ip::address_v4(destination.address), destination.port), 0, ec);
}

void MdnsSocket::start(Receive receive) {
    state_->receive = std::move(receive);
    auto* state = state_.get();
    // A plain handler chain: it stops at the first error, which closing the socket causes.
    struct Loop {
        State* state;
        void operator()(const boost::system::error_code& ec, std::size_t size) const {
            if (ec == net::error::operation_aborted || !state->socket.is_open()) return;
            // A datagram that filled the buffer was longer than any packet read: it is dropped.
            if (!ec && size <= kMaxPacketBytes && state->sender.address().is_v4()) {
                state->receive(std::span<const std::uint8_t>(state->buffer.data(), size),
                               PacketSource{.address = state->sender.address().to_v4().to_bytes(),
                                            .port = state->sender.port()});
            }
            if (!state->socket.is_open()) return;
            state->socket.async_receive_from(net::buffer(state->buffer), state->sender, *this);
        }
    };
    state->socket.async_receive_from(net::buffer(state->buffer), state->sender, Loop{state});
}

void MdnsSocket::close() {
    if (!state_ || !state_->socket.is_open()) return;
    boost::system::error_code ec;
    state_->socket.close(ec);
}

}  // namespace quorvale::link::discovery
