// responder.cpp: the announced service record, its DNS records and the answers to queries for them.
// Pure functions: the sockets and the thread live in the system responder.
#include "link/discovery/responder.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "link/text.hpp"

namespace quorvale::link::discovery {
namespace {

// Builds the DNS records that announce one service instance and works out the reply to a query
// about them. Service details are first checked and turned into names and TXT entries, then into
// groups of PTR, SRV with TXT, and address records. A query is matched against those groups,
// giving direct answers and helpful extras, and the reply is adapted to whether the asker is a
// full mDNS peer or a one-shot resolver. No state is kept between calls.
constexpr log::Logger kResponderLog("quorvale_link::discovery");
constexpr std::string_view kServicesName = "_services._dns-sd._udp.local.";
// A one-shot resolver caches what it is told; RFC 6762 caps those lifetimes at 10 seconds.
constexpr std::uint32_t kLegacyTtl = 10;

// UTF-8 continuation bytes have the form 10xxxxxx, so the top two bits alone identify them.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }


// The TTL and the cache-flush bit are left out, so a querier's copy that has aged still matches
// ours.
bool same_record(const ResourceRecord& a, const ResourceRecord& b) {
    return a.type == b.type && a.klass == b.klass && same_name(a.name, b.name) && a.data == b.data;
}

bool asks_for(const Question& question, std::uint16_t type) {
    return question.type == type || question.type == rr_type::any;
}

// Known-answer suppression: the querier already holds the record with at least half its life left.
bool known(const DnsMessage& query, const ResourceRecord& record) {
    return std::ranges::any_of(query.answers, [&](const ResourceRecord& held) {
        // For a record with a TTL of 120 a held copy with 60 seconds left is enough; one with 59
        // is answered again.
        return same_record(held, record) && held.ttl >= record.ttl / 2;
    });
}

void add_once(std::vector<ResourceRecord>& section, const ResourceRecord& record) {
    if (std::ranges::none_of(section, [&](const ResourceRecord& r) { return same_record(r, record); })) {
        section.push_back(record);
    }
}

}  // namespace

// Only the value is shortened to fit. A key that fills the limit by itself leaves room for no
// value, and an entry still too long is refused later by instance_records.
std::string txt_entry(std::string_view key, std::string_view value) {
    std::string entry(key);
    entry += '=';
    const std::size_t room = kMaxTxtEntryBytes > entry.size() ? kMaxTxtEntryBytes - entry.size() : 0;
    if (value.size() > room) {
        // Steps back to the start of a character so that none is split. With room for 5 bytes and
        // a three-byte character at bytes 3 to 5, cut moves from 5 to 3 and the whole character
        // goes.
        std::size_t cut = room;
        while (cut > 0 && is_continuation(value[cut])) --cut;
        value = value.substr(0, cut);
    }
    entry += value;
    return entry;
}

Result<ServiceInfo, LinkError> service_info(std::uint16_t port, std::string_view fingerprint, std::string_view name,
                                            const std::optional<std::string>& platform,
                                            const std::optional<std::string>& app_version) {
    ServiceInfo info;
    info.service_type = std::string(kServiceType);
    info.instance = short_name(fingerprint);
    info.host = info.instance + ".local.";
    info.port = port;
    // A missing platform or version still gets its key, with nothing after the equals sign.
    info.txt = {txt_entry("fp", fingerprint), txt_entry("name", name), txt_entry("plat", platform.value_or("")),
                txt_entry("ver", app_version.value_or(""))};
    // instance_records parses these same texts again; checking them here reports a bad name early,
    // with its text and the reason.
    for (const auto& text : {info.full_name(), info.host}) {
        if (auto checked = name_from_text(text); !checked) {
            return Err(link_error(LinkErrc::io, "invalid mDNS name \"" + text + "\": " + checked.error()));
        }
    }
    if (info.instance.empty()) return Err(link_error(LinkErrc::io, "empty mDNS instance name"));
    return info;
}

// The caller gets no result: a failed shutdown is only logged.
void stop(MdnsResponder& responder) {
    if (auto stopped = responder.shutdown(); !stopped) {
        kResponderLog.warn("mDNS shutdown failed", {{"error", stopped.error()}});
    }
}

// mDNS is on unless the variable holds one of four words in any letter case. "OFF" turns it off,
// while " off" with a space does not, as nothing is trimmed.
bool mdns_enabled_by(const Environment& environment) {
    const auto value = environment.get("QUORVALE_MDNS");
    if (!value) return true;
    std::string lower;
    for (const char c : *value) lower += text::ascii_lower(c);
    return lower != "0" && lower != "no" && lower != "off" && lower != "false";
}

// With goodbye set, the same records are built with a TTL of 0, which tells caches to forget them.
Result<InstanceRecords, DnsErrc> instance_records(const ServiceInfo& info, const std::vector<Ipv4Bytes>& ipv4,
                                                  const std::vector<Ipv6Bytes>& ipv6, bool goodbye) {
    auto type = name_from_text(info.service_type);
    auto full = name_from_text(info.full_name());
    auto host = name_from_text(info.host);
    // Any name that fails to parse gives bad_label, whichever rule it broke.
    if (!type || !full || !host) return Err(DnsErrc::bad_label);
    for (const auto& entry : info.txt) {
        if (entry.size() > kMaxTxtEntryBytes) return Err(DnsErrc::bad_txt);
    }
    const std::uint32_t host_ttl = goodbye ? 0 : kHostTtl;
    const std::uint32_t service_ttl = goodbye ? 0 : kServiceTtl;
    InstanceRecords records;
    // No cache-flush bit here: other instances on the network hold PTR records under the same
    // service type, and flushing would drop theirs.
    records.ptr.push_back({.name = *type, .type = rr_type::ptr, .ttl = service_ttl, .data = *full});
    // SRV must stay first in this group, as answer_query takes the host name from the front
    // record. It names the host, so it gets the host's TTL, unlike the TXT record.
    records.srv_txt.push_back({.name = *full, .type = rr_type::srv, .cache_flush = true, .ttl = host_ttl,
                               .data = SrvData{.priority = info.priority, .weight = info.weight, .port = info.port,
                                               .target = *host}});
    records.srv_txt.push_back({.name = *full, .type = rr_type::txt, .cache_flush = true, .ttl = service_ttl,
                               .data = TxtStrings{info.txt}});
    for (const auto& address : ipv4) {
        records.addresses.push_back(
            {.name = *host, .type = rr_type::a, .cache_flush = true, .ttl = host_ttl, .data = address});
    }
    for (const auto& address : ipv6) {
        records.addresses.push_back(
            {.name = *host, .type = rr_type::aaaa, .cache_flush = true, .ttl = host_ttl, .data = address});
    }
    return records;
}

// Gives nothing for a response, for incomplete records, or when no question leaves an answer to
// send. The front of srv_txt must hold SrvData, or std::get throws.
std::optional<QueryAnswer> answer_query(const DnsMessage& query, const InstanceRecords& records, bool from_mdns_port) {
    if (query.is_response() || query.questions.empty() || records.ptr.empty() || records.srv_txt.empty()) {
        return std::nullopt;
    }
    const DnsName& type = records.ptr.front().name;
    const DnsName& full = records.srv_txt.front().name;
    const DnsName& host = std::get<SrvData>(records.srv_txt.front().data).target;
    const DnsName services = name_from_text(kServicesName).value();

    QueryAnswer answer;
    DnsMessage& response = answer.response;
    response.flags = kFlagResponse | kFlagAuthoritative;
    bool all_unicast = true;
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> additionals;
    // Suppression applies to answers only. If the querier already holds each one, no reply goes
    // out, even when extras were gathered.
    auto offer = [&](const ResourceRecord& record) {
        if (!known(query, record)) add_once(answers, record);
    };
    for (const auto& question : query.questions) {
        // The ANY class has the same number as the ANY type, 255, so the type constant serves
        // here.
        if (question.klass != kClassIn && question.klass != rr_type::any) continue;
        // A single question that wants a multicast answer makes the whole reply multicast.
        all_unicast = all_unicast && question.unicast_response;
        if (same_name(question.name, services) && asks_for(question, rr_type::ptr)) {
            // Service type enumeration: the reply points to the service type, not to this
            // instance.
            offer({.name = services, .type = rr_type::ptr, .ttl = records.ptr.front().ttl, .data = type});
        } else if (same_name(question.name, type) && asks_for(question, rr_type::ptr)) {
            for (const auto& record : records.ptr) offer(record);
            // The extras spare the querier follow-up questions for the port, the TXT data and the
            // addresses.
            for (const auto& record : records.srv_txt) add_once(additionals, record);
            for (const auto& record : records.addresses) add_once(additionals, record);
        } else if (same_name(question.name, full)) {
            for (const auto& record : records.srv_txt) {
                if (asks_for(question, record.type)) offer(record);
            }
            if (asks_for(question, rr_type::srv)) {
                for (const auto& record : records.addresses) add_once(additionals, record);
            }
        } else if (same_name(question.name, host)) {
            for (const auto& record : records.addresses) {
                if (asks_for(question, record.type)) offer(record);
            }
        }
    }
    if (answers.empty()) return std::nullopt;
    // Done after all questions, because a later one may ask directly for an earlier extra. A PTR
    // question followed by one for the SRV record puts the SRV in both lists; only the answer is
    // kept.
    std::erase_if(additionals, [&](const ResourceRecord& extra) {
        return std::ranges::any_of(answers, [&](const ResourceRecord& r) { return same_record(r, extra); });
    });
    if (!from_mdns_port) {
        // A one-shot resolver gets its question back, its id, short lifetimes and no cache-flush bits.
        response.id = query.id;
        response.questions = query.questions;
        for (auto* section : {&answers, &additionals}) {
            for (auto& record : *section) {
                // Taking the minimum lowers 120 to 10 and leaves a goodbye's 0 as it is.
                record.ttl = std::min(record.ttl, kLegacyTtl);
                record.cache_flush = false;
            }
        }
    }
    response.answers = std::move(answers);
    response.additionals = std::move(additionals);
    // A querier on another port does not listen on the mDNS port, so its reply goes straight back
    // whatever its questions asked for.
    answer.unicast = all_unicast || !from_mdns_port;
    return answer;
}

}  // namespace quorvale::link::discovery
