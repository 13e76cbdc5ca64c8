// http_transport.hpp: finding the address at which a linked device answers as itself. Each
// transport serves one kind of candidate; the HTTP transport asks the Direct candidates for
// /ping one at a time and takes the first that carries the peer's fingerprint.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "link/errors.hpp"
#include "link/manager/http.hpp"
#include "link/manager/store.hpp"
#include "protocol/link_records.hpp"

namespace quorvale::link::transport {

// Where a sealed request goes: the base URL of the candidate that answered, without a trailing
// "/", and the link protocol the peer announced there.
struct PeerRoute {
    std::string url;
    std::uint32_t protocol = 0;

    bool operator==(const PeerRoute&) const = default;
};

class LinkTransport {
public:
    virtual ~LinkTransport() = default;
    virtual protocol::LinkRouteKind kind() const = 0;
    virtual bool has_usable_candidate(const LinkedPeer& peer) const = 0;
    // `peer` stays valid until the operation ends.
    virtual net::awaitable<Result<PeerRoute, LinkError>> probe_candidates(const LinkedPeer& peer) const = 0;
};

class HttpLinkTransport final : public LinkTransport {
public:
    explicit HttpLinkTransport(std::shared_ptr<LinkHttpClient> client) : client_(std::move(client)) {}

    protocol::LinkRouteKind kind() const override { return protocol::LinkRouteKind::direct; }
    bool has_usable_candidate(const LinkedPeer& peer) const override;
    net::awaitable<Result<PeerRoute, LinkError>> probe_candidates(const LinkedPeer& peer) const override;

private:
    std::shared_ptr<LinkHttpClient> client_;
};

using TransportList = std::vector<std::shared_ptr<const LinkTransport>>;

// The first route any transport finds; "peer unreachable" when none answers, and at once any
// other refusal (an identity mismatch), leaving the later transports untried.
net::awaitable<Result<PeerRoute, LinkError>> send_via_routes(const TransportList& transports, const LinkedPeer& peer);

// `linkProtocol` of a /ping answer: a non-negative integer below 2^32, else 0.
std::uint32_t announced_protocol(const boost::json::value* member);

}  // namespace quorvale::link::transport
