/*
 * Checks the records a service announces about itself and the answers it gives to queries.
 * service_info turns the settings into a ServiceInfo, instance_records turns that into record
 * groups (ptr, srv_txt, addresses), and answer_query picks from those groups for a query. Most
 * tests compare message structures directly; the TXT tests also run encode_message, because the
 * length limit shows only there. No sockets are involved.
 */
#include "link/discovery/responder.hpp"

#include <gtest/gtest.h>

namespace quorvale::link::discovery {
namespace {

// The first twelve characters, abcdef012345, are the instance and host label in the names queried
// below.
const std::string kResponderFp = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

std::string responder_repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

DnsName responder_name(std::string_view text) { return name_from_text(text).value(); }

TEST(MdnsRecord, TxtEntriesInOrderWithEmptyUnknowns) {
    auto info = service_info(17801, kResponderFp, "Büro", std::nullopt, std::string("2.0.1"));
    ASSERT_TRUE(info.ok());
    // A platform that is not known keeps its key with an empty value instead of being left out.
    // The order of entries is part of the expectation.
    EXPECT_EQ(info->txt, (std::vector<std::string>{"fp=" + kResponderFp, "name=B\xc3\xbcro", "plat=", "ver=2.0.1"}));
    auto records = instance_records(*info, {Ipv4Bytes{192, 168, 1, 9}}, {});
    ASSERT_TRUE(records.ok());
    DnsMessage message{.flags = kFlagResponse};
    message.answers = records->srv_txt;
    auto bytes = encode_message(message);
    ASSERT_TRUE(bytes.ok());
    // The TXT data as sent: four length-prefixed strings.
    std::string txt_wire;
    // The length byte counts bytes, not characters: "name=Büro" is 9 characters but 10 bytes, as ü
    // takes two in UTF-8.
    for (const auto& entry : info->txt) txt_wire += static_cast<char>(entry.size()) + entry;
    const std::string packet(bytes->begin(), bytes->end());
    EXPECT_NE(packet.find(txt_wire), std::string::npos);
}

// Sixty-four characters of four bytes each are a valid name, but do not fit one TXT string with
// their key: the value is cut at a character boundary instead of making the record unsendable.
TEST(MdnsRecord, LongValuesAreCutAtACharacterBoundary) {
    const std::string emoji = "\xf0\x9f\x98\x80";
    const struct {
        const char* name;
        std::string key;
        std::string value;
        std::string entry;
    } rows[] = {
        {"name of 64 four-byte characters", "name", responder_repeat(emoji, 64), "name=" + responder_repeat(emoji, 62)},
        {"version of 64 four-byte characters", "ver", responder_repeat(emoji, 64), "ver=" + responder_repeat(emoji, 62)},
        {"two-byte characters across the edge", "name", "x" + responder_repeat("\xc3\xa9", 130),
         "name=x" + responder_repeat("\xc3\xa9", 124)},
        {"exactly 255 bytes kept whole", "name", responder_repeat("a", 250), "name=" + responder_repeat("a", 250)},
        {"one byte over is cut", "name", responder_repeat("a", 251), "name=" + responder_repeat("a", 250)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string entry = txt_entry(row.key, row.value);
        EXPECT_EQ(entry, row.entry);
        EXPECT_LE(entry.size(), kMaxTxtEntryBytes);
    }
    // The same long values through the full path: without the cut, encode_message would refuse the
    // TXT record.
    auto info = service_info(17800, kResponderFp, responder_repeat(emoji, 64), std::string("linux"),
                             responder_repeat(emoji, 64));
    ASSERT_TRUE(info.ok());
    auto records = instance_records(*info, {}, {});
    ASSERT_TRUE(records.ok());
    DnsMessage message{.flags = kFlagResponse};
    message.answers = records->srv_txt;
    EXPECT_TRUE(encode_message(message).ok());
}

TEST(MdnsRecord, SwitchFromTheEnvironment) {
    const struct {
        std::optional<std::string> value;
        bool enabled;
    } rows[] = {
        {std::nullopt, true}, {"0", false}, {"no", false}, {"OFF", false}, {"False", false},
        {"1", true},          {"on", true}, {"", true},    {" off", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.value_or("<unset>"));
        MapEnvironment environment;
        // Leaves the variable unset for nullopt, which keeps that case apart from the empty
        // string.
        if (row.value) environment.set("QUORVALE_MDNS", *row.value);
        EXPECT_EQ(mdns_enabled_by(environment), row.enabled);
    }
}

// A ready instance with one IPv4 and one IPv6 address, so replies that bring addresses carry both
// an A and an AAAA record.
struct QueryRig {
    QueryRig() {
        info = service_info(17800, kResponderFp, "Desk", std::string("linux"), std::string("1.0")).value();
        records = instance_records(info, {Ipv4Bytes{10, 0, 0, 7}}, {Ipv6Bytes{0xfe, 0x80, 15, 1}}).value();
    }
    ServiceInfo info;
    InstanceRecords records;
};

// A query with one question. ID and flags keep their defaults, so it counts as a query until a
// test sets kFlagResponse.
DnsMessage query_for(std::string_view name, std::uint16_t type, bool unicast = false) {
    DnsMessage query;
    query.questions.push_back({.name = responder_name(name), .type = type, .unicast_response = unicast});
    return query;
}

// Keeps the order of the records, so the comparisons below check order as well as content.
std::vector<std::uint16_t> types_of(const std::vector<ResourceRecord>& records) {
    std::vector<std::uint16_t> types;
    for (const auto& record : records) types.push_back(record.type);
    return types;
}

TEST(MdnsAnswers, AnswersOnlyItsOwnQuestions) {
    QueryRig rig;
    const std::string full = "abcdef012345._quorvale._tcp.local.";
    const struct {
        const char* name;
        DnsMessage query;
        std::vector<std::uint16_t> answers;
        std::vector<std::uint16_t> additionals;
        bool unicast;
    } rows[] = {
        {"browse (QM)", query_for("_quorvale._tcp.local.", rr_type::ptr), {rr_type::ptr},
         {rr_type::srv, rr_type::txt, rr_type::a, rr_type::aaaa}, false},
        {"browse (QU), other letter case", query_for("_QUORVALE._tcp.LOCAL.", rr_type::ptr, true), {rr_type::ptr},
         {rr_type::srv, rr_type::txt, rr_type::a, rr_type::aaaa}, true},
        {"SRV", query_for(full, rr_type::srv), {rr_type::srv}, {rr_type::a, rr_type::aaaa}, false},
        {"TXT", query_for(full, rr_type::txt), {rr_type::txt}, {}, false},
        {"ANY of the instance", query_for(full, rr_type::any), {rr_type::srv, rr_type::txt}, {rr_type::a, rr_type::aaaa},
         false},
        {"A of the host", query_for("abcdef012345.local.", rr_type::a), {rr_type::a}, {}, false},
        {"AAAA of the host", query_for("abcdef012345.local.", rr_type::aaaa), {rr_type::aaaa}, {}, false},
        {"service enumeration", query_for("_services._dns-sd._udp.local.", rr_type::ptr), {rr_type::ptr}, {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto answer = answer_query(row.query, rig.records, true);
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->response.is_response());
        EXPECT_EQ(types_of(answer->response.answers), row.answers);
        EXPECT_EQ(types_of(answer->response.additionals), row.additionals);
        EXPECT_EQ(answer->unicast, row.unicast);
        EXPECT_TRUE(answer->response.questions.empty());
    }
    // No matching question gives no answer at all, rather than an empty response to send.
    EXPECT_FALSE(answer_query(query_for("_other._tcp.local.", rr_type::ptr), rig.records, true));
    // The instance name exists but has no address; A and AAAA belong to the host name.
    EXPECT_FALSE(answer_query(query_for(full, rr_type::a), rig.records, true));
    DnsMessage response = query_for("_quorvale._tcp.local.", rr_type::ptr);
    // The same question is answered in the first row, so the response flag alone makes the
    // difference. Without this rule responders could answer each other's answers.
    response.flags = kFlagResponse;
    EXPECT_FALSE(answer_query(response, rig.records, true));
}

TEST(MdnsAnswers, KnownAnswersWithHalfTheirLifeAreNotRepeated) {
    QueryRig rig;
    // The PTR's full lifetime is 4500, so half is 2250. An asker that still holds exactly half
    // gets no repeat, while 2000 is below half and brings the record again.
    for (const auto& [ttl, repeated] : {std::pair{4500u, false}, std::pair{2250u, false}, std::pair{2000u, true}}) {
        SCOPED_TRACE(ttl);
        DnsMessage query = query_for("_quorvale._tcp.local.", rr_type::ptr);
        // A copy of the real record, so it differs from what would be sent in its lifetime alone.
        ResourceRecord held = rig.records.ptr.front();
        held.ttl = ttl;
        query.answers.push_back(held);
        auto answer = answer_query(query, rig.records, true);
        EXPECT_EQ(answer.has_value(), repeated);
    }
}

TEST(MdnsAnswers, OneShotResolverGetsItsIdQuestionAndShortLifetimes) {
    QueryRig rig;
    DnsMessage query = query_for("abcdef012345._quorvale._tcp.local.", rr_type::srv);
    query.id = 0x4242;
    // The false marks an ordinary resolver. It matches a reply by ID and question, so both are
    // echoed, and the reply is unicast although the question did not ask for that.
    auto answer = answer_query(query, rig.records, false);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->unicast);
    EXPECT_EQ(answer->response.id, 0x4242);
    EXPECT_EQ(answer->response.questions, query.questions);
    for (const auto& record : answer->response.answers) {
        // Such a resolver does not see later goodbyes, so it must not cache for long, and the
        // cache-flush bit would only look like a strange class to it.
        EXPECT_LE(record.ttl, 10u);
        EXPECT_FALSE(record.cache_flush);
    }
}

TEST(MdnsAnswers, GoodbyesCarryLifetimeZero) {
    QueryRig rig;
    // The last argument asks for goodbye records: the same data with a lifetime of 0, which tells
    // listeners to drop what they hold.
    auto goodbye = instance_records(rig.info, {Ipv4Bytes{10, 0, 0, 7}}, {}, true);
    ASSERT_TRUE(goodbye.ok());
    for (const auto* section : {&goodbye->ptr, &goodbye->srv_txt, &goodbye->addresses}) {
        for (const auto& record : *section) EXPECT_EQ(record.ttl, 0u);
    }
    // The normal records for contrast. PTR and TXT live 4500 seconds, while SRV and address
    // records, which depend on the host, live 120. In srv_txt the SRV comes first.
    EXPECT_EQ(rig.records.ptr.front().ttl, 4500u);
    EXPECT_EQ(rig.records.srv_txt[0].ttl, 120u);
    EXPECT_EQ(rig.records.srv_txt[1].ttl, 4500u);
    EXPECT_EQ(rig.records.addresses[0].ttl, 120u);
}

}  // namespace
}  // namespace quorvale::link::discovery
