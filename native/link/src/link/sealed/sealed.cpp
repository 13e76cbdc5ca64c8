// sealed.cpp: reading the sealed headers, the clock window, the replay cache and the replies.
#include "link/sealed/sealed.hpp"

#include <cctype>
#include <charconv>
#include <limits>

#include <boost/json.hpp>

#include "base/ascii.hpp"
#include "link/text.hpp"

namespace quorvale::link::sealed {

namespace {

namespace json = boost::json;

// One byte outside the allowed range discards the whole value instead of being stripped out of it.
// Callers get the same empty string for an absent, an empty and a malformed header, so a single
// empty() test covers the three cases.
std::string sealed_visible(const std::optional<std::string_view>& value) {
    if (!value) return {};
    for (const char c : *value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return {};
    }
    return std::string(*value);
}

std::int64_t sealed_read_ts(std::string_view text) {
    // std::from_chars accepts a leading minus but no plus, so one plus is taken off first: "+1700"
    // reads as 1700.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return 0;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed. A number beyond 64 bits sets ec, while "12x" parses as 12 without an
    // error and shows its leftover text only through end.
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// The device fingerprint is compared with upper_too false because it goes unchanged into the peer
// look-up and the replay key, where two spellings of one device would be two different strings.
// The tag may use either case.
bool sealed_is_hex(char c, bool upper_too) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_too && c >= 'A' && c <= 'F');
}

// A kind not named here falls to 400, so a new LinkErrc that deserves another status must be added
// to the switch. Returning 401 also makes error_reply withhold the error's text.
unsigned sealed_status_of(const LinkError& error) {
    switch (error.kind()) {
        case LinkErrc::authentication_failed:
        case LinkErrc::clock_skew:
        case LinkErrc::not_paired: return 401;
        case LinkErrc::unreachable:
        case LinkErrc::unavailable: return 503;
        case LinkErrc::store:
        case LinkErrc::io: return 500;
        default: return 400;
    }
}

}  // namespace

// The returned view points into the list's own string, so the list must outlive it and stay
// unchanged while it is in use.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (text::equals_ignoring_ascii_case(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

// Only the device and the tag decide between a result and none. The nonce and the encoding may
// come back empty and the time as 0; LinkManager::open_sealed_request turns these away later,
// through well_formed and the clock window.
std::optional<SealedRequestHeaders> read_sealed_headers(const HeaderLookup& lookup) {
    SealedRequestHeaders out;
    out.device = sealed_visible(lookup(kDeviceHeader));
    out.tag = sealed_visible(lookup(kTagHeader));
    if (out.device.empty() || out.tag.empty()) return std::nullopt;
    out.nonce = sealed_visible(lookup(kNonceHeader));
    out.enc = sealed_visible(lookup(kEncHeader));
    out.ts = sealed_read_ts(sealed_visible(lookup(kTsHeader)));
    return out;
}

std::optional<SealedRequestHeaders> read_sealed_headers(const HeaderList& headers) {
    return read_sealed_headers([&headers](std::string_view name) { return find_header(headers, name); });
}

bool within_clock_window(std::int64_t now, std::int64_t ts) noexcept {
    // In 128 bits the difference of any two 64-bit values is exact.
    const __int128 difference = static_cast<__int128>(now) - static_cast<__int128>(ts);
    // Both ends are inclusive: with now at 1000, timestamps from 880 to 1120 pass, and 879 or 1121
    // does not.
    return difference >= -kClockWindowSeconds && difference <= kClockWindowSeconds;
}

std::int64_t replay_expiry(std::int64_t now, std::int64_t ts) noexcept {
    const std::int64_t later = std::max(now, ts);
    // The limit is compared by subtracting from the maximum, because adding first could overflow a
    // signed integer, which is undefined behaviour.
    if (later > std::numeric_limits<std::int64_t>::max() - kClockWindowSeconds) return std::numeric_limits<std::int64_t>::max();
    return later + kClockWindowSeconds;
}

bool well_formed(const SealedRequestHeaders& headers) noexcept {
    if (headers.enc != kEncV2) return false;
    if (headers.device.size() != 64) return false;
    for (const char c : headers.device) {
        if (!sealed_is_hex(c, false)) return false;
    }
    // An identifier cannot hold a colon, and the device has a fixed length, so the "device:nonce"
    // key that open_sealed_request builds stands for exactly one pair.
    if (!is_identifier(headers.nonce)) return false;
    if (headers.tag.size() != 64) return false;
    for (const char c : headers.tag) {
        if (!sealed_is_hex(c, true)) return false;
    }
    return true;
}

// Pruning comes first so that a key whose time has run out can be recorded again. A refused key
// keeps the expiry it was first given. The cache has no lock of its own; LinkManager calls it with
// replay_mutex_ held.
bool ReplayCache::check_and_insert(const std::string& key, std::int64_t now, std::int64_t expiry) {
    prune(now);
    if (expiry_of_.contains(key)) return false;
    // The two containers must change together: prune finds entries through by_expiry_ and erases
    // them from expiry_of_, so a key in the latter alone would never leave.
    expiry_of_.emplace(key, expiry);
    by_expiry_.emplace(expiry, key);
    return true;
}

void ReplayCache::prune(std::int64_t now) {
    // The multimap is sorted by expiry, so the loop can stop at the first live entry without
    // visiting the rest.
    while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
        // The map entry goes first because its key is read from the multimap node, which the next
        // line destroys.
        expiry_of_.erase(by_expiry_.begin()->second);
        by_expiry_.erase(by_expiry_.begin());
    }
}

// Nothing is encrypted here: the body must already come from LinkManager::seal_response. The
// encoding header is required, since send_sealed treats a 2xx answer without it as a failed
// authentication.
SealedReply sealed_reply(std::string sealed_body) {
    return SealedReply{.status = 200,
                       .headers = {{std::string(kEncHeader), std::string(kEncV2)},
                                   {"Content-Type", std::string(kSealedContentType)},
                                   {"Cache-Control", "no-store"}},
                       .body = std::move(sealed_body)};
}

// The message is the same for every refusal and the reason tells them apart. The server's time
// lets a requester refused for clock skew measure how far its own clock is off.
SealedReply unauthorized_reply(std::string_view reason, std::int64_t server_time) {
    const json::object body{{"success", false}, {"message", "unauthorized"}, {"reason", reason}, {"serverTime", server_time}};
    return SealedReply{.status = 401,
                       .headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                       .body = json::serialize(body)};
}

SealedReply error_reply(const LinkError& error) {
    const unsigned status = sealed_status_of(error);
    std::string message = error.display();
    // The error's own text is replaced for a 401, so the peer does not learn which check failed.
    // Other statuses carry the text as displayed.
    if (status == 401) message = "unauthorized";
    const json::object body{{"success", false}, {"message", message}};
    return SealedReply{.status = status,
                       .headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                       .body = json::serialize(body)};
}

SealedReply bad_request_reply(std::string_view message) {
    const json::object body{{"success", false}, {"message", message}};
    return SealedReply{.status = 400,
                       .headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                       .body = json::serialize(body)};
}

// The factories of SealedRejection fill one field each, so the order of these tests matters only
// for a value built by hand. A rejection with no field set still ends as a plain 401, never as a
// success.
SealedReply reply_for(const SealedRejection& rejection, std::int64_t server_time) {
    if (rejection.reason) return unauthorized_reply(*rejection.reason, server_time);
    if (rejection.bad_request) return bad_request_reply(*rejection.bad_request);
    if (rejection.error) return error_reply(*rejection.error);
    return unauthorized_reply(kReasonUnauthorized, server_time);
}

}  // namespace quorvale::link::sealed
