// admission.cpp: who may open the gateway's `/rpc` WebSocket, as whom, and with which rights.
// Tray mode trusts only the Authorization header; server mode (browsers) also reads the
// subprotocol entries, checks the Origin and locks out addresses that keep guessing.
#include "listener/admission.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/random.hpp"
#include "logfile/siphash.hpp"
#include "base/text.hpp"

namespace quorvale::agent::listener {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// Together with is_sub_delim this gives the plain characters of a host or user part; "/", "@" and
// "[" are in neither set, so they end in a refusal unless the caller handles them first.
bool is_unreserved(char c) noexcept {
    return text::is_ascii_letter(c) || text::is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) noexcept { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character unreserved, a sub-delimiter, one of `extra`, or a complete %XX escape.
bool all_uri_chars(std::string_view text, std::string_view extra) noexcept {
    // Escapes are checked but not decoded: "a%2Db" passes and keeps its spelling, so later name
    // comparisons see the raw text.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // The length test comes first, so a text that ends in "%4" is refused without reading
            // past its end.
            if (i + 2 >= text.size() || !text::is_ascii_hex_digit(text[i + 1]) || !text::is_ascii_hex_digit(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// "v" HEXDIG+ "." ( unreserved / sub-delims / ":" )+
bool is_ip_future(std::string_view text) noexcept {
    // "v1.a" is the shortest form that fits, hence four characters.
    if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) return false;
    const std::size_t dot = text.find('.');
    // A dot before index 2 would leave no version digit after the "v", and a dot at the very end
    // no address.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= text.size()) return false;
    for (std::size_t i = 1; i < dot; ++i) {
        if (!text::is_ascii_hex_digit(text[i])) return false;
    }
    const std::string_view rest = text.substr(dot + 1);
    return std::all_of(rest.begin(), rest.end(),
                       [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; });
}

bool is_ipv6_text(std::string_view text) {
    auto address = IpAddress::parse(text);
    return address && !address->is_v4();
}

std::string_view trim_items(std::string_view text) { return text::trim_white_space(text); }

// Calls `f` with each comma-separated piece of `text`, trimmed; stops when `f` returns false.
template <typename F>
bool for_each_item(std::string_view text, F f) {
    // Empty pieces reach `f` too: "a,,b" gives "a", "" and "b", and an empty text gives one empty
    // piece. Callers must decide what an empty piece means.
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        if (!f(trim_items(text.substr(start, end - start)))) return false;
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

// Expects digits only, which parse_authority has already checked. A missing port stays nullopt, so
// callers can tell it from a written one, and a number above 65535 is returned rather than
// refused: it then simply equals no real port.
std::optional<std::uint32_t> port_number(std::optional<std::string_view> digits) {
    if (!digits) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : *digits) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 0xFFFFFF) return 0xFFFFFF;  // far beyond any port; keeps the sum from overflowing
    }
    return value;
}

// The origin's authority and the port it implies, when the Origin header is well formed.
struct OriginParts {
    // A view into the header value given to parse_origin, so the parts must not outlive the header
    // list.
    std::string_view host;
    std::uint32_t port = 0;
};

// Accepts http and https only. An Origin of "null" has no "://" and gives nothing, which callers
// treat as a refusal rather than as a missing header.
std::optional<OriginParts> parse_origin(std::string_view origin) {
    if (!is_usable_header_text(origin)) return std::nullopt;
    const std::size_t separator = origin.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = origin.substr(0, separator);
    std::uint32_t default_port = 0;
    if (iequals_ascii(scheme, "http")) {
        default_port = 80;
    } else if (iequals_ascii(scheme, "https")) {
        default_port = 443;
    } else {
        return std::nullopt;
    }
    std::string_view rest = origin.substr(separator + 3);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty()) return std::nullopt;
    auto authority = parse_authority(rest);
    if (!authority) return std::nullopt;
    return OriginParts{authority->host, port_number(authority->port).value_or(default_port)};
}

// Host or x-forwarded-host names the origin: its first value, up to the first ",".
bool host_header_matches(const HeaderList& headers, std::string_view name, const OriginParts& origin) {
    const std::string* value = headers.first(name);
    if (value == nullptr || !is_usable_header_text(*value)) return false;
    const std::string_view first_item = trim_items(std::string_view(*value).substr(0, value->find(',')));
    auto authority = parse_authority(first_item);
    if (!authority || !iequals_ascii(authority->host, origin.host)) return false;
    auto port = port_number(authority->port);
    return !port || *port == origin.port;
}

// Every value of `name` is usable text and each comma-separated item passes `check`.
template <typename F>
bool every_item(const HeaderList& headers, std::string_view name, F check) {
    // An absent header passes, since there is nothing to check. Callers that need the header must
    // notice that themselves, as request_is_local does with saw_host.
    for (std::string_view value : headers.all(name)) {
        if (!is_usable_header_text(value)) return false;
        if (!for_each_item(value, check)) return false;
    }
    return true;
}

std::string_view strip_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}

// The Forwarded header: every `for` names a loopback address, every `host` a loopback host.
bool forwarded_is_local(const HeaderList& headers, bool& saw_host) {
    // Repeated Forwarded headers are all walked, and one foreign address or host in any of them
    // settles the answer. Keys other than `for` and `host` are skipped, as are elements without
    // "=".
    for (std::string_view value : headers.all("forwarded")) {
        if (!is_usable_header_text(value)) return false;
        std::size_t start = 0;
        while (start <= value.size()) {
            // Semicolons and commas are treated alike, because every hop must be local and it does
            // not matter which hop an element belongs to.
            const std::size_t end = value.find_first_of(";,", start);
            const std::size_t length = end == std::string_view::npos ? value.npos : end - start;
            const std::string_view element = value.substr(start, length);
            if (const std::size_t eq = element.find('='); eq != std::string_view::npos) {
                const std::string_view key = trim_items(element.substr(0, eq));
                const std::string_view item = strip_quotes(trim_items(element.substr(eq + 1)));
                if (iequals_ascii(key, "for")) {
                    std::string_view address;
                    if (!item.empty() && item.front() == '[') {
                        const std::size_t close = item.find(']');
                        if (close == std::string_view::npos) return false;
                        // Brackets and a port after them fall away: "[::1]:4000" leaves "::1".
                        address = item.substr(1, close - 1);
                    } else {
                        address = item.substr(0, item.find(':'));
                    }
                    if (!is_loopback_ip_text(address)) return false;
                } else if (iequals_ascii(key, "host")) {
                    // Set before the test and handed back by reference, so request_is_local learns
                    // that some header named a host.
                    saw_host = true;
                    if (!is_loopback_host(item)) return false;
                }
            }
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    return true;
}

}  // namespace

// Tab and printable ASCII only; an empty value passes. The parsers here run it before they look at
// a header, so control and non-ASCII bytes never reach their comparisons.
bool is_usable_header_text(std::string_view value) noexcept {
    return std::all_of(value.begin(), value.end(), [](char c) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative
        // numbers.
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

// The scheme is matched with its exact case and one space. "Bearer " alone yields an empty
// credential, not nullopt, and the result is a view into the caller's string.
std::optional<std::string_view> bearer_credential(const std::string* authorization) noexcept {
    if (authorization == nullptr || !is_usable_header_text(*authorization)) return std::nullopt;
    const std::string_view value(*authorization);
    if (value.size() < kBearerPrefix.size() || !value.starts_with(kBearerPrefix)) return std::nullopt;
    return value.substr(kBearerPrefix.size());
}

bool is_loopback_ip_text(std::string_view text) {
    auto address = IpAddress::parse(text);
    return address && address->is_loopback();
}

// Splits [user@]host[:port] and returns views into `text`. The user part is checked and dropped, a
// bracketed host keeps its brackets, and the port stays text without a range check.
std::optional<Authority> parse_authority(std::string_view text) {
    std::string_view rest = text;
    if (const std::size_t at = rest.find('@'); at != std::string_view::npos) {
        if (!all_uri_chars(rest.substr(0, at), ":")) return std::nullopt;
        // Only the first "@" is split off; a second one lands in the host or port and is refused
        // there.
        rest = rest.substr(at + 1);
    }
    Authority authority;
    std::string_view after_host;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view literal = rest.substr(1, close - 1);
        if (!is_ipv6_text(literal) && !is_ip_future(literal)) return std::nullopt;
        authority.host = rest.substr(0, close + 1);
        after_host = rest.substr(close + 1);
    } else {
        const std::size_t colon = rest.find(':');
        // With no colon the count is npos, which takes the whole rest as the host. That host may
        // be empty, so callers that index into it must test first.
        authority.host = rest.substr(0, colon);
        if (!all_uri_chars(authority.host, "")) return std::nullopt;
        after_host = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    }
    if (!after_host.empty()) {
        // Only reachable after a bracketed host, as in "[::1]x"; the other branch starts this text
        // at its colon.
        if (after_host.front() != ':') return std::nullopt;
        const std::string_view digits = after_host.substr(1);
        if (!std::all_of(digits.begin(), digits.end(), text::is_ascii_digit)) return std::nullopt;
        // "box:" is accepted and counts as having no port.
        if (!digits.empty()) authority.port = digits;
    }
    return authority;
}

bool is_loopback_host(std::string_view authority_text) {
    auto authority = parse_authority(authority_text);
    if (!authority) return false;
    // The address parser gets the bare text, so brackets come off first: "[::1]:80" is tested as
    // "::1". Trailing dots go as well, which makes "localhost." local.
    std::string_view host = authority->host;
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return iequals_ascii(host, "localhost") || is_loopback_ip_text(host);
}

std::optional<std::string> decode_base64url(std::string_view text) {
    auto decoded = base64::decode_strict(text, base64::Alphabet::url_unpadded);
    if (!decoded.ok()) return std::nullopt;
    return std::move(decoded).value();
}


// A request without an Origin passes; one with an unreadable Origin does not. The forwarded host
// is an alternative to Host, so a proxy that rewrites Host can still match.
bool origin_is_allowed(const HeaderList& headers) {
    const std::string* origin_value = headers.first("origin");
    if (origin_value == nullptr) return true;
    auto origin = parse_origin(*origin_value);
    if (!origin) return false;
    return host_header_matches(headers, "host", *origin) || host_header_matches(headers, "x-forwarded-host", *origin);
}

// Stricter than origin_is_allowed: x-forwarded-host is not consulted, so the Host header itself
// has to match.
bool origin_names_host(const HeaderList& headers) {
    const std::string* origin_value = headers.first("origin");
    if (origin_value == nullptr) return true;
    auto origin = parse_origin(*origin_value);
    return origin && host_header_matches(headers, "host", *origin);
}

namespace {

// A name as the allow list compares it: lower case, without one trailing dot.
std::string comparable_name(std::string_view name) {
    // "Box.Local." and "box.local" compare equal. Listed names and incoming hosts both go through
    // here; changing one side alone would break the match in HostAllowList::allows.
    if (name.ends_with('.')) name.remove_suffix(1);
    return text::to_ascii_lower(name);
}

}  // namespace

// The list always starts with localhost, so an empty machine name, which machine_host_name returns
// on failure, still leaves a usable list.
HostAllowList::HostAllowList(std::string_view machine_name, const std::vector<std::string>& extra) {
    names_.push_back("localhost");
    const std::string machine = comparable_name(text::trim_white_space(machine_name));
    if (!machine.empty()) {
        constexpr std::string_view kLocalSuffix = ".local";
        names_.push_back(machine);
        // The machine is listed with and without the suffix, whichever form it reports: "box" adds
        // "box.local", and "box.local" adds "box". The size test keeps a bare ".local" from adding
        // an empty name.
        if (machine.ends_with(kLocalSuffix) && machine.size() > kLocalSuffix.size()) {
            names_.push_back(machine.substr(0, machine.size() - kLocalSuffix.size()));
        } else {
            names_.push_back(machine + std::string(kLocalSuffix));
        }
    }
    for (const auto& name : extra) {
        std::string listed = comparable_name(text::trim_white_space(name));
        if (!listed.empty()) names_.push_back(std::move(listed));
    }
}

bool HostAllowList::allows(std::string_view host_value) const {
    // A Host names a host and a port, never a user.
    if (!is_usable_header_text(host_value) || host_value.find('@') != std::string_view::npos) return false;
    auto authority = parse_authority(host_value);
    // ":8080" parses with an empty host, and front() below needs at least one character.
    if (!authority || authority->host.empty()) return false;
    const std::string_view host = authority->host;
    // parse_authority keeps both brackets, so dropping two characters turns "[::1]" into "::1".
    // The version-tagged literals it also accepts are no IP address and fail here.
    if (host.front() == '[') return IpAddress::parse(host.substr(1, host.size() - 2)).has_value();
    // An address literal passes without being listed; only names are held against the list. The
    // port plays no part in either case.
    if (IpAddress::parse(host)) return true;
    const std::string name = comparable_name(host);
    return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::string machine_host_name() {
    std::array<char, 256> buffer{};
    // One byte is held back in the zeroed buffer, so the text stays terminated even when a long
    // name is cut short.
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
    return std::string(buffer.data());
}

// Gathers the offer over all header lines. Unknown entries are ignored, and a header line with
// unusable text is skipped whole while the others still count.
SubprotocolOffer read_subprotocol_offer(const HeaderList& headers) {
    SubprotocolOffer offer;
    for (std::string_view value : headers.all("sec-websocket-protocol")) {
        if (!is_usable_header_text(value)) continue;
        for_each_item(value, [&](std::string_view item) {
            if (item.empty()) return true;
            if (item == kRpcSubprotocol) {
                offer.rpc_offered = true;
            } else if (item.starts_with(kTokenSubprotocolPrefix)) {
                // The last token entry decides: a later one replaces an earlier token, and a
                // malformed later one clears it, so no token is reported even if an earlier entry
                // was good.
                auto decoded = decode_base64url(item.substr(kTokenSubprotocolPrefix.size()));
                if (decoded && text::is_valid_utf8(*decoded)) {
                    offer.token = std::move(decoded);
                } else {
                    offer.token.reset();
                }
            }
            // True keeps the walk going; every entry has to be seen because a later one can change
            // the token.
            return true;
        });
    }
    return offer;
}

// The peer address is tested first, and no header can make up for a peer that is not loopback.
// After that every forwarding header present must also point to this machine, so a request relayed
// by a local proxy for another address is not local.
bool request_is_local(const HttpRequest& request) {
    const HeaderList& headers = request.headers;
    if (!request.peer.ip.is_loopback()) return false;
    if (!every_item(headers, "x-forwarded-for", [](std::string_view item) { return is_loopback_ip_text(item); })) {
        return false;
    }
    if (!every_item(headers, "x-real-ip", [](std::string_view item) { return is_loopback_ip_text(item); })) {
        return false;
    }
    // Shared by all the host checks below. Absent headers pass those checks, so without this flag
    // a request that names no host would count as local.
    bool saw_host = false;
    if (!forwarded_is_local(headers, saw_host)) return false;
    const auto loopback_host = [&](std::string_view item) {
        saw_host = true;
        return is_loopback_host(item);
    };
    if (!every_item(headers, "host", loopback_host)) return false;
    const bool origin_local = every_item(headers, "origin", [&](std::string_view item) {
        saw_host = true;
        const std::size_t separator = item.find("://");
        if (separator == std::string_view::npos) return false;
        std::string_view authority = item.substr(separator + 3);
        while (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
        return is_loopback_host(authority);
    });
    if (!origin_local) return false;
    if (!every_item(headers, "x-forwarded-host", loopback_host)) return false;
    return saw_host;
}

// ---- AuthFailureLimiter ----

AuthFailureLimiter::AuthFailureLimiter() : entries_(16, random_hash()) {}

// Each limiter draws its own seed, so the bucket an address falls into differs from one limiter to
// the next.
AuthFailureLimiter::KeyHash AuthFailureLimiter::random_hash() {
    std::array<std::uint8_t, 16> seed{};
    random_bytes(seed);
    KeyHash hash{0, 0};
    for (std::size_t i = 0; i < 8; ++i) {
        // Eight shifts of one byte fill each 64-bit half: bytes 0 to 7 go to seed0, bytes 8 to 15
        // to seed1.
        hash.seed0 = (hash.seed0 << 8) | seed[i];
        hash.seed1 = (hash.seed1 << 8) | seed[i + 8];
    }
    return hash;
}

std::size_t AuthFailureLimiter::KeyHash::operator()(const Key& key) const noexcept {
    return static_cast<std::size_t>(logfile::siphash13(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), logfile::SipKey{seed0, seed1}));
}

// Nothing for loopback, and every public method then returns without counting, so local clients
// can never be locked out.
std::optional<AuthFailureLimiter::Key> AuthFailureLimiter::key_of(const IpAddress& peer) {
    // A dual-stack listener sees every IPv4 client as ::ffff:a.b.c.d: keyed as IPv6, all of them
    // would share one /64 and one lockout, and mapped loopback would escape the exemption.
    const IpAddress address = peer.unmapped();
    Key key{};
    if (address.is_v4()) {
        if (address.bytes[0] == 127) return std::nullopt;
        // The first byte holds the family, so an IPv4 key cannot equal an IPv6 key with the same
        // leading bytes.
        key[0] = 4;
        std::copy_n(address.bytes.begin(), 4, key.begin() + 1);
    } else {
        if (address == address.loopback_of_family()) return std::nullopt;
        // One IPv6 host usually holds a whole /64, so that is what counts as one address.
        key[0] = 6;
        std::copy_n(address.bytes.begin(), 8, key.begin() + 1);
    }
    return key;
}

// Only asks: an unknown address gets no entry, and no failure is added. An entry whose window has
// run out is dropped on the way, which ends its lockout.
bool AuthFailureLimiter::is_locked_out(const IpAddress& address, async::Clock::time_point now) {
    auto key = key_of(address);
    if (!key) return false;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(*key);
    if (it != entries_.end()) {
        if (expired(it->second, now)) {
            entries_.erase(it);
            return false;
        }
        return it->second.failures >= kLockoutFailures;
    }
    return false;
}

void AuthFailureLimiter::count(Entry& entry, async::Clock::time_point now) {
    // The window starts at the first failure and later ones do not move it. The test for zero
    // failures makes a fresh or reset entry start its window now instead of relying on its old
    // start time.
    if (entry.failures > 0 && !expired(entry, now)) {
        // Stops at the maximum; wrapping round to zero would lift the lockout.
        if (entry.failures < UINT32_MAX) ++entry.failures;
    } else {
        entry.window_start = now;
        entry.failures = 1;
    }
}

// Returns true only when the table is full and the shared overflow entry has reached its limit.
// For a tracked address the failure is just counted, and is_locked_out reports the lockout on the
// next request.
bool AuthFailureLimiter::record_failure(const IpAddress& address, async::Clock::time_point now) {
    auto key = key_of(address);
    if (!key) return false;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(*key);
    // Only a new address at the limit pays for the sweep over the table; addresses already tracked
    // are counted without it.
    if (it == entries_.end() && entries_.size() >= kMaxEntries) {
        std::erase_if(entries_, [&](const auto& item) { return expired(item.second, now); });
        if (entries_.size() >= kMaxEntries) {
            // With no room left, all further new addresses share one counter. This bounds memory
            // while their failures still add up, and live entries are never evicted to make room.
            if (expired(overflow_, now)) overflow_ = Entry{};
            // Read before counting, so the failure that brings the shared counter to the limit
            // still returns false and the next one is the first to return true.
            const bool throttled = overflow_.failures >= kLockoutFailures;
            count(overflow_, now);
            return throttled;
        }
    }
    // The entry starts at zero because count() right below raises it to one.
    if (it == entries_.end()) it = entries_.try_emplace(*key, Entry{now, 0}).first;
    count(it->second, now);
    return false;
}

// Forgets the address after a success. The shared overflow counter stays, since it cannot tell
// whose failures it holds.
void AuthFailureLimiter::clear(const IpAddress& address) {
    auto key = key_of(address);
    if (!key) return;
    std::lock_guard lock(mutex_);
    entries_.erase(*key);
}

// Includes entries whose window is over but which no lookup or sweep has dropped yet.
std::size_t AuthFailureLimiter::tracked() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

namespace {

// Adapts the limiter to the API's gate and supplies the time. The gate keeps the limiter alive but
// holds the clock by reference, so the clock must outlive it.
class LimiterGate final : public api::http::KeyFailureGate {
public:
    LimiterGate(std::shared_ptr<AuthFailureLimiter> limiter, async::Clock& clock)
        : limiter_(std::move(limiter)), clock_(clock) {}
    bool locked_out(const IpAddress& peer) override { return limiter_->is_locked_out(peer, clock_.now()); }
    // Counting and answering are one step here, so a caller should call this once per rejected
    // key.
    bool refused(const IpAddress& peer) override { return limiter_->record_failure(peer, clock_.now()); }
    void accepted(const IpAddress& peer) override { limiter_->clear(peer); }

private:
    std::shared_ptr<AuthFailureLimiter> limiter_;
    async::Clock& clock_;
};

}  // namespace

std::shared_ptr<api::http::KeyFailureGate> key_failure_gate(std::shared_ptr<AuthFailureLimiter> limiter,
                                                            async::Clock& clock) {
    return std::make_shared<LimiterGate>(std::move(limiter), clock);
}

}  // namespace quorvale::agent::listener
