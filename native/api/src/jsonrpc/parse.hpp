// parse.hpp: the JSON-RPC 2.0 machinery of /jsonrpc: one request or batch in, the one JSON value to
// send out; the aria2 token rule, system.multicall and the two reply builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace quorvale::api {
class LocalApiHost;
}

namespace quorvale::api::jsonrpc {

// The most calls one request may run, counting each element of a batch and each entry of a
// multicall; a request with more is answered -32600 "invalid request" before any runs.
inline constexpr std::size_t kMaxCallsPerRequest = 10'000;
// The longest reply text of a batch or a multicall: past it the calls still to come do not run and
// the request is answered -32600 "invalid request".
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;

// `header_authorised`: the transport already proved the token, so calls need no token parameter.
// Never fails: every problem is a reply. The reply comes as compact JSON text, each reply of a
// batch written as soon as it is made, so a large batch never holds all its replies as values.
// With `token_proved`, it is set when some call of the request carried the right token; with
// `token_refused`, when some call carried a token that is not the right one.
boost::asio::awaitable<std::string> parse_request(std::shared_ptr<LocalApiHost> host, std::string token,
                                                  std::string body, bool header_authorised,
                                                  bool* token_proved = nullptr, bool* token_refused = nullptr);

// One call (normally an object) answered by one reply object.
// `call`, `host` and `token` must outlive the awaited call.
boost::asio::awaitable<boost::json::value> dispatch(const boost::json::value& call,
                                                    const std::shared_ptr<LocalApiHost>& host, std::string_view token,
                                                    bool header_authorised);

// {"jsonrpc":"2.0","id":…,"result":…}
boost::json::value result_response(const boost::json::value& id, boost::json::value result);
// {"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…}}
boost::json::value error_response(const boost::json::value& id, std::int64_t code, std::string_view message);

// A JSON string of at least 6 bytes beginning with "token:".
bool is_token_param(const boost::json::value& param) noexcept;
// A token parameter whose secret equals `token`, compared over every byte.
bool proves_token(const boost::json::value& param, std::string_view token) noexcept;
// Whether a request document (one call or a batch) holds a call whose first parameter proves
// `token`: a call's own, or one inside a system.multicall.
bool carries_token(const boost::json::value& document, std::string_view token) noexcept;

}  // namespace quorvale::api::jsonrpc
