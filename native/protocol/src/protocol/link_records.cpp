// link_records.cpp: the linked device, pairing request and found device records.
// All routines come from the member tables.
#include "protocol/link_records.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

// Generates the JSON routines of the four link records, turns a discovery candidate into the peer
// record shown to clients, and converts route lists to and from their stored text.
QUORVALE_JSON_CODEC_IMPL(LinkDeviceInfo)
QUORVALE_JSON_CODEC_IMPL(LinkPairingRequestDto)
QUORVALE_JSON_CODEC_IMPL(LinkDiscoveredPeer)
QUORVALE_JSON_CODEC_IMPL(PeerCandidate)

LinkDiscoveredPeer LinkDiscoveredPeer::from_candidate(const DiscoveryCandidate& candidate) {
    // The `manual` flag becomes a source tag here; every other member is copied as it is.
    return LinkDiscoveredPeer{
        .fingerprint = candidate.fingerprint,
        .name = candidate.name,
        .platform = candidate.platform,
        .host = candidate.host,
        .port = candidate.port,
        .app_version = candidate.app_version,
        .source = std::string(candidate.manual ? kDiscoverySourceManual : kDiscoverySourceMdns),
    };
}

std::string PeerCandidate::list_to_json(const std::vector<PeerCandidate>& candidates) {
    // An empty list gives "[]", which list_from_json() reads back as empty.
    std::string out = "[";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i > 0) out += ',';
        candidates[i].write_json(out);
    }
    out += ']';
    return out;
}

std::vector<PeerCandidate> PeerCandidate::list_from_json(std::string_view text) {
    auto read = protocol::from_json<std::vector<PeerCandidate>>(text);
    // The error is dropped, so callers cannot tell a damaged text from a stored "[]".
    if (!read) return {};
    return std::move(read).value();
}

}  // namespace quorvale::protocol
