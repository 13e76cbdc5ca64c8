// http_transport.cpp: route selection over the peer's Direct candidates.
#include "link/transport/http_transport.hpp"

#include <boost/json.hpp>

#include "base/log.hpp"
#include "link/transport/address.hpp"

namespace quorvale::link::transport {

namespace {

namespace json = boost::json;

// Carries the debug lines of the probe loop, which record why each skipped candidate was passed
// over; the caller receives a single error for the whole list.
constexpr log::Logger kHttpTransportLog("quorvale_link::transport");

}  // namespace

// Both integer kinds are read because Boost.JSON parses an integer that fits std::int64_t as int64
// and a larger one as uint64. A missing member, a negative number, a double such as 2.0 or a value
// such as 4294967296 gives 0, so the cast cannot cut off high bits.
std::uint32_t announced_protocol(const json::value* member) {
    if (member == nullptr) return 0;
    if (member->is_uint64()) return member->as_uint64() <= 0xFFFFFFFFULL ? static_cast<std::uint32_t>(member->as_uint64()) : 0;
    if (member->is_int64()) {
        const std::int64_t value = member->as_int64();
        return value >= 0 && value <= 0xFFFFFFFFLL ? static_cast<std::uint32_t>(value) : 0;
    }
    return 0;
}

// Looks at the kind alone. A direct candidate whose address does not parse still counts here;
// probe_candidates then skips it and may end as unreachable.
bool HttpLinkTransport::has_usable_candidate(const LinkedPeer& peer) const {
    for (const auto& candidate : peer.candidates) {
        if (candidate.kind == protocol::LinkRouteKind::direct) return true;
    }
    return false;
}

// Walks the candidates in stored order, one request at a time, and returns at the first match.
// Each failure moves on to the next candidate, and the final error is chosen after the loop: with
// candidates that time out, answer as another device and time out again, the result is
// identity_mismatch naming the second address, not unreachable.
net::awaitable<Result<PeerRoute, LinkError>> HttpLinkTransport::probe_candidates(const LinkedPeer& peer) const {
    std::optional<std::string> mismatch;
    for (const auto& candidate : peer.candidates) {
        if (candidate.kind != protocol::LinkRouteKind::direct) continue;
        auto address = parse_address(candidate.address);
        if (!address.ok()) {
            kHttpTransportLog.debug("skipping unparsable link candidate", {{"fingerprint", peer.fingerprint},
                                                              {"candidate", candidate.address},
                                                              {"error", address.error().display()}});
            continue;
        }
        // The base has no trailing "/", so "/ping" can be appended directly. It is kept apart from
        // the request because it becomes the route's url on a match.
        const std::string base = base_url(address.value());
        LinkHttpRequest request{.method = "GET", .url = base + "/ping", .body = {}, .timeout = kPingTimeout};
        auto answer = co_await client_->send(std::move(request));
        if (!answer.ok()) {
            kHttpTransportLog.debug("link candidate probe failed",
                       {{"fingerprint", peer.fingerprint}, {"candidate", candidate.address}, {"error", answer.error()}});
            continue;
        }
        const wire::PeerAnswer& reply = answer.value();
        if (reply.status < 200 || reply.status > 299) {
            kHttpTransportLog.debug("link candidate /ping returned a non-success status", {{"fingerprint", peer.fingerprint},
                                                                              {"candidate", candidate.address},
                                                                              {"status", std::to_string(reply.status)}});
            continue;
        }
        boost::system::error_code ec;
        json::value body;
        // An unreadable body is not parsed and leaves the value null; the test below handles it
        // together with a parse error, which arrives in ec instead of as an exception.
        if (!reply.body_error) body = json::parse(reply.body, ec);
        if (reply.body_error || ec) {
            kHttpTransportLog.debug("link candidate /ping body is not JSON",
                       {{"fingerprint", peer.fingerprint},
                        {"candidate", candidate.address},
                        {"error", reply.body_error ? *reply.body_error : ec.message()}});
            continue;
        }
        // A body that is no object, or a member that is missing or not a string, leaves no match
        // and so counts as another identity, although the address did answer with JSON.
        const json::value* fingerprint = body.is_object() ? body.as_object().if_contains("linkFingerprint") : nullptr;
        if (fingerprint != nullptr && fingerprint->is_string() && fingerprint->as_string() == peer.fingerprint) {
            co_return PeerRoute{.url = base, .protocol = announced_protocol(body.as_object().if_contains("linkProtocol"))};
        }
        kHttpTransportLog.debug("link candidate answered with another device identity; trying the next candidate",
                   {{"fingerprint", peer.fingerprint}, {"candidate", candidate.address}});
        // The first mismatching address is the one reported; later ones are only logged.
        if (!mismatch) mismatch = candidate.address;
    }
    if (mismatch) co_return Err(link_error(LinkErrc::identity_mismatch, *mismatch));
    co_return Err(link_error(LinkErrc::unreachable));
}

// Transports are tried in list order, and one without a candidate of its kind is passed over. An
// empty list, or one where each transport is passed over, returns the initial unreachable error.
net::awaitable<Result<PeerRoute, LinkError>> send_via_routes(const TransportList& transports, const LinkedPeer& peer) {
    LinkError outcome = link_error(LinkErrc::unreachable);
    for (const auto& transport : transports) {
        if (!transport->has_usable_candidate(peer)) continue;
        auto route = co_await transport->probe_candidates(peer);
        if (route.ok()) co_return std::move(route).value();
        // A mismatch means that something answered under a wrong identity, so it must not be
        // hidden by a later transport's plain unreachable.
        if (route.error().kind() != LinkErrc::unreachable) co_return Err(std::move(route).error());
        outcome = std::move(route).error();
    }
    co_return Err(std::move(outcome));
}

}  // namespace quorvale::link::transport
