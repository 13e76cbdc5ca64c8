// auth.hpp: the request authentication of the protected server-mode routes: the access key as a
// Bearer header or the `token` query parameter, else a linked device's control credential, with
// the per-address limit on refused attempts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "listener/rpc_admission.hpp"
#include "listener/transport_types.hpp"
#include "server_mode/route_state.hpp"

namespace quorvale::agent::server_mode {

namespace net = boost::asio;

// "%XX" escapes (either case) decoded, any other "%" kept; nothing when the result is not UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view text);

// The query of a protected route read as form pairs into its one member `token`; others ignored.
struct TokenQuery {
    std::optional<std::string> token;
};

// A repeated `token` (or one that decodes to no text) is the 400 of the query reader, whose
// plain-text body begins "Failed to deserialize query string".
Result<TokenQuery, listener::HttpResponse> read_token_query(std::string_view target);

// Accepted, or the refusal status (401 or 429; 403 for a linked device's control credential on a
// route that does not admit linked devices).
net::awaitable<Result<void, unsigned>> authenticate(ServerRouteState& state, const listener::IpAddress& peer,
                                                    const TokenQuery& query, const listener::HeaderList& headers,
                                                    bool admits_linked_device = true);

// The linked device whose control credential `token` is; nothing without a token or a link service.
net::awaitable<std::optional<listener::LinkedDeviceMatch>> verify_link_credential(const ServerRouteState& state,
                                                                                  std::optional<std::string> token);

}  // namespace quorvale::agent::server_mode
