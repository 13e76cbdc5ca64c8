// link_records.hpp: how the device link shows linked devices, incoming pairing requests and
// devices found on the local network to the agent's clients. Unknown optional members are left
// out of a linked device and a found device, but written as null in a pairing request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/platform_names.hpp"
#include "protocol/record.hpp"

namespace quorvale::protocol {

// One paired device. Times are whole seconds since the Unix epoch. The positional form must reach
// `lastSeenAt`; the two control flags are written only when true.
struct LinkDeviceInfo {
    std::string fingerprint;
    std::string name;  // the user's custom name when set, else the announced one
    std::optional<std::string> platform;
    bool online = false;
    std::int64_t paired_at = 0;
    std::int64_t last_seen_at = 0;
    std::optional<std::string> default_save_dir;
    std::optional<PathStyle> path_style;
    std::optional<std::string> custom_name;
    std::optional<std::string> app_version;
    std::optional<std::string> cloud_device_id;
    bool revoked = false;         // the device ended the pairing from its side
    bool grants_control = false;  // this device lets the linked one control it
    bool controllable = false;    // this device may control the linked one

    bool operator==(const LinkDeviceInfo&) const = default;
    QUORVALE_JSON_CODEC(LinkDeviceInfo);

    static constexpr auto json_record() {
        using R = LinkDeviceInfo;
        return record("LinkDeviceInfo",
                      field("fingerprint", &R::fingerprint),
                      field("name", &R::name),
                      field("platform", &R::platform),
                      field("online", &R::online),
                      field("pairedAt", &R::paired_at),
                      field("lastSeenAt", &R::last_seen_at),
                      field("defaultSaveDir", &R::default_save_dir, or_default),
                      field("pathStyle", &R::path_style, or_default),
                      field("customName", &R::custom_name, or_default),
                      field("appVersion", &R::app_version, or_default),
                      field("cloudDeviceId", &R::cloud_device_id, or_default),
                      field("revoked", &R::revoked, or_default),
                      field("grantsControl", &R::grants_control, or_default | omit_default),
                      field("controllable", &R::controllable, or_default | omit_default));
    }
};

// Another device waiting for the local user to compare `sas` and accept. `ttl_ms` is the time left
// until `expires_at_unix_ms` when the list was published (0 once it has passed).
struct LinkPairingRequestDto {
    std::string session_id;
    std::string peer_name;
    std::string peer_fingerprint;
    std::optional<std::string> peer_platform;
    std::string sas;
    std::int64_t expires_at_unix_ms = 0;
    std::uint64_t ttl_ms = 0;
    bool requests_control = false;

    bool operator==(const LinkPairingRequestDto&) const = default;
    QUORVALE_JSON_CODEC(LinkPairingRequestDto);

    static constexpr auto json_record() {
        using R = LinkPairingRequestDto;
        return record("LinkPairingRequestDto",
                      field("sessionId", &R::session_id),
                      field("peerName", &R::peer_name),
                      field("peerFingerprint", &R::peer_fingerprint),
                      field("peerPlatform", &R::peer_platform, null_if_absent),
                      field("sas", &R::sas),
                      field("expiresAtUnixMs", &R::expires_at_unix_ms),
                      field("ttlMs", &R::ttl_ms, or_default),
                      field("requestsControl", &R::requests_control, or_default));
    }
};

inline constexpr std::string_view kDiscoverySourceMdns = "mdns";
inline constexpr std::string_view kDiscoverySourceManual = "manual";

// The link manager's entry for a device found by browsing the local network or by probing an
// address the user typed in.
struct DiscoveryCandidate {
    std::string name;  // announced; else the address text (browsing) or the probed host
    std::string host;
    std::optional<std::string> fingerprint;
    std::optional<std::string> platform;     // at most 32 characters
    std::optional<std::string> app_version;  // at most 64 characters
    std::uint16_t port = 0;
    bool manual = false;  // came from a probe of a typed-in address

    bool operator==(const DiscoveryCandidate&) const = default;
};

// A device found by browsing the local network ("mdns") or by probing a typed-in address
// ("manual"). The positional form has exactly seven elements.
struct LinkDiscoveredPeer {
    std::optional<std::string> fingerprint;
    std::string name;
    std::optional<std::string> platform;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> app_version;
    std::string source;  // any text is kept as read

    // The same values; unknown members stay unknown and are left out when written.
    static LinkDiscoveredPeer from_candidate(const DiscoveryCandidate& candidate);

    bool operator==(const LinkDiscoveredPeer&) const = default;
    QUORVALE_JSON_CODEC(LinkDiscoveredPeer);

    static constexpr auto json_record() {
        using R = LinkDiscoveredPeer;
        return record("LinkDiscoveredPeer",
                      field("fingerprint", &R::fingerprint),
                      field("name", &R::name),
                      field("platform", &R::platform),
                      field("host", &R::host),
                      field("port", &R::port),
                      field("appVersion", &R::app_version),
                      field("source", &R::source));
    }
};

// How a linked device can be reached. The stored tags begin with a capital letter, unlike the
// camelCase tags elsewhere: stored peer files already hold them.
enum class LinkRouteKind { direct, overlay, relay };

constexpr auto json_enum(LinkRouteKind) {
    return enumeration<LinkRouteKind>("LinkRouteKind", {"Direct", "Iroh", "Relay"});
}

// One stored route to a linked device. A peer's list is kept as the compact JSON text of an
// array of these, in the order the link manager tries them.
struct PeerCandidate {
    LinkRouteKind kind = LinkRouteKind::direct;
    std::string address;

    bool operator==(const PeerCandidate&) const = default;
    QUORVALE_JSON_CODEC(PeerCandidate);

    static constexpr auto json_record() {
        using R = PeerCandidate;
        return record("PeerCandidate", field("kind", &R::kind), field("address", &R::address));
    }

    // The stored list text: "[" the candidates "]", compact.
    static std::string list_to_json(const std::vector<PeerCandidate>& candidates);
    // The list a stored text holds. Any fault, in any element, gives an empty list and no error:
    // a damaged list must not make the peer unreadable, and a partial list would hide which routes
    // were lost.
    static std::vector<PeerCandidate> list_from_json(std::string_view text);
};

}  // namespace quorvale::protocol
