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

std::optional<Refusal> check_management_token(const http::HeaderList& headers, std::string_view token);
std::optional<Refusal> check_download_client(const http::HeaderList& headers, std::string_view token);
// The finished refusal reply, or none when the request may go on.
std::optional<http::HttpResponse> require_management_token(const LocalApiConfig& config, const http::HeaderList& headers);

}  // namespace quorvale::api::api_auth
