// auth.cpp: the management check and the download-client check.
#include "server/auth.hpp"

#include "base/constant_time.hpp"
#include "server/reply.hpp"

namespace quorvale::api {

// An empty value passes, since no byte breaks the rule. The cast gives bytes above 127 their
// positive value, so 0xE9 is tested as 233 and refused.
bool usable_header_text(std::string_view value) noexcept {
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 32 || byte > 126)) return false;
    }
    return true;
}

// The returned view points into the string held by `headers` and must not outlive it. An absent
// header and an unusable one look the same to the caller.
std::optional<std::string_view> usable_header(const http::HeaderList& headers, std::string_view name) {
    const std::string* value = headers.first(name);
    if (value == nullptr || !usable_header_text(*value)) return std::nullopt;
    return std::string_view(*value);
}

}  // namespace quorvale::api

namespace quorvale::api::api_auth {

std::optional<Refusal> check_management_token(const http::HeaderList& headers, std::string_view token) {
    // Must come first: below, an absent token header is read as empty text, which would equal an
    // empty configured token.
    if (token.empty()) return Refusal{403, kNoTokenConfigured};
    constexpr std::string_view kBearer = "Bearer ";
    if (auto authorization = usable_header(headers, "authorization")) {
        // The prefix is matched with its exact case and its space, so "Bearer abc" compares "abc".
        // A mismatch is not final, because the x-quorvale-token header is tried next.
        if (authorization->size() >= kBearer.size() && authorization->starts_with(kBearer) &&
            constant_time_equals(authorization->substr(kBearer.size()), token)) {
            return std::nullopt;
        }
    }
    if (constant_time_equals(usable_header(headers, "x-quorvale-token").value_or(""), token)) return std::nullopt;
    return Refusal{401, kInvalidToken};
}

// The client header needs some text, but its content is not compared with anything. The token
// matters only when one is configured.
std::optional<Refusal> check_download_client(const http::HeaderList& headers, std::string_view token) {
    const auto client = usable_header(headers, "x-quorvale-client");
    if (!client || client->empty()) return Refusal{403, kMissingClient};
    if (token.empty()) return std::nullopt;
    if (constant_time_equals(usable_header(headers, "x-quorvale-token").value_or(""), token)) return std::nullopt;
    return Refusal{401, kInvalidToken};
}

bool presents_key(const http::HeaderList& headers) {
    const auto authorization = usable_header(headers, "authorization");
    return (authorization && authorization->starts_with("Bearer ")) || headers.first("x-quorvale-token") != nullptr;
}

std::optional<http::HttpResponse> require_management_token(const LocalApiConfig& config,
                                                           const http::HttpRequest& request) {
    // Holding the snapshot keeps the text alive through the check, even if the configured token is
    // replaced meanwhile.
    const auto token = config.token_snapshot();
    auto refused = counted_check(config, request, presents_key(request.headers),
                                 [&] { return check_management_token(request.headers, *token); });
    if (refused) return api_json::message_response(refused->status, false, refused->message);
    return std::nullopt;
}

std::optional<http::HttpResponse> require_download_client(const LocalApiConfig& config,
                                                          const http::HttpRequest& request) {
    const auto token = config.token_snapshot();
    // Looks at this header alone, because check_download_client never reads a Bearer
    // authorization.
    const bool presented = request.headers.first("x-quorvale-token") != nullptr;
    auto refused = counted_check(config, request, presented, [&] { return check_download_client(request.headers, *token); });
    if (refused) return api_json::message_response(refused->status, false, refused->message);
    return std::nullopt;
}

}  // namespace quorvale::api::api_auth
