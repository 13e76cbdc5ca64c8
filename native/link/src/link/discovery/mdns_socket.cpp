// mdns_socket.cpp: interface enumeration (getifaddrs) and the shared UDP socket of mDNS.
// Every error of a send is ignored: a datagram that cannot leave is lost like one dropped on the way.
#include "link/discovery/mdns_socket.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

namespace quorvale::link::discovery {
namespace {

namespace net = boost::asio;
using net::ip::udp;

// Lists the host's network interfaces and carries mDNS packets over one IPv4 and one optional IPv6
// UDP socket. Opening binds the shared port and builds a State that holds both sockets, their
// buffers and the groups joined. The interface list feeds the group joins, and an interface's
// address or index is then named again for each multicast send. Once started, each socket keeps
// itself reading by queueing its next receive or wait from its own handler, until the socket is
// closed. Received bytes reach the callback as a view into the State's buffers, so they hold good
// only during that call.
const net::ip::address_v4 kGroup = net::ip::make_address_v4("224.0.0.251");
const net::ip::address_v6 kGroup6 = net::ip::make_address_v6("ff02::fb");

Ipv4Bytes bytes_of(const sockaddr* address) {
    Ipv4Bytes out{};
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    return out;
}

}  // namespace

// getifaddrs gives one entry per address, not per interface, so entries with the same name are
// gathered into one NetworkInterface. A failed call gives the same empty list as a host with no
// usable interface.
std::vector<NetworkInterface> multicast_interfaces() {
    std::vector<NetworkInterface> interfaces;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return interfaces;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface may be listed without an address, and the family is read through this
        // pointer below.
        if (entry->ifa_addr == nullptr) continue;
        const unsigned flags = entry->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) continue;
        auto it = std::find_if(interfaces.begin(), interfaces.end(),
                               [&](const NetworkInterface& i) { return i.name == entry->ifa_name; });
        if (it == interfaces.end()) {
            // if_nametoindex gives 0 on failure. Index 0 names no interface, so IPv6 multicast
            // stays off for it below.
            interfaces.push_back({.name = entry->ifa_name, .index = ::if_nametoindex(entry->ifa_name)});
            it = std::prev(interfaces.end());
        }
        if (entry->ifa_addr->sa_family == AF_INET) {
            NetworkInterface::V4 v4{.address = bytes_of(entry->ifa_addr)};
            // Without a netmask from the system the field stays all zero.
            if (entry->ifa_netmask != nullptr) v4.netmask = bytes_of(entry->ifa_netmask);
            it->ipv4.push_back(v4);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            Ipv6Bytes address{};
            std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
            // Tests for fe80::/10, whose last two prefix bits are the top bits of the second byte.
            // febf::1 matches, as 0xbf & 0xc0 is 0x80; fec0::1 does not, as 0xc0 & 0xc0 is 0xc0.
            const bool link_local = address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
            if (!link_local) it->ipv6.push_back(address);
            // Set for a link-local address too, although that address was not stored: joining and
            // sending on ff02::fb need only the index.
            it->ipv6_multicast = it->index != 0;
        }
    }
    freeifaddrs(list);
    // An interface is added before the family of its entry is looked at, so one that has only
    // other kinds of address, such as a link-layer one, is still in the list here with nothing to
    // speak mDNS on.
    std::erase_if(interfaces, [](const NetworkInterface& i) { return i.ipv4.empty() && !i.ipv6_multicast; });
    return interfaces;
}

// The private half of MdnsSocket. It sits behind a pointer, so its address stays the same while
// the pending handlers refer to it.
struct MdnsSocket::State {
    explicit State(net::io_context& context) : socket(context), socket6(context) {}
    udp::socket socket;
    // Closed on a host without IPv6: mDNS then speaks IPv4 alone.
    udp::socket socket6;
    // Local addresses whose IPv4 group join succeeded; joined6 holds interface indexes in the same
    // way.
    std::set<Ipv4Bytes> joined;
    std::set<unsigned> joined6;
    // One byte more than the largest packet accepted. A datagram of 9500 bytes is cut to 9001,
    // which is over 9000 and so can be told from one of exactly 9000.
    std::array<std::uint8_t, kMaxPacketBytes + 1> buffer{};
    std::array<std::uint8_t, kMaxPacketBytes + 1> buffer6{};
    udp::endpoint sender;
    Receive receive;
};

namespace {

// The IPv6 socket beside the IPv4 one; closed again at the first step the host refuses.
void open_ipv6(udp::socket& socket) {
    boost::system::error_code ec;
    if (socket.open(udp::v6(), ec); ec) return;
    const int one = 1;
    // Keeps IPv4 traffic off this socket, which a wildcard IPv6 socket could otherwise receive as
    // mapped addresses.
    socket.set_option(net::ip::v6_only(true), ec);
    socket.set_option(net::socket_base::reuse_address(true), ec);
    // Port sharing has to be set before the bind. IPV6_RECVPKTINFO makes the kernel attach to each
    // datagram the arrival interface that receive_ipv6 reads.
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
        ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0) {
        socket.close(ec);
        return;
    }
    if (socket.bind(udp::endpoint(net::ip::address_v6::any(), kMdnsPort), ec); ec) {
        socket.close(ec);
        return;
    }
    socket.set_option(net::ip::multicast::hops(255), ec);
    socket.set_option(net::ip::multicast::enable_loopback(true), ec);
}

// One datagram off the IPv6 socket with the interface it came in on; false when none was there.
bool receive_ipv6(udp::socket& socket, std::span<std::uint8_t> buffer, std::size_t& size, PacketSource& source) {
    sockaddr_in6 from{};
    iovec part{.iov_base = buffer.data(), .iov_len = buffer.size()};
    // Room for one in6_pktinfo with its header and padding, aligned because the CMSG macros read
    // cmsghdr structures in place.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in6_pktinfo))> control{};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    // MSG_DONTWAIT returns an error instead of blocking when the queue is empty, which ends the
    // caller's read loop.
    const ssize_t got = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
    if (got < 0) return false;
    size = static_cast<std::size_t>(got);
    Ipv6Bytes address{};
    std::memcpy(address.data(), &from.sin6_addr, address.size());
    // The scope id is only a first value for the interface; the packet info below replaces it when
    // present.
    source = PacketSource{.port = ntohs(from.sin6_port), .address6 = address, .interface_index = from.sin6_scope_id};
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info{};
            // Copied out because the payload of a control message need not be aligned for
            // in6_pktinfo.
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            source.interface_index = info.ipi6_ifindex;
        }
    }
    // A datagram longer than the buffer also gives false. It has already been taken off the queue,
    // so it is dropped.
    return (message.msg_flags & MSG_TRUNC) == 0;
}

}  // namespace

MdnsSocket::MdnsSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}
MdnsSocket::~MdnsSocket() { close(); }

// Only the IPv4 steps that return an error can make this fail; a host that refuses IPv6 leaves
// socket6 closed and still gets a working object. On failure the State goes out of scope and takes
// its sockets with it.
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
    open_ipv6(state->socket6);
    // The constructor is private, so make_unique could not call it.
    return std::unique_ptr<MdnsSocket>(new MdnsSocket(std::move(state)));
}

// May be called again with a fresh interface list. Only joins that succeeded are recorded, so a
// failed one is tried again on the next call.
void MdnsSocket::join(const std::vector<NetworkInterface>& interfaces) {
    for (const auto& interface : interfaces) {
        for (const auto& v4 : interface.ipv4) {
            if (state_->joined.contains(v4.address)) continue;
            boost::system::error_code ec;
            state_->socket.set_option(net::ip::multicast::join_group(kGroup, net::ip::address_v4(v4.address)), ec);
            if (!ec) state_->joined.insert(v4.address);
        }
        if (!interface.ipv6_multicast || !state_->socket6.is_open() || state_->joined6.contains(interface.index)) continue;
        boost::system::error_code ec;
        // IPv6 picks the interface by index, where the IPv4 join above picks it by local address.
        state_->socket6.set_option(net::ip::multicast::join_group(kGroup6, interface.index), ec);
        if (!ec) state_->joined6.insert(interface.index);
    }
}

void MdnsSocket::send_multicast6(std::span<const std::uint8_t> packet, unsigned interface_index) {
    if (!state_->socket6.is_open()) return;
    boost::system::error_code ec;
    state_->socket6.set_option(net::ip::multicast::outbound_interface(interface_index), ec);
    // The outgoing interface is a lasting setting of the socket. Sending after a failed change
    // would use the interface of an earlier send.
    if (ec) return;
    net::ip::address_v6 group = kGroup6;
    // ff02::fb exists on every link, so the scope id says which one is meant. It is set on a copy,
    // as kGroup6 is shared and constant.
    group.scope_id(interface_index);
    state_->socket6.send_to(net::buffer(packet.data(), packet.size()), udp::endpoint(group, kMdnsPort), 0, ec);
}

void MdnsSocket::send_multicast(std::span<const std::uint8_t> packet, const Ipv4Bytes& interface_address) {
    boost::system::error_code ec;
    state_->socket.set_option(net::ip::multicast::outbound_interface(net::ip::address_v4(interface_address)), ec);
    if (ec) return;
    state_->socket.send_to(net::buffer(packet.data(), packet.size()), udp::endpoint(kGroup, kMdnsPort), 0, ec);
}

void MdnsSocket::send_unicast(std::span<const std::uint8_t> packet, const PacketSource& destination) {
    boost::system::error_code ec;
    if (destination.address6) {
        if (!state_->socket6.is_open()) return;
        // The arrival interface becomes the scope id, without which a link-local sender could not
        // be reached.
        net::ip::address_v6 to(*destination.address6, destination.interface_index);
        state_->socket6.send_to(net::buffer(packet.data(), packet.size()), udp::endpoint(to, destination.port), 0, ec);
        return;
    }
    state_->socket.send_to(net::buffer(packet.data(), packet.size()),
                           udp::endpoint(net::ip::address_v4(destination.address), destination.port), 0, ec);
}

// Call it once per socket: a second call would start another receive into the same buffer and
// replace the callback.
void MdnsSocket::start(Receive receive) {
    state_->receive = std::move(receive);
    auto* state = state_.get();
    // A plain handler chain: it stops at the first error, which closing the socket causes.
    struct Loop {
        State* state;
        void operator()(const boost::system::error_code& ec, std::size_t size) const {
            // An aborted receive returns on the first test, before the State is read.
            if (ec == net::error::operation_aborted || !state->socket.is_open()) return;
            // A datagram that filled the buffer was longer than any packet read: it is dropped.
            if (!ec && size <= kMaxPacketBytes && state->sender.address().is_v4()) {
                state->receive(std::span<const std::uint8_t>(state->buffer.data(), size),
                               PacketSource{.address = state->sender.address().to_v4().to_bytes(),
                                            .port = state->sender.port()});
            }
            // The callback may have closed the socket, in which case no further receive is queued.
            if (!state->socket.is_open()) return;
            state->socket.async_receive_from(net::buffer(state->buffer), state->sender, *this);
        }
    };
    state->socket.async_receive_from(net::buffer(state->buffer), state->sender, Loop{state});
    if (!state->socket6.is_open()) return;
    // The IPv6 socket is read with recvmsg, which tells the interface a datagram came in on.
    struct Loop6 {
        State* state;
        void operator()(const boost::system::error_code& ec) const {
            if (ec == net::error::operation_aborted || !state->socket6.is_open()) return;
            std::size_t size = 0;
            PacketSource source;
            // One readiness event can stand for several datagrams, so the queue is read until
            // receive_ipv6 gives false.
            while (!ec && receive_ipv6(state->socket6, state->buffer6, size, source)) {
                if (size <= kMaxPacketBytes) state->receive(std::span<const std::uint8_t>(state->buffer6.data(), size), source);
                if (!state->socket6.is_open()) return;
            }
            if (!state->socket6.is_open()) return;
            state->socket6.async_wait(udp::socket::wait_read, *this);
        }
    };
    state->socket6.async_wait(udp::socket::wait_read, Loop6{state});
}

// Closing cancels the pending receive and wait, whose handlers then end with operation_aborted. It
// can be called repeatedly, as the destructor does after an explicit close.
void MdnsSocket::close() {
    if (!state_) return;
    boost::system::error_code ec;
    if (state_->socket.is_open()) state_->socket.close(ec);
    if (state_->socket6.is_open()) state_->socket6.close(ec);
}

}  // namespace quorvale::link::discovery
