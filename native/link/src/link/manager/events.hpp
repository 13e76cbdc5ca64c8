// events.hpp: everything the agent learns from the link engine travels as one of these events
// over one bounded channel; the engine never calls into the agent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/channel.hpp"
#include "link/manager/store.hpp"
#include "protocol/link_records.hpp"

namespace quorvale::link {

inline constexpr std::size_t kLinkEventCapacity = 64;

struct PeerDiscovered {
    protocol::DiscoveryCandidate candidate;
};
struct PeerLost {};
struct Paired {
    LinkedPeer peer;
};
struct Unpaired {
    std::string fingerprint;
};
struct Revoked {
    std::string fingerprint;
};
struct IncomingPairing {
    std::string session_id;
    std::string sas;
    std::string peer_name;
    std::string peer_fingerprint;
    std::optional<std::string> peer_platform;
    bool requests_control = false;
};
struct AdvertisingFailed {
    std::string message;
};
struct PairingClosed {
    std::string session_id;
};

// The alternative's index is the event's tag, which the agent's event loop dispatches on.
using LinkEvent =
    std::variant<PeerDiscovered, PeerLost, Paired, Unpaired, Revoked, IncomingPairing, AdvertisingFailed, PairingClosed>;

std::string_view event_name(const LinkEvent& event);

using LinkEventSender = async::Sender<LinkEvent>;
using LinkEventReceiver = async::Receiver<LinkEvent>;

}  // namespace quorvale::link
