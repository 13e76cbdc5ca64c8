/*
 * Pins the JSON form of the link records: which members are left out, written as null or
 * defaulted, and which texts are refused with which message. Most rows are read along two paths,
 * from a parsed JSON value and from another parsed form; both states one outcome for the two, and
 * a row with two messages states them apart. An empty message means that reading succeeds. The
 * stored candidate list follows a rule of its own: any bad element gives an empty list instead of
 * an error.
 */
#include "protocol/link_records.hpp"

#include <gtest/gtest.h>

#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::both;
using record_test::expect_list_reads;
using record_test::expect_reads;
using record_test::expect_round_trip;

// Unset optional members are not written at all. Of the flags, revoked is written even when false,
// while a false grantsControl is left out and an absent one reads as false.
TEST(LinkDeviceInfo, OptionalMembersAndFalseControlFlagsAreLeftOut) {
    const LinkDeviceInfo fresh = expect_round_trip<LinkDeviceInfo>(
        R"({"fingerprint":"f","name":"n","online":true,"pairedAt":-5,"lastSeenAt":-5,"revoked":false})");
    EXPECT_FALSE(fresh.grants_control);
    const LinkDeviceInfo granted = expect_round_trip<LinkDeviceInfo>(
        R"({"fingerprint":"f","name":"n","platform":"macos","online":false,"pairedAt":1,"lastSeenAt":2,)"
        R"("defaultSaveDir":"/d","pathStyle":"posix","customName":"c","appVersion":"1","cloudDeviceId":"cd",)"
        R"("revoked":true,"grantsControl":true})");
    // The two control flags are independent: granting control does not make the device
    // controllable.
    EXPECT_FALSE(granted.controllable);
    // "macos" is a platform name and not a path style. An unrecognised style does not fail the
    // record but is read as unknown.
    auto macos = LinkDeviceInfo::from_json(
        R"({"fingerprint":"f","name":"n","online":true,"pairedAt":1,"lastSeenAt":1,"pathStyle":"macos"})");
    ASSERT_TRUE(macos.ok());
    EXPECT_EQ(macos->path_style, PathStyle::unknown);
    // The unknown style is written under its own name, so the text that was received is not kept.
    EXPECT_NE(record_test::written(*macos).find(R"("pathStyle":"unknown")"), std::string::npos);
}

TEST(LinkDeviceInfo, ReadingRules) {
    // When several members are missing, the message names the first in declaration order: name
    // comes before online. A member with a default may be absent but not null, as the revoked row
    // shows. In the array form the sixth position is lastSeenAt, the last required one, so
    // ["f","n",null,true,1,1] is accepted and the same array without its last element fails with
    // length 5. One bad element fails the whole list, even behind two good ones.
    expect_list_reads<LinkDeviceInfo>({
        both("without online", R"([{"fingerprint":"f","name":"n","pairedAt":1,"lastSeenAt":1}])",
             "missing field `online`"),
        both("without name and online", R"([{"fingerprint":"f","pairedAt":1,"lastSeenAt":1}])", "missing field `name`"),
        both("revoked null", R"([{"fingerprint":"f","name":"n","online":true,"pairedAt":1,"lastSeenAt":1,"revoked":null}])",
             "invalid type: null, expected a boolean"),
        both("pathStyle of a single-member object", R"([{"fingerprint":"f","name":"n","online":true,"pairedAt":1,)"
                                                    R"("lastSeenAt":1,"pathStyle":{"posix":null}}])", ""),
        both("pathStyle as a number", R"([{"fingerprint":"f","name":"n","online":true,"pairedAt":1,)"
                                      R"("lastSeenAt":1,"pathStyle":3}])",
             "invalid type: integer `3`, expected string or map"),
        {"two names", R"([{"fingerprint":"f","name":"n","name":"m","online":true,"pairedAt":1,"lastSeenAt":1}])", "",
         "duplicate field `name`"},
        both("unknown member", R"([{"fingerprint":"f","name":"n","online":true,"pairedAt":1,"lastSeenAt":1,"grants":[1]}])",
             ""),
        both("array reaching lastSeenAt", R"([["f","n",null,true,1,1]])", ""),
        both("array ending before lastSeenAt", R"([["f","n",null,true,1]])",
             "invalid length 5, expected struct LinkDeviceInfo with 14 elements"),
        both("third element bad", R"([{"fingerprint":"f","name":"n","online":true,"pairedAt":1,"lastSeenAt":1},)"
                                  R"({"fingerprint":"g","name":"n","online":true,"pairedAt":1,"lastSeenAt":1},)"
                                  R"({"name":"n","online":true,"pairedAt":1,"lastSeenAt":1}])",
             "missing field `fingerprint`"),
    });
}

// Unlike LinkDeviceInfo, this record writes an unset platform as null and a false requestsControl
// as false. Expiry is signed, so -1 is valid there, while ttlMs is unsigned and reaches
// 18446744073709551615.
TEST(LinkPairingRequestDto, WritesEveryMemberAndReadsDefaults) {
    expect_round_trip<LinkPairingRequestDto>(
        R"({"sessionId":"s","peerName":"p","peerFingerprint":"f","peerPlatform":null,"sas":"1","expiresAtUnixMs":-1,)"
        R"("ttlMs":18446744073709551615,"requestsControl":false})");
    // The three members with defaults, peerPlatform, ttlMs and requestsControl, are left out here.
    auto minimal = LinkPairingRequestDto::from_json(
        R"({"sessionId":"s","peerName":"p","peerFingerprint":"f","sas":"1","expiresAtUnixMs":3})");
    ASSERT_TRUE(minimal.ok());
    EXPECT_EQ(minimal->ttl_ms, 0u);
    EXPECT_FALSE(minimal->requests_control);
    // Expiry stands sixth in the array form and is the last required member, so six elements are
    // enough and five are not. A negative ttl is reported as a wrong value and not as a wrong
    // type, since it is still an integer.
    expect_reads<LinkPairingRequestDto>({
        both("without sas", R"({"sessionId":"s","peerName":"p","peerFingerprint":"f","expiresAtUnixMs":3})",
             "missing field `sas`"),
        both("negative ttl", R"({"sessionId":"s","peerName":"p","peerFingerprint":"f","sas":"1","expiresAtUnixMs":3,)"
                             R"("ttlMs":-1})",
             "invalid value: integer `-1`, expected u64"),
        both("requestsControl null", R"({"sessionId":"s","peerName":"p","peerFingerprint":"f","sas":"1",)"
                                     R"("expiresAtUnixMs":3,"requestsControl":null})",
             "invalid type: null, expected a boolean"),
        both("array of six", R"(["s","p","f",null,"1",3])", ""),
        both("array of five", R"(["s","p","f",null,"1"])",
             "invalid length 5, expected struct LinkPairingRequestDto with 8 elements"),
    });
}

TEST(LinkDiscoveredPeer, UnknownMembersAreLeftOutAndPortIsSixteenBits) {
    // The unset members are fingerprint, platform and appVersion; none of them may show up in the
    // text, not even as null.
    LinkDiscoveredPeer peer{std::nullopt, "n", std::nullopt, "10.0.0.2", 17800, std::nullopt,
                            std::string(kDiscoverySourceMdns)};
    EXPECT_EQ(record_test::written(peer), R"({"name":"n","host":"10.0.0.2","port":17800,"source":"mdns"})");
    // The direct writer and the one that goes through a JSON value have to agree on the text.
    EXPECT_EQ(record_test::written_via_value(peer), record_test::written(peer));
    // The port is bounded by 16 bits: 65535 passes, 65536 and -1 are wrong values, and 80.5 is a
    // wrong type. source is required and stands last, so the array form needs all seven elements,
    // with null for the unset ones. A null in place of the list is refused and not taken as an
    // empty list.
    expect_list_reads<LinkDiscoveredPeer>({
        both("fingerprint null", R"([{"fingerprint":null,"name":"n","host":"h","port":1,"source":"x"}])", ""),
        both("port 65535", R"([{"name":"n","host":"h","port":65535,"source":"mdns"}])", ""),
        both("port 65536", R"([{"name":"n","host":"h","port":65536,"source":"mdns"}])",
             "invalid value: integer `65536`, expected u16"),
        both("port -1", R"([{"name":"n","host":"h","port":-1,"source":"mdns"}])",
             "invalid value: integer `-1`, expected u16"),
        both("port 80.5", R"([{"name":"n","host":"h","port":80.5,"source":"mdns"}])",
             "invalid type: floating point `80.5`, expected u16"),
        both("without source", R"([{"name":"n","host":"h","port":1}])", "missing field `source`"),
        both("array of seven", R"([[null,"n",null,"h",1,null,"manual"]])", ""),
        both("array of six", R"([[null,"n",null,"h",1,null]])",
             "invalid length 6, expected struct LinkDiscoveredPeer with 7 elements"),
        both("null list", "null", "invalid type: null, expected a sequence"),
    });
}

TEST(LinkDiscoveredPeer, FromCandidate) {
    // Without the manual flag the source becomes "mdns". The details this candidate lacks are left
    // out of the record instead of being written as empty strings.
    const DiscoveryCandidate browsed{.name = "n", .host = "10.0.0.2", .port = 17800};
    EXPECT_EQ(record_test::written(LinkDiscoveredPeer::from_candidate(browsed)),
              R"({"name":"n","host":"10.0.0.2","port":17800,"source":"mdns"})");
    // The manual flag turns the source into "manual", and the details that are known now appear in
    // the text, in the record's member order and not in that of the candidate.
    const DiscoveryCandidate probed{.name = "Desk",
                                    .host = "box",
                                    .fingerprint = std::string(64, 'a'),
                                    .platform = "macos",
                                    .app_version = "0.6.3",
                                    .port = 65535,
                                    .manual = true};
    EXPECT_EQ(record_test::written(LinkDiscoveredPeer::from_candidate(probed)),
              R"({"fingerprint":")" + std::string(64, 'a') +
                  R"(","name":"Desk","platform":"macos","host":"box","port":65535,"appVersion":"0.6.3","source":"manual"})");
}

TEST(PeerCandidate, StoredListIsAllOrNothing) {
    // The stored kind is not always the enumerator's name: overlay has a different one. Lists that
    // are already stored depend on these spellings, so renaming an enumerator must not change
    // them. The quotes in the last address check that escaping survives the way back.
    const std::vector<PeerCandidate> list = {{LinkRouteKind::direct, "10.0.0.2:17800"},
                                             {LinkRouteKind::overlay, "node-1"},
                                             {LinkRouteKind::relay, "https://relay.example/\"x\""}};
    const std::string text = PeerCandidate::list_to_json(list);
    EXPECT_EQ(text, R"([{"kind":"Direct","address":"10.0.0.2:17800"},{"kind":"Iroh","address":"node-1"},)"
                    R"({"kind":"Relay","address":"https://relay.example/\"x\""}])");
    EXPECT_EQ(PeerCandidate::list_from_json(text), list);
    EXPECT_EQ(PeerCandidate::list_to_json({}), "[]");

    // Only the size is compared, because a refused text and a valid empty list both give an empty
    // result. The row with an unknown kind expects 0 and not 1: the valid first element is dropped
    // together with the bad one. Kinds are compared with case, so "direct" is refused, while white
    // space around the array is allowed.
    const struct {
        const char* name;
        const char* text;
        std::size_t size;
    } rows[] = {
        {"white space around", " \n[{\"kind\":\"Direct\",\"address\":\"a\"}]\t", 1},
        {"array element and unit-map kind", R"([["Relay","r"],{"kind":{"Direct":null},"address":"a","x":1}])", 2},
        {"one unknown kind among valid ones", R"([{"kind":"Direct","address":"a"},{"kind":"Mesh","address":"b"}])", 0},
        {"kind in lower case", R"([{"kind":"direct","address":"a"}])", 0},
        {"address missing", R"([{"kind":"Direct"}])", 0},
        {"kind twice", R"([{"kind":"Direct","kind":"Relay","address":"a"}])", 0},
        {"address not a text", R"([{"kind":"Direct","address":1}])", 0},
        {"three-element array", R"([["Direct","a","b"]])", 0},
        {"text after the array", R"([] [])", 0},
        {"empty array", "[]", 0},
        {"empty text", "", 0},
        {"an object", R"({"kind":"Direct","address":"a"})", 0},
        {"a string", R"("[]")", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PeerCandidate::list_from_json(row.text).size(), row.size);
    }
}

}  // namespace
}  // namespace quorvale::protocol
