// request_reader.hpp: reading a request body into its record, and the reply a route gives when
// that fails: 400, the route's prefix and the reader's text with its line and column.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "http/types.hpp"
#include "protocol/deep_values.hpp"
#include "server/reply.hpp"

namespace quorvale::api::api_server {

// The failure prefixes of the routes that read a body.
namespace body_prefix {
inline constexpr std::string_view kCreate = "invalid create payload: ";
inline constexpr std::string_view kPayload = "invalid payload: ";
inline constexpr std::string_view kSiteAuth = "invalid site auth payload: ";
inline constexpr std::string_view kResolvePreview = "invalid resolve preview payload: ";
inline constexpr std::string_view kCreateGroup = "invalid create group payload: ";
inline constexpr std::string_view kRssSource = "invalid rss source payload: ";
inline constexpr std::string_view kRssItemAction = "invalid rss item action payload: ";
inline constexpr std::string_view kRssValidate = "invalid rss validate payload: ";
inline constexpr std::string_view kDownload = "invalid download payload: ";
inline constexpr std::string_view kLinkHello = "invalid link hello payload: ";
inline constexpr std::string_view kLinkReveal = "invalid link reveal payload: ";
inline constexpr std::string_view kLinkConfirm = "invalid link confirm payload: ";
inline constexpr std::string_view kPairApprove = "invalid pair approve payload: ";
inline constexpr std::string_view kDiscovery = "invalid discovery payload: ";
inline constexpr std::string_view kProbe = "invalid probe payload: ";
inline constexpr std::string_view kPairBegin = "invalid pair begin payload: ";
inline constexpr std::string_view kPairFinish = "invalid pair finish payload: ";
inline constexpr std::string_view kLinkTask = "invalid link task payload: ";
}  // namespace body_prefix

// The refusal of a body that does not read: 400 with the prefix and the reader's whole text.
http::HttpResponse body_refusal(std::string_view prefix, const ErrorBase& error);

// Reads `body` as one T in one pass over its text; the refusal reply when it does not read.
// Members T does not declare are dropped however deep they nest; what T reads may nest 128 levels.
// A download's `body` (`RequestBody`) is taken only as an object here, as the API's Parts read it.
template <typename T>
Result<T, http::HttpResponse> read_body(std::string_view body, std::string_view prefix) {
    auto read = T::from_json(body, protocol::json_text::DeepValues::skip_in_api_request);
    if (!read.ok()) return Err(body_refusal(prefix, read.error()));
    return std::move(read).value();
}

// A body that is one object of texts (a name given twice keeps the later value).
Result<std::map<std::string, std::string>, http::HttpResponse> read_text_map(std::string_view body,
                                                                            std::string_view prefix);

}  // namespace quorvale::api::api_server
