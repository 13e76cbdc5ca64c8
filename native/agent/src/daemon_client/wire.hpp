// wire.hpp: the call path on the daemon link: request texts, the reading of incoming frames,
// the pending-call table and the answers given when a link ends.
// Everything here runs on the connection task; nothing takes a lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "async/channel.hpp"
#include "async/oneshot.hpp"
#include "base/log.hpp"
#include "daemon_client/client.hpp"
#include "daemon_client/link_socket.hpp"
#include "protocol/rpc.hpp"
#include "protocol/snapshot.hpp"
#include "protocol/table_page.hpp"
#include "protocol/tape.hpp"
#include "protocol/tape_reuse.hpp"

namespace quorvale::agent::daemon_client {

namespace net = boost::asio;

inline constexpr log::Logger kLog("quorvale_agent::daemon_client");

// Frames received but not yet consumed, on one link.
inline constexpr std::size_t kBacklogLimit = 65536;
// The first request id of an established link; 1 to 5 belong to the handshake.
inline constexpr std::int64_t kFirstCallId = 10;

// LinkState: what one established link keeps between frames.
struct LinkState {
    std::string epoch;
    std::uint64_t cursor = 0;  // sequence of the last applied event
    std::deque<protocol::EventFrame> backlog;
    // A caller that stopped waiting keeps its entry until its answer comes or the link ends.
    std::map<std::int64_t, async::OneshotSender<DaemonReply>> pending;
    // The pending calls whose success result goes to the caller as its text (DaemonCall).
    std::set<std::int64_t> text_results;
    std::int64_t next_id = kFirstCallId;
    // Whether the agent is quitting and asked the engine to end: the engine's close is then what
    // was asked for, not a lost link worth a warning. Asked when a close arrives, whichever read
    // meets it (the event loop or a table reload).
    std::function<bool()> quitting;

    // The next request id; stays at the largest value once it gets there.
    std::int64_t take_id();
};

// The compact text of a request; "params" is left out when absent.
std::string request_text(protocol::RequestId id, std::string_view method, const std::optional<json::value>& params);

// One item read from the link, classified.
struct LinkLost {};
using Received = std::variant<protocol::RpcResponse, protocol::EventFrame, LinkLost>;

// Classifies one message while a link is served; writes the WARN of every lost link itself. The
// agent sends no ping, so a pong, like a ping or a binary frame, ends the link.
Received receive_loop(LinkMessage message, LinkState& state);

// The page that a success answer to request `id` carries, read straight from the frame's text;
// nothing for any other frame (an event, a failure, another call's answer, or a page that only the
// general reading takes), which the caller then reads the general way.
// With `made` given, the text's tokens are read from it (made ahead, or made now in its room); else,
// with `spare` given, they are made in it, and it keeps their room for the next page.
// With `rows` given as well, the page's rows are read onto the end of those lists instead of the
// page's own; a frame that gives no page leaves them as they were.
std::optional<protocol::TablePage> page_answer(const LinkMessage& message, std::int64_t id,
                                               std::vector<protocol::Token>* spare = nullptr,
                                               const protocol::PageRows* rows = nullptr,
                                               protocol::TextTokens* made = nullptr);

// Whether a text may be the answer to a page request: an event frame names its method first.
bool may_be_page_answer(std::string_view text);

// The next cursor that the text of a table page answer names, guessed without reading its rows: a
// page is read for milliseconds, and the next one can be asked for meanwhile. The engine writes the
// cursor as the page's last member; a text it cannot place at once (escapes, another layout, an
// event) gives nothing. Only a guess: whoever acts on it checks it against the page once read.
std::optional<std::string> guess_next_cursor(std::string_view text);

// Hands a response to the caller waiting under its numeric id; others are dropped without a log.
void deliver_response(std::map<std::int64_t, async::OneshotSender<DaemonReply>>& pending,
                      protocol::RpcResponse response);
// Answers every pending call "daemon unavailable" and empties the table.
void fail_pending_calls(std::map<std::int64_t, async::OneshotSender<DaemonReply>>& pending);
// Answers every call waiting in the request queue "daemon unavailable", without waiting.
void fail_queued_calls(async::Receiver<DaemonCall>& requests);

}  // namespace quorvale::agent::daemon_client
