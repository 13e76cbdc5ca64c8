// handshake.hpp: opening a daemon link: token, socket, mutual challenge-response, hello, snapshot
// and the first table load. The daemon proves the token first; a peer that cannot is told nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "async/clock.hpp"
#include "async/rw_cell.hpp"
#include "base/result.hpp"
#include "daemon_client/link_socket.hpp"
#include "daemon_client/paths.hpp"
#include "protocol/rpc_error.hpp"
#include "protocol/snapshot.hpp"

namespace quorvale::agent::daemon_client {

namespace net = boost::asio;

namespace json = boost::json;

inline constexpr auto kHandshakeDeadline = std::chrono::seconds(30);
inline constexpr auto kPageDeadline = std::chrono::seconds(30);
inline constexpr auto kShutdownRequestDeadline = std::chrono::seconds(10);
inline constexpr std::size_t kHandshakeBacklogLimit = 65536;

// DaemonConnectError: why one link attempt failed.
struct DaemonConnectError {
    enum class Kind { Rejected, NotRunning, TokenUnavailable, Failed, ProtocolIncompatible, LegacyPeer };

    Kind kind = Kind::Failed;
    protocol::RpcErrorData data;  // Rejected
    std::string text;             // Failed

    static DaemonConnectError rejected(protocol::RpcErrorData data) { return {Kind::Rejected, std::move(data), {}}; }
    static DaemonConnectError rejected(protocol::RpcErrorCode code) {
        return rejected(protocol::RpcErrorData{.code = code, .retryable = false});
    }
    static DaemonConnectError failed(std::string text) { return {Kind::Failed, {}, std::move(text)}; }
    static DaemonConnectError of(Kind kind) { return {kind, {}, {}}; }

    // "daemon unreachable", "daemon not ready", "legacy daemon", the code's name for a refusal,
    // or the failure's own text.
    std::string probe_text() const;
};

// Early events: the event frames that arrive while a handshake request waits for its answer.
using EventBuffer = std::deque<protocol::EventFrame>;

// The token text: a token value as it is, else the file's text trimmed of white space.
net::awaitable<Result<std::string, DaemonConnectError>> load_token(TokenSource source);

// Opens and upgrades the WebSocket; refused or not found is NotRunning, HTTP 401 LegacyPeer.
net::awaitable<Result<std::unique_ptr<LinkSocket>, DaemonConnectError>> open_socket(LinkConnector& connector,
                                                                                    std::string url);

// Sends one request and reads until its answer, keeping the event frames that arrive meanwhile.
net::awaitable<Result<json::value, DaemonConnectError>> pump_handshake_events(LinkSocket& socket,
                                                                              std::string_view method,
                                                                              std::optional<json::value> params,
                                                                              std::int64_t id, EventBuffer& events);

// The mutual challenge-response (ids 1 and 2); gives the HTTP credential.
net::awaitable<Result<std::string, DaemonConnectError>> authenticate(LinkSocket& socket, std::string token,
                                                                     EventBuffer& events);

// DaemonLink: an authenticated link with its snapshot, the tables completed by pages.
struct DaemonLink {
    std::unique_ptr<LinkSocket> socket;
    EventBuffer early_events;
    protocol::Snapshot snapshot;
};

// One connection attempt. The HTTP access slot holds the link's access after a success and is
// empty after a failure.
net::awaitable<Result<DaemonLink, DaemonConnectError>> handshake(
    LinkConnector& connector, async::Clock& clock, std::string url, TokenSource token,
    async::RwCell<std::optional<DaemonHttpAccess>>& http_access);

}  // namespace quorvale::agent::daemon_client
