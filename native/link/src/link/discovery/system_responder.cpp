// system_responder.cpp: a responder instance on its own thread.
// Calls from other threads are posted to the instance's io_context; nothing here waits on the network.
#include "link/discovery/system_responder.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.hpp"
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
constexpr int kProbes = 3;
constexpr auto kProbeInterval = std::chrono::milliseconds(250);
// After this many conflicts within ten seconds, probing waits five seconds (RFC 6762, section 8.1).
constexpr std::size_t kQuickConflicts = 15;
constexpr auto kConflictWindow = std::chrono::seconds(10);
constexpr auto kConflictBackoff = std::chrono::seconds(5);
// A record goes to the group on one interface at most once a second, but in answer to a probe
// (RFC 6762, section 6).
constexpr auto kMulticastInterval = std::chrono::seconds(1);
// Answers sent straight back to one-shot resolvers (not on port 5353): at most this many a
// second, in bursts of as many; the rest of a flood is not answered.
constexpr double kLegacyAnswersPerSecond = 20.0;
// Answers waiting for their delay; a flood of queries beyond it is not answered.
constexpr std::size_t kPendingAnswerLimit = 64;

constexpr log::Logger kSystemResponderLog("quorvale_link::discovery");

bool in_subnet(const Ipv4Bytes& address, const NetworkInterface::V4& v4) {
    for (std::size_t i = 0; i < 4; ++i) {
        if ((address[i] & v4.netmask[i]) != (v4.address[i] & v4.netmask[i])) return false;
    }
    return true;
}

// The name a record takes after `attempt` conflicts: "<instance> (n)" on "<instance>-n.local.".
ServiceInfo renamed(const ServiceInfo& info, unsigned attempt) {
    if (attempt <= 1) return info;
    ServiceInfo out = info;
    out.instance = info.instance + " (" + std::to_string(attempt) + ")";
    out.host = info.instance + "-" + std::to_string(attempt) + ".local.";
    return out;
}

bool same_records(const ResourceRecord& a, const ResourceRecord& b) {
    return a.type == b.type && a.klass == b.klass && same_name(a.name, b.name) && a.data == b.data;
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
            const bool same_instance = registered_ && registered_->instance == info.instance;
            registered_ = info;
            if (!same_instance) attempt_ = 1;
            service_ = renamed(info, attempt_);
            if (same_instance && stage_ == Stage::announced) {
                // A name already won keeps being announced with the new record, without probing again.
                announcements_left_ = 2;
                announce();
                return;
            }
            start_probing(random_delay(0, 250));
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
    // Probing: the name is asked for three times 250 ms apart before it is used; a name another
    // device already holds is given up for the next one (RFC 6762, sections 8 and 9).
    enum class Stage { idle, probing, announced };
    // Which family a message goes out on: an answer goes back the way its query came.
    enum class Family { both, v4, v6 };
    struct PendingAnswer {
        Clock::time_point due;
        DnsMessage message;
        std::optional<std::string> interface_name;  // none: every interface
        Family family = Family::both;
        std::optional<PacketSource> unicast;
        bool to_probe = false;  // answers a probe: sent whatever went out a moment ago
    };

    SystemResponder() = default;

    bool request_shutdown() {
        if (stopping_.exchange(true)) return false;
        net::post(context_, [this] {
            if (service_ && stage_ == Stage::announced) send_records(true, std::nullopt);
            browse_sender_.reset();  // ends the browse stream
            timer_.cancel();
            fast_timer_.cancel();
            pending_.clear();
            socket_->close();
        });
        return true;
    }

    Clock::duration random_delay(int low_ms, int high_ms) {
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(low_ms, high_ms)(random_));
    }

    // The records as seen from one interface: its own addresses (all of them for none).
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

    void send(const DnsMessage& message, const NetworkInterface& interface, Family family = Family::both) {
        auto bytes = encode_message(message);
        if (!bytes) return;
        // One address per interface names it.
        if (family != Family::v6 && !interface.ipv4.empty()) socket_->send_multicast(*bytes, interface.ipv4.front().address);
        if (family != Family::v4 && interface.ipv6_multicast) socket_->send_multicast6(*bytes, interface.index);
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
            mark_multicast(message.answers, interface, Clock::now());
        }
    }

    static std::string record_key(const ResourceRecord& record, const NetworkInterface& interface) {
        return interface.name + '\n' + name_text(record.name) + '\n' + std::to_string(record.type);
    }

    void mark_multicast(const std::vector<ResourceRecord>& records, const NetworkInterface& interface, Clock::time_point at) {
        for (const auto& record : records) last_multicast_[record_key(record, interface)] = at;
    }

    // What of `answers` may go to the group on `interface` now: a record multicast there within
    // the last second is left out, unless the answer is to a probe.
    std::vector<ResourceRecord> multicast_due(const std::vector<ResourceRecord>& answers, const NetworkInterface& interface,
                                              bool to_probe, Clock::time_point now) {
        std::erase_if(last_multicast_, [now](const auto& entry) { return now - entry.second >= kMulticastInterval; });
        std::vector<ResourceRecord> due;
        for (const auto& record : answers) {
            if (to_probe || !last_multicast_.contains(record_key(record, interface))) due.push_back(record);
        }
        return due;
    }

    // Whether another answer may go straight back to a one-shot resolver now.
    bool take_legacy_answer(Clock::time_point now) {
        const double elapsed = std::chrono::duration<double>(now - legacy_refilled_).count();
        legacy_tokens_ = std::min(kLegacyAnswersPerSecond, legacy_tokens_ + elapsed * kLegacyAnswersPerSecond);
        legacy_refilled_ = now;
        if (legacy_tokens_ < 1.0) return false;
        legacy_tokens_ -= 1.0;
        return true;
    }

    void announce() {
        if (!service_ || stage_ != Stage::announced || announcements_left_ == 0) return;
        --announcements_left_;
        send_records(false, std::nullopt);
        next_announcement_ = Clock::now() + std::chrono::seconds(1);
    }

    void start_probing(Clock::duration delay) {
        stage_ = Stage::probing;
        probes_left_ = kProbes;
        announcements_left_ = 0;
        next_probe_ = Clock::now() + delay;
        arm_fast_timer();
    }

    // One probe: "who has these names?", with the records this responder means to hold for them.
    void probe_step() {
        if (probes_left_ == 0) {
            stage_ = Stage::announced;
            announcements_left_ = 2;
            announce();
            return;
        }
        const bool first = probes_left_ == kProbes;
        --probes_left_;
        next_probe_ = Clock::now() + kProbeInterval;
        for (const auto& interface : interfaces_) {
            auto records = records_for(&interface, false);
            if (!records) continue;
            const DnsName& full = records->srv_txt.front().name;
            const DnsName& host = std::get<SrvData>(records->srv_txt.front().data).target;
            DnsMessage probe;
            probe.questions = {Question{.name = full, .type = rr_type::any, .unicast_response = first},
                               Question{.name = host, .type = rr_type::any, .unicast_response = first}};
            probe.authorities = records->srv_txt;
            probe.authorities.insert(probe.authorities.end(), records->addresses.begin(), records->addresses.end());
            send(probe, interface);
        }
    }

    // A response that holds another device's record under one of this responder's names: while
    // probing any such record, afterwards one of a type this responder holds for that name.
    bool conflicts_with(const DnsMessage& response) const {
        auto ours = records_for(nullptr, false);
        if (!ours) return false;
        const DnsName& full = ours->srv_txt.front().name;
        const DnsName& host = std::get<SrvData>(ours->srv_txt.front().data).target;
        std::vector<ResourceRecord> held = ours->srv_txt;
        held.insert(held.end(), ours->addresses.begin(), ours->addresses.end());
        for (const auto* section : {&response.answers, &response.additionals}) {
            for (const auto& record : *section) {
                if (record.ttl == 0) continue;  // a goodbye claims nothing
                if (!same_name(record.name, full) && !same_name(record.name, host)) continue;
                if (std::ranges::any_of(held, [&](const ResourceRecord& mine) { return same_records(mine, record); })) continue;
                if (stage_ == Stage::probing) return true;
                const bool same_kind = std::ranges::any_of(held, [&](const ResourceRecord& mine) {
                    return mine.type == record.type && same_name(mine.name, record.name);
                });
                // Our address records differ between interfaces and change with them: another
                // address under our host name is only a conflict while the name is new.
                if (same_kind && record.type != rr_type::a && record.type != rr_type::aaaa) return true;
            }
        }
        return false;
    }

    void on_conflict() {
        const auto now = Clock::now();
        conflicts_.push_back(now);
        while (!conflicts_.empty() && now - conflicts_.front() > kConflictWindow) conflicts_.pop_front();
        // Many conflicts in a short time slow the probing down (RFC 6762, section 8.1).
        const Clock::duration delay =
            conflicts_.size() >= kQuickConflicts ? Clock::duration(kConflictBackoff) : random_delay(0, 250);
        if (stage_ == Stage::announced) {
            // A name already won is not given up for one record heard: stale or forged, it must
            // hold against a new probe first (RFC 6762, section 9).
            kSystemResponderLog.info("mDNS record of another device under this one's name; probing the name again",
                                     {{"instance", service_->instance}});
            start_probing(delay);
            return;
        }
        ++attempt_;
        const std::string previous = service_ ? service_->instance : std::string();
        service_ = renamed(*registered_, attempt_);
        kSystemResponderLog.info("mDNS name taken by another device; probing for the next one",
                                 {{"taken", previous}, {"instance", service_->instance}});
        start_probing(delay);
    }

    void arm_fast_timer() {
        std::optional<Clock::time_point> due;
        if (stage_ == Stage::probing) due = next_probe_;
        for (const auto& pending : pending_) {
            if (!due || pending.due < *due) due = pending.due;
        }
        if (!due) return;
        fast_timer_.expires_at(*due);
        fast_timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec || stopping_) return;
            const auto now = Clock::now();
            if (stage_ == Stage::probing && now >= next_probe_) probe_step();
            std::vector<PendingAnswer> due_now;
            std::erase_if(pending_, [&](PendingAnswer& pending) {
                if (pending.due > now) return false;
                due_now.push_back(std::move(pending));
                return true;
            });
            for (const auto& pending : due_now) deliver(pending);
            arm_fast_timer();
        });
    }

    void deliver(const PendingAnswer& answer) {
        if (answer.unicast) {
            if (auto bytes = encode_message(answer.message)) socket_->send_unicast(*bytes, *answer.unicast);
        }
        const auto now = Clock::now();
        for (const auto& interface : interfaces_) {
            if (answer.interface_name && interface.name != *answer.interface_name) continue;
            DnsMessage message = answer.message;
            message.answers = multicast_due(answer.message.answers, interface, answer.to_probe, now);
            if (message.answers.empty()) continue;
            send(message, interface, answer.family);
            mark_multicast(message.answers, interface, now);
        }
    }

    const NetworkInterface* interface_of(const PacketSource& source) const {
        for (const auto& interface : interfaces_) {
            if (source.address6) {
                if (interface.index == source.interface_index) return &interface;
                continue;
            }
            for (const auto& v4 : interface.ipv4) {
                if (in_subnet(source.address, v4)) return &interface;
            }
        }
        return nullptr;
    }

    void on_packet(std::span<const std::uint8_t> packet, const PacketSource& source) {
        auto message = parse_message(packet);
        if (!message) return;  // anyone on the LAN can send anything
        if (message->is_response()) {
            if (cache_) publish(cache_->apply(*message, Clock::now()));
            if (service_ && stage_ != Stage::idle && conflicts_with(*message)) on_conflict();
            return;
        }
        if (!service_ || stage_ != Stage::announced) return;
        const NetworkInterface* interface = interface_of(source);
        auto records = records_for(interface, false);
        if (!records) return;
        auto answer = answer_query(*message, *records, source.port == kMdnsPort);
        if (!answer) return;
        PendingAnswer reply{.due = Clock::now(), .message = std::move(answer->response),
                            .family = source.address6 ? Family::v6 : Family::v4};
        if (interface) reply.interface_name = interface->name;
        if (answer->unicast) reply.unicast = source;
        // A probe carries the records its sender means to hold in its authority section.
        reply.to_probe = !message->authorities.empty();
        // A querier on port 5353 may share it with another responder on its host, which would
        // take a unicast reply meant for it: the answer goes to the group as well.
        if (source.port != kMdnsPort) {
            if (!reply.unicast || !take_legacy_answer(Clock::now())) return;
            if (auto bytes = encode_message(reply.message)) socket_->send_unicast(*bytes, source);
            return;
        }
        // A shared record (the pointer to the instance) may come from many responders at once:
        // its answer waits 20 to 120 ms so theirs do not collide (RFC 6762, section 6).
        const bool shared = std::ranges::any_of(reply.message.answers, [](const ResourceRecord& r) { return !r.cache_flush; });
        if (!shared) {
            deliver(reply);
            return;
        }
        reply.due = Clock::now() + random_delay(20, 120);
        if (pending_.size() < kPendingAnswerLimit) pending_.push_back(std::move(reply));
        arm_fast_timer();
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
        if (service_ && stage_ == Stage::announced) {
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
    // Probes and delayed answers, which need finer steps than the tick.
    net::steady_timer fast_timer_{context_};
    std::unique_ptr<MdnsSocket> socket_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    // Owned by the instance's thread from here on.
    std::vector<NetworkInterface> interfaces_;
    Clock::time_point next_rescan_ = Clock::now() + kRescanInterval;
    std::optional<ServiceInfo> registered_;  // as the caller registered it
    std::optional<ServiceInfo> service_;     // under the name this responder probes for or holds
    unsigned attempt_ = 1;
    // When the conflicts of the last ten seconds were heard.
    std::deque<Clock::time_point> conflicts_;
    // When each record last went to the group, by interface.
    std::map<std::string, Clock::time_point> last_multicast_;
    double legacy_tokens_ = kLegacyAnswersPerSecond;
    Clock::time_point legacy_refilled_ = Clock::now();
    Stage stage_ = Stage::idle;
    int probes_left_ = 0;
    Clock::time_point next_probe_;
    std::vector<PendingAnswer> pending_;
    std::mt19937 random_{std::random_device{}()};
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
