// favorites.cpp: plugin favourites: the public counts, the signed-in user's own marks, and marking
// or unmarking one plugin. Nothing is kept: every call asks the cloud.
#include "cloud/favorites.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "cloud/account.hpp"
#include "ports/rpc_error.hpp"
#include "protocol/codec.hpp"

namespace quorvale::agent::cloud {

// Fetches favourite data from the cloud and reshapes it for RPC callers. Reading takes one or two
// requests in turn: the counts through the client's plain `send`, then, if an account is present,
// the user's marks through `request_answer`. Both public calls hand their raw answers to one
// decoder, which splits success from error by HTTP status, and a failure leaves as an RPC error
// made from a cloud error. The first failing step ends the call, so a partial result is not
// returned.
QUORVALE_JSON_CODEC_IMPL(FavoriteCountsBody)
QUORVALE_JSON_CODEC_IMPL(FavoriteMineBody)
QUORVALE_JSON_CODEC_IMPL(PluginFavoriteResultDto)

namespace favorites {

namespace rpc_error = ports::rpc_error;

namespace {

// The record of a success answer read from its text; the decoded error of any other.
template <typename Record>
Result<Record, CloudError> decode(const CloudApiClient::Answer& answer) {
    // Any 2xx status goes on to parsing: 200 and 204 do, while 304 or 404 becomes an error built
    // from the status and body.
    if (answer.status < 200 || answer.status > 299) return Err(decode_error_body(answer.status, answer.body));
    auto read = Record::from_json(answer.body);
    if (!read.ok()) return Err(undecodable_answer(answer.status, read.error().display()));
    return std::move(read).value();
}

}  // namespace

net::awaitable<RpcResult> list(const CloudApiClient& client) {
    auto counts_answer = co_await client.send("GET", "/api/v1/plugins/favorites/counts", std::nullopt, std::nullopt);
    if (!counts_answer.ok()) co_return Err(rpc_error::from_cloud(counts_answer.error()));
    auto counts = decode<FavoriteCountsBody>(counts_answer.value());
    if (!counts.ok()) co_return Err(rpc_error::from_cloud(counts.error()));

    // Stays empty for a signed-out caller, who gets the counts with an empty "mine" and "signedIn"
    // false instead of an error.
    FavoriteMineBody mine;
    const bool signed_in = (co_await client.current_account_id()).has_value();
    if (signed_in) {
        auto mine_answer = co_await client.request_answer("GET", "/api/v1/plugins/favorites");
        if (!mine_answer.ok()) co_return Err(rpc_error::from_cloud(mine_answer.error()));
        auto read = decode<FavoriteMineBody>(mine_answer.value());
        if (!read.ok()) co_return Err(rpc_error::from_cloud(read.error()));
        mine = std::move(read).value();
    }
    json::object counts_out;
    for (const auto& [id, count] : counts.value().counts) counts_out.emplace(id, count);
    json::array mine_out;
    for (const auto& id : mine.plugin_ids) mine_out.emplace_back(id);
    co_return json::value(json::object{{"counts", std::move(counts_out)}, {"mine", std::move(mine_out)}, {"signedIn", signed_in}});
}

net::awaitable<RpcResult> set(const CloudApiClient& client, protocol::PluginFavoriteSetRequest request) {
    // The id is encoded before it joins the path, because a raw slash or question mark in it would
    // change which resource the URL names.
    const std::string path = "/api/v1/plugins/favorites/" + url_encode_component(request.plugin_id);
    auto answer = co_await client.request_answer(request.favorited ? "PUT" : "DELETE", path);
    if (!answer.ok()) co_return Err(rpc_error::from_cloud(answer.error()));
    auto read = decode<PluginFavoriteResultDto>(answer.value());
    if (!read.ok()) co_return Err(rpc_error::from_cloud(read.error()));
    co_return read.value().to_value();
}

}  // namespace favorites

}  // namespace quorvale::agent::cloud
