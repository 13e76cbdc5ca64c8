// sealed.hpp: the envelope of every request one linked device makes of another after pairing:
// the headers that carry the requester, the time, a one-time nonce and the tag; what the
// responder's checks yield or refuse; the replay cache; and the HTTP replies of the peer routes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "link/crypto/secret.hpp"
#include "link/errors.hpp"

namespace quorvale::link::sealed {

inline constexpr std::string_view kTasksPath = "/api/v1/link/tasks";
inline constexpr std::string_view kInfoPath = "/api/v1/link/info";
inline constexpr std::string_view kUnpairPath = "/api/v1/link/unpair";

inline constexpr std::string_view kDeviceHeader = "X-QuorLink-Device";
inline constexpr std::string_view kTsHeader = "X-QuorLink-Ts";
inline constexpr std::string_view kNonceHeader = "X-QuorLink-Nonce";
inline constexpr std::string_view kTagHeader = "X-QuorLink-Tag";
inline constexpr std::string_view kEncHeader = "X-QuorLink-Enc";
inline constexpr std::string_view kEncV2 = "v2";
inline constexpr std::string_view kSealedContentType = "application/octet-stream";

// How far the requester's clock may be from the responder's, either way, in seconds.
inline constexpr std::int64_t kClockWindowSeconds = 120;
// The lowest link protocol that speaks sealed requests.
inline constexpr std::uint32_t kSealedProtocol = 2;

// The reasons of the 401 replies.
inline constexpr std::string_view kReasonUnauthorized = "unauthorized";
inline constexpr std::string_view kReasonClockSkew = "clockSkew";
inline constexpr std::string_view kReasonNotPaired = "notPaired";

struct SealedRequestHeaders {
    std::string device;
    std::string nonce;
    std::string tag;
    std::string enc;
    std::int64_t ts = 0;
};

// Finds a request header by name, without regard to case; none when absent.
using HeaderLookup = std::function<std::optional<std::string_view>(std::string_view name)>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// None when the device or the tag is missing. A value with a byte outside visible ASCII (tab
// allowed) counts as absent; a timestamp that does not read as a signed 64-bit decimal is 0.
std::optional<SealedRequestHeaders> read_sealed_headers(const HeaderLookup& lookup);
std::optional<SealedRequestHeaders> read_sealed_headers(const HeaderList& headers);
// The first header of that name, compared without regard to ASCII case.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

// What the checks of a sealed request yield to the route's own logic.
struct OpenedRequest {
    std::string requester;
    std::string responder;
    std::string method;
    std::string path;
    std::string nonce;
    crypto::Secret32 body_key;
    std::string plaintext;
};

// Why a sealed request is not served: a 401 with one of the three reasons, a failure that the
// management API's error mapping answers (a store failure), or a refused payload answered 400
// with its message, which the sender reads as "invalid link payload: {}".
struct SealedRejection {
    std::optional<std::string> reason;
    std::optional<LinkError> error;
    std::optional<std::string> bad_request;

    static SealedRejection unauthorized(std::string_view reason) { return {std::string(reason), std::nullopt, std::nullopt}; }
    static SealedRejection failed(LinkError error) { return {std::nullopt, std::move(error), std::nullopt}; }
    static SealedRejection refused(std::string message) { return {std::nullopt, std::nullopt, std::move(message)}; }
};

// An HTTP reply of a peer route.
struct SealedReply {
    unsigned status = 200;
    HeaderList headers;
    std::string body;
};

// 200, X-QuorLink-Enc v2, octet-stream, no-store, the sealed body.
SealedReply sealed_reply(std::string sealed_body);
// 401, no-store, {success false, message "unauthorized", reason, serverTime}.
SealedReply unauthorized_reply(std::string_view reason, std::int64_t server_time);
// The management API's error answer for a link error: 401 for the refusals of authentication,
// 503 for an unreachable peer or no device link, 500 for store and I/O failures, else 400.
SealedReply error_reply(const LinkError& error);
// 400 with the message as it is.
SealedReply bad_request_reply(std::string_view message);
SealedReply reply_for(const SealedRejection& rejection, std::int64_t server_time);

// The nonces already served, each until its expiry (Unix seconds). Expired entries leave in
// expiry order, so a check costs the same with ten thousand live entries as with none.
class ReplayCache {
public:
    // Removes entries whose expiry is at or before `now`; false when `key` is still present,
    // else records it until `expiry` and answers true.
    bool check_and_insert(const std::string& key, std::int64_t now, std::int64_t expiry);
    void prune(std::int64_t now);
    std::size_t size() const noexcept { return expiry_of_.size(); }

private:
    std::unordered_map<std::string, std::int64_t> expiry_of_;
    std::multimap<std::int64_t, std::string> by_expiry_;
};

// now − ts within ±kClockWindowSeconds, for any pair of values.
bool within_clock_window(std::int64_t now, std::int64_t ts) noexcept;
// max(ts, now) + 120, saturating at the largest value.
std::int64_t replay_expiry(std::int64_t now, std::int64_t ts) noexcept;
// The syntactic checks of a request's headers, before any look-up: enc "v2", a fingerprint of
// 64 lowercase hex digits, a nonce of 1 to 64 letters, digits, "-" or "_", a 64-hex-digit tag.
bool well_formed(const SealedRequestHeaders& headers) noexcept;

}  // namespace quorvale::link::sealed
