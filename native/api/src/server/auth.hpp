// auth.hpp: the API token checks. Pure functions of the headers and the current token text (empty
// means none configured); tokens compare in constant time once their lengths are equal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/types.hpp"
#include "server/config.hpp"

namespace quorvale::api {

// Every byte a visible ASCII character (32 to 126) or a horizontal tab.
bool usable_header_text(std::string_view value) noexcept;
// The first value of the header when it is usable as text; none otherwise.
std::optional<std::string_view> usable_header(const http::HeaderList& headers, std::string_view name);

}  // namespace quorvale::api

namespace quorvale::api::api_auth {

struct Refusal {
    unsigned status = 0;
    std::string_view message;
};

inline constexpr std::string_view kNoTokenConfigured =
    "management API requires a token; set one in Settings > API Service";
inline constexpr std::string_view kInvalidToken = "invalid or missing token";
inline constexpr std::string_view kMissingClient = "missing X-Quorvale-Client header";
inline constexpr std::string_view kTooManyFailures = "too many failed attempts; try again later";

std::optional<Refusal> check_management_token(const http::HeaderList& headers, std::string_view token);
std::optional<Refusal> check_download_client(const http::HeaderList& headers, std::string_view token);
// The finished refusal reply, or none when the request may go on.
std::optional<http::HttpResponse> require_management_token(const LocalApiConfig& config, const http::HttpRequest& request);
// The download client's check, counted as the management check is.
std::optional<http::HttpResponse> require_download_client(const LocalApiConfig& config, const http::HttpRequest& request);

// Whether the request presented a key at all (a Bearer authorization or an x-quorvale-token).
bool presents_key(const http::HeaderList& headers);
// The listener's failure count around one check of a key: 429 for an address locked out, else
// the check's own refusal, counted when a key was presented (and 429 when that count says so).
// `check` answers the refusal, none when the key was right.
template <typename Check>
std::optional<Refusal> counted_check(const LocalApiConfig& config, const http::HttpRequest& request,
                                     bool presented, Check check) {
    http::KeyFailureGate* gate = config.key_failures.get();
    if (gate != nullptr && gate->locked_out(request.peer.ip)) return Refusal{429, kTooManyFailures};
    std::optional<Refusal> refused = check();
    if (gate == nullptr) return refused;
    if (!refused) {
        gate->accepted(request.peer.ip);
    } else if (refused->status == 401 && presented && gate->refused(request.peer.ip)) {
        return Refusal{429, kTooManyFailures};
    }
    return refused;
}

}  // namespace quorvale::api::api_auth
