// system_responder.cpp: a responder instance on its own thread.
// Calls from other threads are posted to the instance's io_context; nothing here waits on the network.
#include "link/discovery/system_responder.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "link/discovery/browser.hpp"
#include "link/discovery/mdns_socket.hpp"

namespace quorvale::link::discovery {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// Interfaces come and go (Wi-Fi, VPN, a cable): they are read again this often.
constexpr auto kRescanInterval = std::chrono::seconds(5);
constexpr auto kTick = std::chrono::seconds(1);
// Browse queries start one second apart and double up to an hour.
constexpr auto kFirstQueryInterval = std::chrono::seconds(1);
constexpr auto kMaxQueryInterval = std::chrono::seconds(3600);
constexpr std::size_t kBrowseStreamCapacity = 256;

bool in_subnet(const Ipv4Bytes& address, const NetworkInterface::V4& v4) {
    for (std::size_t i = 0; i < 4; ++i) {
        if ((address[i] & v4.netmask[i]) != (v4.address[i] & v4.netmask[i])) return false;
    }
    return true;
}

class SystemResponder final : public MdnsResponder {
public:
    static Result<std::unique_ptr<SystemResponder>, LinkError> create() {
        auto responder = std::unique_ptr<SystemResponder>(new SystemResponder());
        auto socket = MdnsSocket::open(responder->context_);
        if (!socket) return Err(link_error(LinkErrc::io, socket.error()));
        responder->socket_ = std::move(*socket);
        responder->interfaces_ = multicast_interfaces();
        responder->socket_->join(responder->interfaces_);
        responder->socket_->start([raw = responder.get()](std::span<const std::uint8_t> packet, const PacketSource& source) {
            raw->on_packet(packet, source);
        });
        responder->schedule_tick();
        responder->thread_ = std::thread([raw = responder.get()] { raw->context_.run(); });
        return responder;
    }

    ~SystemResponder() override {
        request_shutdown();
        if (thread_.joinable()) thread_.join();
    }

    Result<void, LinkError> register_service(const ServiceInfo& info) override {
        // Checked here so the caller learns at once that the record cannot be sent.
        auto checked = instance_records(info, {}, {});
        if (!checked) return Err(link_error(LinkErrc::io, std::string(dns_error_text(checked.error()))));
        if (stopping_) return Err(link_error(LinkErrc::io, "mDNS responder is shut down"));
        net::post(context_, [this, info] {
            service_ = info;
            announcements_left_ = 2;
            announce();
        });
        return {};
    }

    Result<BrowseStream, LinkError> browse(std::string_view service_type) override {
        auto type = name_from_text(service_type);
        if (!type) return Err(link_error(LinkErrc::io, "invalid service type: " + type.error()));
        if (stopping_) return Err(link_error(LinkErrc::io, "mDNS responder is shut down"));
        auto [sender, receiver] = async::channel<BrowseEvent>(kBrowseStreamCapacity);
        net::post(context_, [this, type = std::move(*type), sender = std::move(sender)]() mutable {
            cache_.emplace(std::move(type));
            browse_sender_.emplace(std::move(sender));
            query_interval_ = kFirstQueryInterval;
            next_query_ = Clock::now();
            browse_tick();
        });
        return std::move(receiver);
    }

    Result<void, LinkError> shutdown() override {
        if (!request_shutdown()) return Err(link_error(LinkErrc::io, "mDNS responder already shut down"));
        return {};
    }

private:
    SystemResponder() = default;

    bool request_shutdown() {
        if (stopping_.exchange(true)) return false;
        net::post(context_, [this] {
            if (service_) send_records(true, std::nullopt);
            browse_sender_.reset();  // ends the browse stream
            timer_.cancel();
            socket_->close();
        });
        return true;
    }

    std::vector<NetworkInterface::V4> interface_addresses() const {
        std::vector<NetworkInterface::V4> out;
        for (const auto& interface : interfaces_) out.insert(out.end(), interface.ipv4.begin(), interface.ipv4.end());
        return out;
    }

    // The records as seen from one interface: its own addresses.
    std::optional<InstanceRecords> records_for(const NetworkInterface* interface, bool goodbye) const {
        std::vector<Ipv4Bytes> ipv4;
        std::vector<Ipv6Bytes> ipv6;
        for (const auto& candidate : interfaces_) {
            if (interface && candidate.name != interface->name) continue;
            for (const auto& v4 : candidate.ipv4) ipv4.push_back(v4.address);
            ipv6.insert(ipv6.end(), candidate.ipv6.begin(), candidate.ipv6.end());
        }
        auto records = instance_records(*service_, ipv4, ipv6, goodbye);
        if (!records) return std::nullopt;
        return std::move(*records);
    }

    void send(const DnsMessage& message, const NetworkInterface& interface) {
        auto bytes = encode_message(message);
        if (!bytes) return;
        for (const auto& v4 : interface.ipv4) {
            socket_->send_multicast(*bytes, v4.address);
            break;  // one address per interface names it
        }
    }

    // Unsolicited: the whole record set on every interface (or only on one).
    void send_records(bool goodbye, const std::optional<std::string>& only) {
        for (const auto& interface : interfaces_) {
            if (only && interface.name != *only) continue;
            auto records = records_for(&interface, goodbye);
            if (!records) continue;
            DnsMessage message{.flags = kFlagResponse | kFlagAuthoritative};
            message.answers = records->ptr;
            message.answers.insert(message.answers.end(), records->srv_txt.begin(), records->srv_txt.end());
            message.answers.insert(message.answers.end(), records->addresses.begin(), records->addresses.end());
            send(message, interface);
        }
    }

    void announce() {
        if (!service_ || announcements_left_ == 0) return;
        --announcements_left_;
        send_records(false, std::nullopt);
        next_announcement_ = Clock::now() + std::chrono::seconds(1);
    }

    const NetworkInterface* interface_of(const Ipv4Bytes& source) const {
        for (const auto& interface : interfaces_) {
            for (const auto& v4 : interface.ipv4) {
                if (in_subnet(source, v4)) return &interface;
            }
        }
        return nullptr;
    }

    void on_packet(std::span<const std::uint8_t> packet, const PacketSource& source) {
        auto message = parse_message(packet);
        if (!message) return;  // anyone on the LAN can send anything
        if (message->is_response()) {
            if (cache_) publish(cache_->apply(*message, Clock::now()));
            return;
        }
        if (!service_) return;
        const NetworkInterface* interface = interface_of(source.address);
        auto records = records_for(interface, false);
        if (!records) return;
        auto answer = answer_query(*message, *records, source.port == kMdnsPort);
        if (!answer) return;
        auto bytes = encode_message(answer->response);
        if (!bytes) return;
        if (answer->unicast) socket_->send_unicast(*bytes, source);
        // A querier on port 5353 may share it with another responder on its host, which would
        // take a unicast reply meant for it: the answer goes to the group as well.
        if (source.port != kMdnsPort) return;
        if (interface) {
            send(answer->response, *interface);
        } else {
            for (const auto& each : interfaces_) send(answer->response, each);
        }
    }

    void publish(std::vector<BrowseEvent> events) {
        if (!browse_sender_) return;
        for (auto& event : events) {
            // The browse loop drains at once; if it ever falls this far behind, events are lost as
            // datagrams are.
            (void)browse_sender_->try_send(std::move(event));
        }
    }

    void browse_tick() {
        if (!cache_) return;
        const auto now = Clock::now();
        publish(cache_->expire(now));
        const bool due = now >= next_query_;
        if (due || cache_->has_unresolved()) {
            auto bytes = encode_message(cache_->query(now));
            if (bytes) {
                for (const auto& interface : interfaces_) {
                    if (!interface.ipv4.empty()) socket_->send_multicast(*bytes, interface.ipv4.front().address);
                }
            }
        }
        if (due) {
            next_query_ = now + query_interval_;
            query_interval_ = std::min<Clock::duration>(query_interval_ * 2, kMaxQueryInterval);
        }
    }

    void rescan() {
        auto current = multicast_interfaces();
        if (current == interfaces_) return;
        interfaces_ = std::move(current);
        socket_->join(interfaces_);
        // New addresses replace the old ones in caches (the address records flush).
        if (service_) {
            announcements_left_ = 2;
            announce();
        }
        if (cache_) {
            query_interval_ = kFirstQueryInterval;
            next_query_ = Clock::now();
        }
    }

    void schedule_tick() {
        timer_.expires_after(kTick);
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec || stopping_) return;
            const auto now = Clock::now();
            if (now >= next_rescan_) {
                next_rescan_ = now + kRescanInterval;
                rescan();
            }
            if (announcements_left_ > 0 && now >= next_announcement_) announce();
            browse_tick();
            schedule_tick();
        });
    }

    net::io_context context_;
    net::steady_timer timer_{context_};
    std::unique_ptr<MdnsSocket> socket_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    // Owned by the instance's thread from here on.
    std::vector<NetworkInterface> interfaces_;
    Clock::time_point next_rescan_ = Clock::now() + kRescanInterval;
    std::optional<ServiceInfo> service_;
    int announcements_left_ = 0;
    Clock::time_point next_announcement_;
    std::optional<BrowseCache> cache_;
    std::optional<async::Sender<BrowseEvent>> browse_sender_;
    Clock::duration query_interval_ = kFirstQueryInterval;
    Clock::time_point next_query_;
};

class SystemPlatform final : public MdnsPlatform {
public:
    Result<std::unique_ptr<MdnsResponder>, LinkError> create_responder() override {
        auto created = SystemResponder::create();
        if (!created) return Err(std::move(created.error()));
        return std::unique_ptr<MdnsResponder>(std::move(*created));
    }
};

}  // namespace

std::unique_ptr<MdnsPlatform> system_mdns_platform() { return std::make_unique<SystemPlatform>(); }

}  // namespace quorvale::link::discovery
