// events.cpp: the names of the link events, for logs.
#include "link/manager/events.hpp"

namespace quorvale::link {

std::string_view event_name(const LinkEvent& event) {
    static constexpr std::string_view kNames[] = {"PeerDiscovered",  "PeerLost",          "Paired",
                                                  "Unpaired",        "Revoked",           "IncomingPairing",
                                                  "AdvertisingFailed", "PairingClosed"};
    static_assert(std::size(kNames) == std::variant_size_v<LinkEvent>);
    return kNames[event.index()];
}

}  // namespace quorvale::link
