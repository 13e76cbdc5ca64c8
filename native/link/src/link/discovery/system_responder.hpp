// system_responder.hpp: the mDNS responder of this program: each instance owns a thread, an
// io_context and one shared socket on 224.0.0.251:5353, answers queries for its registered
// record, announces it, says goodbye when shut down, and browses with a BrowseCache.
#pragma once

#include <memory>

#include "link/discovery/responder.hpp"

namespace quorvale::link::discovery {

// The platform that creates real responders. Every instance follows the host's interfaces by a
// rescan every few seconds.
std::unique_ptr<MdnsPlatform> system_mdns_platform();

}  // namespace quorvale::link::discovery
