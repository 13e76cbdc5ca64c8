// link_peer_routes.cpp: the sealed peer routes: headers read, body handed to the host whole.
#include "server/link_peer_routes.hpp"

#include "base/text.hpp"
#include "server/auth.hpp"
#include "server/host.hpp"
#include "server/reply.hpp"
#include "server/request_records.hpp"

#include <boost/json/serialize.hpp>

namespace quorvale::api::api_server {

namespace {

// Answers the requests one linked device sends another, in two groups. The pairing handlers parse
// a JSON body into its record, answer 400 when it does not read, and let link_pair_reply turn the
// host's answer or error into the reply. The sealed handlers go through link_sealed_route, which
// passes the headers and the unparsed body to one host operation and returns the response the host
// built. No state is kept here between requests. Header values are copied into owned strings, so
// they do not depend on the request while the host works.
std::optional<std::string> link_header_text(const http::HeaderList& headers, std::string_view name) {
    auto value = usable_header(headers, name);
    if (!value) return std::nullopt;
    return std::string(*value);
}

using LinkPeerOperation = HostResult<LinkSealedAnswer> (LocalApiHost::*)(LinkSealedHeaders, std::string);

// The three sealed routes differ only in the member pointer they pass as operation, so a new one
// needs just a host method of the same signature and a thin wrapper.
net::awaitable<http::RouteOutcome> link_sealed_route(LocalApiState state, RouteRequest request,
                                                      LinkPeerOperation operation) {
    auto headers = read_link_headers(request.request.headers);
    // Without a device and a tag there is nobody to check: refused before the host is asked,
    // also while the device link is not running.
    if (!headers) co_return api_json::link_rejection_reply(LinkRejectReason::Unauthorized);
    // The body is moved, not copied, and is not parsed or altered on the way, since the host has
    // to open exactly the bytes that were sent.
    std::string body = std::move(request.request.body);
    auto answer = co_await ((*state.host).*operation)(std::move(*headers), std::move(body));
    if (!answer.ok()) co_return api_json::host_error_response(std::move(answer).error());
    co_return std::move(answer).value().response;
}

// The pairing answer as the link service wrote it, or the host's error.
http::RouteOutcome link_pair_reply(Result<LinkPairAnswer, ApiHostError> answer) {
    if (!answer.ok()) return api_json::host_error_response(std::move(answer).error());
    http::HttpResponse reply = api_json::json_reply(boost::json::serialize(answer.value().value));
    // Without an after_sent the answer is an ordinary reply. With one, the same reply is wrapped
    // together with it, which is why the body is serialized before after_sent is moved out.
    if (!answer.value().after_sent) return reply;
    return http::StreamedResponse::with_delivery(std::move(reply), std::move(answer.value().after_sent));
}

}  // namespace

// Example: the connection comes from trusted proxy C and x-forwarded-for is "A, B, C". The walk
// starts at the end, passes over C because it is trusted, and returns B; A is not looked at.
http::IpAddress pairing_client_address(const LocalApiHost& host, const http::HttpRequest& request) {
    const http::IpAddress& peer = request.peer.ip;
    // Forwarding headers count only when the connection itself comes from a trusted proxy. Without
    // this early return, a directly connected client could choose the address it is counted under.
    if (!host.is_trusted_proxy(peer)) return peer;
    if (auto forwarded = usable_header(request.headers, "x-forwarded-for")) {
        std::string_view rest = *forwarded;
        while (true) {
            const std::size_t comma = rest.rfind(',');
            // With no comma left, the whole rest is the last piece to try; the break below then
            // ends the loop after that piece has been tested.
            const std::string_view piece =
                text::trim_white_space(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
            if (auto address = http::IpAddress::parse(piece); address && !host.is_trusted_proxy(*address)) return *address;
            if (comma == std::string_view::npos) break;
            rest = rest.substr(0, comma);
        }
    }
    // Reached when x-forwarded-for is unusable or gave no untrusted address. If x-real-ip does not
    // parse either, the proxy's own address is the result.
    if (auto real = usable_header(request.headers, "x-real-ip")) {
        if (auto address = http::IpAddress::parse(text::trim_white_space(*real))) return *address;
    }
    return peer;
}

net::awaitable<http::RouteOutcome> link_pair_hello(LocalApiState state, RouteRequest request) {
    auto read = LinkPairHelloRequest::from_json(request.request.body);
    if (!read.ok()) {
        co_return api_json::message_response(400, false, "invalid link hello payload: " + read.error().display());
    }
    // The address is needed by the hello step alone; reveal and confirm name their pairing by
    // session id instead.
    const http::IpAddress client = pairing_client_address(*state.host, request.request);
    LinkPairHelloRequest hello = std::move(read).value();
    auto answer = co_await state.host->link_pair_hello(std::move(hello), client);
    co_return link_pair_reply(std::move(answer));
}

net::awaitable<http::RouteOutcome> link_pair_reveal(LocalApiState state, RouteRequest request) {
    auto read = LinkPairRevealRequest::from_json(request.request.body);
    if (!read.ok()) {
        co_return api_json::message_response(400, false, "invalid link reveal payload: " + read.error().display());
    }
    LinkPairRevealRequest reveal = std::move(read).value();
    auto answer = co_await state.host->link_pair_reveal(std::move(reveal));
    co_return link_pair_reply(std::move(answer));
}

net::awaitable<http::RouteOutcome> link_pair_confirm(LocalApiState state, RouteRequest request) {
    auto read = LinkPairConfirmRequest::from_json(request.request.body);
    if (!read.ok()) {
        co_return api_json::message_response(400, false, "invalid link confirm payload: " + read.error().display());
    }
    LinkPairConfirmRequest confirm = std::move(read).value();
    // Only this step hands client_gone to the host, and it is moved out of the request because
    // nothing here uses it afterwards.
    auto answer = co_await state.host->link_pair_confirm(std::move(confirm), std::move(request.request.client_gone));
    co_return link_pair_reply(std::move(answer));
}

std::optional<LinkSealedHeaders> read_link_headers(const http::HeaderList& headers) {
    LinkSealedHeaders read{
        .device = link_header_text(headers, "x-quorlink-device"),
        .ts = link_header_text(headers, "x-quorlink-ts"),
        .nonce = link_header_text(headers, "x-quorlink-nonce"),
        .tag = link_header_text(headers, "x-quorlink-tag"),
        .enc = link_header_text(headers, "x-quorlink-enc"),
    };
    // Only the device and the tag are required here. A missing ts, nonce or enc stays an empty
    // optional and travels on to the host.
    if (!read.device || read.device->empty() || !read.tag || read.tag->empty()) return std::nullopt;
    return read;
}

http::HttpResponse sealed_reply(std::string sealed_body) {
    http::HttpResponse response;
    response.status = 200;
    response.headers.add("content-type", "application/octet-stream");
    response.headers.add("cache-control", "no-store");
    response.headers.add("X-QuorLink-Enc", "v2");
    response.body = std::move(sealed_body);
    return response;
}

net::awaitable<http::RouteOutcome> link_tasks(LocalApiState state, RouteRequest request) {
    co_return co_await link_sealed_route(std::move(state), std::move(request), &LocalApiHost::link_receive_task);
}

net::awaitable<http::RouteOutcome> link_info(LocalApiState state, RouteRequest request) {
    co_return co_await link_sealed_route(std::move(state), std::move(request), &LocalApiHost::link_peer_info);
}

net::awaitable<http::RouteOutcome> link_unpair(LocalApiState state, RouteRequest request) {
    co_return co_await link_sealed_route(std::move(state), std::move(request), &LocalApiHost::link_peer_unpair);
}

}  // namespace quorvale::api::api_server
