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

// The base URL with its path set to "/exports/{id}" (the id as one path segment) and no query.
Result<std::string, std::string> export_url(std::string_view base_url, std::string_view export_id);

// The entry's content: the masked and sanitised document, or {"error":"..."} and a line feed.
net::awaitable<std::string> fetch_daemon_export(const DoctorContext& context);

// The bytes as one JSON document (white space may follow), deep enough for any export.
std::optional<boost::json::value> parse_document(std::string_view bytes);

}  // namespace quorvale::agent::diagnostics
