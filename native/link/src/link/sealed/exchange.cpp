// exchange.cpp: both ends of a sealed request in the link manager: sending one over a chosen
// route and checking one received, with the replay cache between the tag and the body.
#include <boost/json.hpp>

#include "base/log.hpp"
#include "link/crypto/sealed_crypto.hpp"
#include "link/manager/manager.hpp"

namespace quorvale::link {

namespace {

constexpr std::string_view kSealedPost = "POST";

bool sealed_is_visible_ascii(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) return false;
    }
    return true;
}

}  // namespace

net::awaitable<Result<std::string, LinkError>> LinkManager::send_sealed(std::chrono::milliseconds timeout,
                                                                        const LinkedPeer& peer,
                                                                        const transport::PeerRoute& route,
                                                                        std::string_view path, std::string_view body) {
    // Nothing leaves the device for a peer that cannot read it.
    if (route.protocol < sealed::kSealedProtocol) co_return Err(link_error(LinkErrc::peer_outdated));
    // The body sealed with the link's key, and the tag over the request's parts, time and body.
    const std::int64_t ts = env_.unix_seconds();
    const std::string nonce = env_.random_id();
    const std::string own = identity_.fingerprint();
    const crypto::RequestParts parts{.method = kSealedPost, .path = path, .nonce = nonce, .requester = own,
                                     .responder = peer.fingerprint};
    const crypto::Secret32 key = crypto::aead_key(peer.link_secret);
    std::string sealed_body = crypto::seal(key, crypto::request_aad(parts), body, env_.random);
    const std::string tag = crypto::request_tag(peer.link_secret, parts, ts, sealed_body);
    // Sent with the headers that name this device, the time, the nonce, the tag and the encoding.
    LinkHttpRequest request{.method = "POST",
                            .url = route.url + std::string(path),
                            .body = std::move(sealed_body),
                            .timeout = timeout,
                            .headers = {{std::string(sealed::kDeviceHeader), own},
                                        {std::string(sealed::kTsHeader), std::to_string(ts)},
                                        {std::string(sealed::kNonceHeader), nonce},
                                        {std::string(sealed::kTagHeader), tag},
                                        {std::string(sealed::kEncHeader), std::string(sealed::kEncV2)}},
                            .content_type = std::string(sealed::kSealedContentType)};
    auto answer = co_await http_->send(std::move(request));
    // A request that did not reach the peer.
    if (!answer.ok()) co_return Err(link_error(LinkErrc::io, std::move(answer).error()));
    const wire::PeerAnswer& reply = answer.value();
    // A refusal, as the peer describes it.
    if (reply.status < 200 || reply.status > 299) co_return Err(wire::decode_peer_response(reply));
    // An answer opened only with the expected encoding and the link's key.
    const auto enc = reply.header(sealed::kEncHeader);
    if (!enc || *enc != sealed::kEncV2 || !sealed_is_visible_ascii(*enc)) co_return Err(link_error(LinkErrc::authentication_failed));
    if (reply.body_error) co_return Err(link_error(LinkErrc::io, *reply.body_error));
    auto opened = crypto::open(key, crypto::reply_aad(parts), reply.body);
    if (!opened) co_return Err(link_error(LinkErrc::authentication_failed));
    co_return std::move(*opened);
}

net::awaitable<Result<sealed::OpenedRequest, sealed::SealedRejection>> LinkManager::open_sealed_request(
    std::string_view path, const sealed::SealedRequestHeaders& headers, std::string_view body) {
    using sealed::SealedRejection;
    // Cheap checks before any look-up or key: the device, the tag and the headers' form.
    if (headers.device.empty() || headers.tag.empty() || !sealed::well_formed(headers)) {
        co_return Err(SealedRejection::unauthorized(sealed::kReasonUnauthorized));
    }
    // The time within the clock window, and not from before this start.
    const std::int64_t now = env_.unix_seconds();
    if (!sealed::within_clock_window(now, headers.ts) || headers.ts < started_at_) {
        co_return Err(SealedRejection::unauthorized(sealed::kReasonClockSkew));
    }
    // A device paired and not revoked.
    auto stored = co_await store_->get_peer(headers.device);
    if (!stored.ok()) co_return Err(SealedRejection::failed(std::move(stored).error()));
    if (!stored.value() || stored.value()->revoked) co_return Err(SealedRejection::unauthorized(sealed::kReasonNotPaired));
    const LinkedPeer& peer = *stored.value();
    // The tag, checked with the stored fingerprint, not the header, as this device knows it.
    const std::string own = identity_.fingerprint();
    const crypto::RequestParts parts{.method = kSealedPost, .path = path, .nonce = headers.nonce,
                                     .requester = headers.device, .responder = own};
    if (!crypto::verify_request_tag(peer.link_secret, parts, headers.ts, body, headers.tag)) {
        co_return Err(SealedRejection::unauthorized(sealed::kReasonUnauthorized));
    }
    // The nonce is spent once the tag is proven, whatever the body holds, and recorded
    // durably before anything is served, so a restart does not make it new again.
    bool loaded = false;
    {
        std::lock_guard lock(replay_mutex_);
        loaded = replay_loaded_;
    }
    if (!loaded) {
        auto kept = co_await store_->load_spent_requests();
        if (!kept.ok()) co_return Err(SealedRejection::failed(std::move(kept).error()));
        std::lock_guard lock(replay_mutex_);
        if (!replay_loaded_) {
            for (const auto& spent : kept.value()) (void)replay_cache_.check_and_insert(spent.key, now, spent.expires_at);
            replay_refused_through_ = store_->spent_requests_refused_through();
            replay_loaded_ = true;
        }
    }
    const std::string key = headers.device + ":" + headers.nonce;
    const std::int64_t expiry = sealed::replay_expiry(now, headers.ts);
    {
        std::lock_guard lock(replay_mutex_);
        // A record that was damaged cannot tell which requests it held: none stamped in its time passes.
        if (headers.ts <= replay_refused_through_ || !replay_cache_.check_and_insert(key, now, expiry)) {
            co_return Err(SealedRejection::unauthorized(sealed::kReasonUnauthorized));
        }
    }
    // A request that could not be recorded stays spent here and is not served.
    SpentRequest spent{.key = key, .expires_at = expiry};
    auto recording = store_->record_spent_request(std::move(spent), now);
    auto recorded = co_await std::move(recording);
    if (!recorded.ok()) co_return Err(SealedRejection::failed(std::move(recorded).error()));
    // The body opened with the link's key.
    crypto::Secret32 body_key = crypto::aead_key(peer.link_secret);
    auto plaintext = crypto::open(body_key, crypto::request_aad(parts), body);
    if (!plaintext) co_return Err(SealedRejection::unauthorized(sealed::kReasonUnauthorized));
    // The request as opened.
    co_return sealed::OpenedRequest{.requester = headers.device,
                                    .responder = own,
                                    .method = std::string(kSealedPost),
                                    .path = std::string(path),
                                    .nonce = headers.nonce,
                                    .body_key = body_key,
                                    .plaintext = std::move(*plaintext)};
}

std::string LinkManager::seal_response(const sealed::OpenedRequest& request, std::string_view plaintext) const {
    const crypto::RequestParts parts{.method = request.method, .path = request.path, .nonce = request.nonce,
                                     .requester = request.requester, .responder = request.responder};
    return crypto::seal(request.body_key, crypto::reply_aad(parts), plaintext, env_.random);
}

std::size_t LinkManager::replay_cache_size() {
    std::lock_guard lock(replay_mutex_);
    return replay_cache_.size();
}

}  // namespace quorvale::link
