// daemon_export.hpp: the engine's own diagnostics document for the support bundle: asked for by
// RPC, fetched from the engine's HTTP service, masked by member name and sanitised. A failure
// never fails the bundle; it becomes a small error object in its place.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "diagnostics/doctor.hpp"

namespace quorvale::agent::diagnostics {

inline constexpr std::chrono::seconds kDaemonExportLimit{5};

// Replaces, at any depth, the value of every member whose name marks it as secret by "***".
void redact_json(boost::json::value& value);
// The same, and every other string value at any depth cleaned by the log rules (credentials in
// URLs, token-like query and fragment parameters, authorization-like headers): what the bundle
// writes of any JSON it collects.
void mask_json(boost::json::value& value);

// The base URL with its path set to "/exports/{id}" (the id as one path segment) and no query.
Result<std::string, std::string> export_url(std::string_view base_url, std::string_view export_id);

// The entry's content, always one JSON document and a line feed: the masked document, or
// {"error":"..."} (with the cleaned "text" of a body that is not JSON).
net::awaitable<std::string> fetch_daemon_export(const DoctorContext& context);

// The bytes as one JSON document (white space may follow), deep enough for any export.
std::optional<boost::json::value> parse_document(std::string_view bytes);

}  // namespace quorvale::agent::diagnostics
