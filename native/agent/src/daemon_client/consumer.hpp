// consumer.hpp: following the daemon's event stream on an established link.
// Frames pass on only when they continue the history without a gap; a wholesale table change
// is replaced by the complete tables, loaded page by page, before it goes on.
#pragma once

#include "async/channel.hpp"
#include "async/clock.hpp"
#include "daemon_client/link_event.hpp"
#include "daemon_client/link_socket.hpp"
#include "daemon_client/wire.hpp"

namespace quorvale::agent::daemon_client {

namespace net = boost::asio;

// Applies one frame: true to go on, false when the link must be dropped (the reason is logged,
// except for a link failure already logged by the reader, or a daemon event queue that is gone).
net::awaitable<bool> consume_events(protocol::EventFrame frame, LinkSocket& link, LinkState& state,
                                    async::Sender<DaemonLinkEvent>& events, async::Clock& clock);

}  // namespace quorvale::agent::daemon_client
