// responder.hpp: what the link asks of an mDNS responder (create, register, browse, shut down),
// the service record it announces, and the answers a responder gives to a query for it.
// One responder instance advertises and another browses; each runs its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "base/environment.hpp"
#include "base/result.hpp"
#include "link/discovery/dns_message.hpp"
#include "link/errors.hpp"

namespace quorvale::link::discovery {

inline constexpr std::string_view kServiceType = "_quorvale._tcp.local.";
inline constexpr std::uint32_t kHostTtl = 120;      // SRV, A, AAAA
inline constexpr std::uint32_t kServiceTtl = 4500;  // PTR, TXT
// RFC 6763: each TXT entry, key and "=" included, is one length-prefixed string.
inline constexpr std::size_t kMaxTxtEntryBytes = 255;

// The record of one service instance, as registered on a responder.
struct ServiceInfo {
    std::string service_type;  // "_quorvale._tcp.local."
    std::string instance;      // the first label of the full name
    std::string host;          // "<instance>.local."
    std::uint16_t port = 0;
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::vector<std::string> txt;  // "key=value", in order
    // No addresses are listed: the responder fills in those of the host's interfaces.

    std::string full_name() const { return instance + "." + service_type; }
    bool operator==(const ServiceInfo&) const = default;
};

// "key=value" cut at a UTF-8 character boundary so that it fits in one TXT string: receivers
// clean names to 64 characters anyway, and a cut entry still announces the device, where an
// entry that does not fit would keep it from being announced at all.
std::string txt_entry(std::string_view key, std::string_view value);

// The link's record: instance and host from the fingerprint's first 12 characters, TXT entries
// fp, name, plat, ver in this order (plat and ver empty when unknown). Fails with
// "link io error: ..." for a fingerprint whose short name cannot be a DNS label.
[[nodiscard]] Result<ServiceInfo, LinkError> service_info(std::uint16_t port, std::string_view fingerprint,
                                                          std::string_view name,
                                                          const std::optional<std::string>& platform,
                                                          const std::optional<std::string>& app_version);

// What a browse reports about one instance.
struct ServiceResolved {
    std::string full_name;  // "<instance>._quorvale._tcp.local."
    std::string host;       // the SRV target
    std::uint16_t port = 0;
    std::vector<Ipv4Bytes> ipv4;
    std::vector<Ipv6Bytes> ipv6;
    std::vector<std::string> txt;  // the raw TXT strings
    bool operator==(const ServiceResolved&) const = default;
};
struct ServiceRemoved {
    std::string service_type;
    std::string full_name;
    bool operator==(const ServiceRemoved&) const = default;
};
using BrowseEvent = std::variant<ServiceResolved, ServiceRemoved>;
// Ends (every sender gone) when the responder shuts down.
using BrowseStream = async::Receiver<BrowseEvent>;

class MdnsResponder {
public:
    virtual ~MdnsResponder() = default;
    // Registering again under the same instance name replaces the record registered before.
    [[nodiscard]] virtual Result<void, LinkError> register_service(const ServiceInfo& info) = 0;
    [[nodiscard]] virtual Result<BrowseStream, LinkError> browse(std::string_view service_type) = 0;
    // Asks the responder to withdraw its records (goodbyes) and end; does not wait for it.
    [[nodiscard]] virtual Result<void, LinkError> shutdown() = 0;
};

class MdnsPlatform {
public:
    virtual ~MdnsPlatform() = default;
    [[nodiscard]] virtual Result<std::unique_ptr<MdnsResponder>, LinkError> create_responder() = 0;
};

// Asks a responder to shut down; a request that cannot be delivered is logged (WARN "mDNS
// shutdown failed", target quorvale_link::discovery). Never waits.
void stop(MdnsResponder& responder);

// QUORVALE_MDNS set to "0", "no", "off" or "false" in any letter case switches mDNS off.
bool mdns_enabled_by(const Environment& environment);

// The records of a registered instance: PTR (type to instance), SRV, TXT and one A or AAAA per
// address given, with the lifetimes above (or 0 for goodbyes).
struct InstanceRecords {
    std::vector<ResourceRecord> ptr;
    std::vector<ResourceRecord> srv_txt;
    std::vector<ResourceRecord> addresses;
};
[[nodiscard]] Result<InstanceRecords, DnsErrc> instance_records(const ServiceInfo& info, const std::vector<Ipv4Bytes>& ipv4,
                                                                const std::vector<Ipv6Bytes>& ipv6, bool goodbye = false);

// The response to `query` from a responder holding `records`: nothing when no question is ours.
// Known answers in the query with at least half their lifetime left are not repeated.
// `unicast` tells whether every question asked for a unicast reply (QU) or the query came from a
// port other than 5353 (a one-shot resolver), which is answered directly.
struct QueryAnswer {
    DnsMessage response;
    bool unicast = false;
};
std::optional<QueryAnswer> answer_query(const DnsMessage& query, const InstanceRecords& records, bool from_mdns_port);

}  // namespace quorvale::link::discovery
