// resource_frame.cpp: the input steps, the token check and the reply adaptors of the resource
// routes. Input rejections are plain text: a client's bad address is refused whatever its token.
#include "server/resource_frame.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "server/auth.hpp"

namespace quorvale::api::api_server {

namespace {

constexpr std::string_view kQueryRejection = "Failed to deserialize query string: ";

// Every query failure takes this shape, the fixed prefix followed by the reason. An empty
// `status=` therefore answers "Failed to deserialize query string: cannot parse integer from empty
// string".
http::HttpResponse query_rejection(std::string_view reason) {
    std::string text(kQueryRejection);
    text += reason;
    return http::HttpResponse::text(400, std::move(text));
}

// The route's query record from the request target; only its own key counts, in exact case.
Result<TakenInputs, http::HttpResponse> take_query(ResourceQuery query, std::string_view target, TakenInputs taken) {
    // take_inputs calls this only when the query is not `none`, so a two-way choice is enough.
    // Another ResourceQuery value would fall through to `deleteFiles` here and to the flag branch
    // below.
    const std::string_view key = query == ResourceQuery::task_status ? "status" : "deleteFiles";
    const auto mark = target.find('?');
    // A target without "?" gives an empty text and so no pairs, and `taken` goes back with its
    // defaults: no status, and delete_files false.
    const std::string_view query_text = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    bool seen = false;
    // Names are compared after decoding, so `delete%46iles=true` counts as `deleteFiles`.
    for (const auto& [name, value] : form_pairs(query_text)) {
        if (name != key) continue;
        // A repeat is refused even when both values agree. Pairs are read in order, so
        // `status=x&status=1` reports the bad digit, while `status=1&status=x` reports the
        // duplicate.
        if (seen) return Err(query_rejection(fmt::format("duplicate field `{}`", key)));
        seen = true;
        if (query == ResourceQuery::task_status) {
            auto status = query_i32(value);
            if (!status.ok()) return Err(query_rejection(status.error()));
            taken.status = status.value();
        } else {
            auto flag = query_bool(value);
            if (!flag.ok()) return Err(query_rejection(flag.error()));
            taken.delete_files = flag.value();
        }
    }
    return taken;
}

// Steps before the token: the path parameter, the query and the body the listener collected.
Result<TakenInputs, http::HttpResponse> take_inputs(const ResourceRoute& route, RouteRequest& request) {
    TakenInputs taken;
    if (!route.param.empty()) {
        auto param = path_param(request.path_param, route.param);
        if (!param.ok()) return Err(std::move(param).error());
        taken.param = std::move(param).value();
    }
    if (route.query != ResourceQuery::none) {
        // `taken` goes through take_query and comes back with the path parameter still in it. On a
        // refusal the whole record is dropped.
        auto read = take_query(route.query, request.request.target, std::move(taken));
        if (!read.ok()) return read;
        taken = std::move(read).value();
    }
    // A route without a body leaves whatever was sent unread.
    if (route.takes_body) taken.body = std::move(request.request.body);
    return taken;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        // The last piece has no "&", and the npos from find is cut down to the text's length.
        const auto end = std::min(query.find('&'), query.size());
        const std::string_view piece = query.substr(0, end);
        // The separator goes with its piece. For `a=1&b`, end is 3 and four characters are
        // dropped, leaving `b`; there end equals the size, so just that one character is dropped
        // and the loop ends.
        query.remove_prefix(end == query.size() ? end : end + 1);
        if (piece.empty()) continue;
        const auto equals = piece.find('=');
        // Without an "=", substr takes the whole piece as the name and the value is empty. A bare
        // `deleteFiles` is thus refused by query_bool and does not count as true.
        const std::string_view name = piece.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
        // Decoding comes after both splits, so an escaped `%26` or `%3D` stays part of its name or
        // value and never acts as a separator.
        pairs.emplace_back(text::to_valid_utf8(text::percent_decode(name, true)),
                           text::to_valid_utf8(text::percent_decode(value, true)));
    }
    return pairs;
}

Result<std::string, http::HttpResponse> path_param(std::string_view raw, std::string_view name) {
    std::string decoded = text::percent_decode(raw, false);
    // form_pairs replaces bad bytes, but here they are refused: the segment names a record, and a
    // replaced byte would name a different one to the host.
    if (!text::is_valid_utf8(decoded)) {
        return Err(http::HttpResponse::text(400, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", name)));
    }
    return decoded;
}

Result<std::int32_t, std::string> query_i32(std::string_view text) {
    if (text.empty()) return Err(std::string("cannot parse integer from empty string"));
    bool negative = false;
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
        // A lone sign is reported as an invalid digit; the empty-string reason is kept for a text
        // with no characters at all.
        if (digits.empty()) return Err(std::string("invalid digit found in string"));
    }
    // Digit by digit, as far as the text goes: an overflow found before a bad character wins.
    std::int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return Err(std::string("invalid digit found in string"));
        // Negative numbers are built downwards, so -2147483648 is reached without its positive
        // twin, which would not fit. The range checks run after each digit, so the next
        // multiplication by ten stays far inside 64 bits. For `2147483648`, nine digits give
        // 214748364 and the tenth gives 2147483648, one above the limit.
        value = value * 10 + (negative ? -(c - '0') : c - '0');
        if (value > INT32_MAX) return Err(std::string("number too large to fit in target type"));
        if (value < INT32_MIN) return Err(std::string("number too small to fit in target type"));
    }
    return static_cast<std::int32_t>(value);
}

Result<bool, std::string> query_bool(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return Err(std::string("provided string was not `true` or `false`"));
}

// `state` and `request` are taken by value, so they live in the coroutine's frame until the reply
// is done. `route` is only a reference and must outlive the call, which the namespace-scope
// entries do.
net::awaitable<http::RouteOutcome> serve(const ResourceRoute& route, LocalApiState state, RouteRequest request) {
    // For a route that takes a body, this moves it out of `request`, so the token check below sees
    // the request without it.
    auto taken = take_inputs(route, request);
    if (!taken.ok()) co_return std::move(taken).error();
    if (auto refused = api_auth::require_management_token(*state.config, request.request)) {
        co_return std::move(*refused);
    }
    // `run` gets a reference to the frame's own `state`. The reply has to be awaited before this
    // coroutine ends, or that reference would dangle.
    auto reply = route.run(state, std::move(taken).value());
    http::HttpResponse response = co_await std::move(reply);
    co_return response;
}

// The response is held by value because an awaitable's body does not start until it is awaited,
// after the caller's local is gone.
ResourceReply ready(http::HttpResponse response) { co_return response; }

// `message` is a view read only after the host call finishes, so the text behind it must live that
// long. String literals such as "deleted" do; a temporary string would not.
ResourceReply confirm_reply(HostResult<void> pending, std::string_view message) {
    auto result = co_await std::move(pending);
    if (!result.ok()) co_return api_json::host_error_response(std::move(result).error());
    co_return api_json::message_response(200, true, message);
}

// Unlike the query and path refusals, this is a message reply, and it is made by a route's own
// step, so the token has been accepted by then.
http::HttpResponse validation_refusal(std::string_view message) { return api_json::message_response(400, false, message); }

}  // namespace quorvale::api::api_server
