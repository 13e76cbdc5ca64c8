// auth.cpp: server mode's request authentication and the query reader of its protected routes.
#include "server_mode/auth.hpp"

#include <algorithm>

#include "base/constant_time.hpp"
#include "base/text.hpp"

namespace quorvale::agent::server_mode {

namespace {

// Decides whether a request may use a protected route and reads the `token` parameter for that
// decision. `read_token_query` decodes the query into a `TokenQuery`, which `authenticate` weighs
// together with the Bearer header. The order there matters: lockout first, then the access key,
// then a linked device's credential. An accepted credential clears the address's failures, while a
// refused one is recorded against it.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: "+" is a space, then the escapes.
std::optional<std::string> form_decode(std::string_view text) {
    std::string spaced(text);
    // Has to run before the escapes are decoded, so that an escaped plus stays a plus: "a+b%2Bc"
    // becomes "a b+c".
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return percent_decode_utf8(spaced);
}

listener::HttpResponse query_rejection(std::string_view reason) {
    return listener::HttpResponse::text(400, "Failed to deserialize query string: " + std::string(reason));
}

}  // namespace

std::optional<std::string> percent_decode_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text. "%41" gives 4 * 16 + 1 = 65, the letter A, while
        // "%4" at the end and "%zz" are kept as they are.
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    // Checked on the whole result because one character can span several escapes: "%C3%A9" is
    // valid only as a pair, and "%FF" alone gives nothing.
    if (!text::is_valid_utf8(out)) return std::nullopt;
    return out;
}

Result<TokenQuery, listener::HttpResponse> read_token_query(std::string_view target) {
    TokenQuery query;
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return query;
    std::string_view rest = target.substr(mark + 1);
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        // Without a further "&", `amp` is `npos` and the pair takes all that is left.
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        const auto name = form_decode(pair.substr(0, eq));
        if (!name) return Err(query_rejection("invalid UTF-8 in a parameter name"));
        // Names are compared after decoding, so "%74oken" also counts as `token`. Values of other
        // parameters are not decoded, so bad UTF-8 in them does no harm.
        if (*name != "token") continue;
        if (query.token) return Err(query_rejection("duplicate field `token`"));
        // Splits at the first "=" only: "token=a=b" gives "a=b". A bare "token" gives an empty
        // value that still counts as present.
        auto value = form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!value) return Err(query_rejection("invalid UTF-8 in `token`"));
        query.token = std::move(*value);
    }
    return query;
}

net::awaitable<std::optional<listener::LinkedDeviceMatch>> verify_link_credential(const ServerRouteState& state,
                                                                                  std::optional<std::string> token) {
    if (!token || !state.link) co_return std::nullopt;
    // The service gets a copy because the token itself goes into the match below.
    std::string credential = *token;
    auto device = co_await state.link->verify_control_credential(std::move(credential));
    if (!device) co_return std::nullopt;
    co_return listener::LinkedDeviceMatch{std::move(*token), std::move(*device)};
}

net::awaitable<Result<void, unsigned>> authenticate(ServerRouteState& state, const listener::IpAddress& peer,
                                                    const TokenQuery& query, const listener::HeaderList& headers,
                                                    bool admits_linked_device) {
    std::optional<std::string> bearer;
    if (auto found = listener::bearer_credential(headers.first("authorization"))) bearer.emplace(*found);
    // An empty `token` parameter counts as presented too, so it is recorded as a failure below.
    const bool presented = bearer.has_value() || query.token.has_value();
    auto& limiter = *state.limiter;
    const auto now = state.clock->now();
    // Comes before any comparison, so a locked-out address gets 429 even with the right key.
    if (limiter.is_locked_out(peer, now)) co_return Err(429u);

    // Read anew for each request, so a key changed in the shared cell applies from the next one.
    const std::string key = state.token ? state.token->read() : std::string();
    const auto matches = [&key](const std::optional<std::string>& candidate) {
        // Empty strings are ruled out on both sides; otherwise an unset key would match an empty
        // token. The constant-time comparison does not reveal how much of a guess was right.
        return candidate && !candidate->empty() && !key.empty() && constant_time_equals(*candidate, key);
    };
    if (matches(bearer) || matches(query.token)) {
        limiter.clear(peer);
        co_return Result<void, unsigned>{};
    }
    // Only the Bearer value is tried as a device credential; a `token` from the query can match
    // the access key alone.
    auto linked = verify_link_credential(state, bearer);
    const auto linked_device = co_await std::move(linked);
    if (linked_device) {
        limiter.clear(peer);
        // A genuine credential, only not for this route: no failure to count.
        if (!admits_linked_device) co_return Err(403u);
        co_return Result<void, unsigned>{};
    }
    // A wrong key from an address that shares the overflow count is throttled by it.
    if (presented && limiter.record_failure(peer, now)) co_return Err(429u);
    co_return Err(401u);
}

}  // namespace quorvale::agent::server_mode
