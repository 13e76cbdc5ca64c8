// daemon_export.cpp: fetching, masking and sanitising the engine's diagnostics document.
#include "diagnostics/daemon_export.hpp"

#include <limits>

#include <boost/beast/http/status.hpp>
#include <boost/json/parser.hpp>
#include <fmt/format.h>

#include "async/clock.hpp"
#include "base/ascii.hpp"
#include "daemon_client/engine_client.hpp"
#include "diagnostics/log_target.hpp"
#include "http_client/factories.hpp"
#include "log_export/log_export.hpp"
#include "protocol/json_writer.hpp"

namespace quorvale::agent::diagnostics {

namespace json = boost::json;
using ports::DiagnosticError;

namespace {

// Works on the lowercased name in two passes: first for fragments as written, then with the
// separators taken out. A fragment counts anywhere in the name, so "sessionToken" and
// "token_count" are both masked.
bool secret_member(std::string_view name) {
    const std::string lower = text::to_ascii_lower(name);
    // "webhook.endpoints" and "proxy_username" hold none of the fragments below, so they have to
    // be matched as whole names.
    if (lower == "webhook.endpoints" || lower == "proxy_username" || lower == "proxy_password") return true;
    for (std::string_view part : {"password", "secret", "token", "authorization", "cookie"}) {
        if (lower.find(part) != std::string::npos) return true;
    }
    // "api_key", "apiKey", "X-Api-Key", "private-key", "credentials" in every spelling.
    std::string joined;
    // Joining lets one fragment cover every spelling: "X-Api-Key" is "x-api-key" in lower case and
    // "xapikey" here, which contains "apikey".
    for (const char c : lower) {
        if (c != '_' && c != '-' && c != '.' && c != ' ') joined += c;
    }
    for (std::string_view part : {"apikey", "accesskey", "privatekey", "passwd", "credential"}) {
        if (joined.find(part) != std::string::npos) return true;
    }
    return false;
}

DiagnosticError export_failure(std::string text) {
    return DiagnosticError{.kind = DiagnosticError::Kind::log_export, .text = std::move(text)};
}

// The document itself, or why it could not be had.
net::awaitable<Result<std::string, DiagnosticError>> fetch_document(const DoctorContext& context) {
    // Two layers come back: an empty outer value means the time ran out, and the inner result
    // carries the engine's own error. The outer one must be tested first.
    auto prepare = async::with_timeout(async::system_clock(), kDaemonExportLimit,
                                       context.daemon->call_value("daemon.diagnostics.prepareLogExport", std::nullopt));
    auto prepared = co_await std::move(prepare);
    if (!prepared) co_return Err(export_failure("prepareLogExport timed out"));
    if (!prepared->ok()) {
        // An error the engine answered with keeps its own kind and data; the other failures in
        // this function become log_export errors.
        co_return Err(DiagnosticError{.kind = DiagnosticError::Kind::daemon,
                                      .text = prepared->error().message,
                                      .daemon = daemon_client::error_data_of(prepared->error())});
    }
    const json::value& reply = prepared->value();
    // A reply that is not an object is treated like a missing id, so the next test has a null
    // pointer to check before it looks at the type.
    const json::value* id = reply.is_object() ? reply.get_object().if_contains("exportId") : nullptr;
    if (id == nullptr || !id->is_string() || id->get_string().empty()) {
        co_return Err(export_failure("prepareLogExport returned no exportId"));
    }
    // One copy: a session that changes meanwhile does not mix two sessions' address and token.
    const auto session = context.daemon->http_endpoint().current();
    if (!session) co_return Err(export_failure("daemon session is not established"));
    auto url = export_url(session->base_url, std::string_view(id->get_string()));
    if (!url.ok()) co_return Err(export_failure(url.error()));

    // The limit applies afresh to this request, so the RPC and the download may each use the full
    // five seconds. The request bypasses any proxy because it carries the session's credential to
    // the engine's own address.
    auto factory = http_client::make_factory([] {
        http_client::ClientBuilder builder;
        builder.without_proxy();
        builder.request_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDaemonExportLimit);
        return builder;
    });
    auto building = http_client::build_on_blocking_pool(std::move(factory));
    auto client = co_await std::move(building);
    if (!client.ok()) co_return Err(export_failure(client.error().display()));
    http_client::Request request;
    request.url = std::move(url).value();
    request.headers.emplace_back("Authorization", "Bearer " + session->credential);
    // No practical size cap: the whole export is held in memory, however long it is.
    auto fetching = client.value().fetch(std::move(request), std::numeric_limits<std::size_t>::max());
    auto answer = co_await std::move(fetching);
    if (!answer.ok()) co_return Err(export_failure(answer.error().display()));
    const long status = answer.value().status();
    // Any 2xx passes, even one with an empty body; that body then fails to parse and ends up as
    // the "not JSON" object. A 404 gives "daemon export returned 404 Not Found".
    if (status < 200 || status > 299) {
        const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
        co_return Err(export_failure(fmt::format("daemon export returned {} {}", status, std::string_view(reason.data(), reason.size()))));
    }
    co_return std::move(answer.value().body);
}

}  // namespace

namespace {

// Members with secret names become "***" at any depth; with `values`, every other string value is
// cleaned by the log rules as well.
void mask_members(json::value& value, bool values) {
    if (value.is_string()) {
        if (!values) return;
        const json::string& text = value.get_string();
        const std::string_view before(text.data(), text.size());
        // The cleaned text is a separate string, because `before` still points into the value that
        // the next line may overwrite.
        std::string masked = log_export::apply_sanitize_rules(before);
        if (masked != before) value = std::move(masked);
        return;
    }
    // Elements have no name of their own, so only their content decides. An array under a secret
    // name never gets here, as its parent member was replaced whole.
    if (value.is_array()) {
        for (auto& element : value.get_array()) mask_members(element, values);
        return;
    }
    if (!value.is_object()) return;
    for (auto& member : value.get_object()) {
        if (secret_member(member.key())) {
            // The whole value goes, whatever its type, and nothing below it is visited:
            // {"token":{"a":1}} becomes {"token":"***"}.
            member.value() = "***";
        } else {
            mask_members(member.value(), values);
        }
    }
}

}  // namespace

void redact_json(json::value& value) { mask_members(value, false); }

void mask_json(json::value& value) { mask_members(value, true); }

// The path is reset to the root before the segments are added, so a path already in the base URL
// cannot end up in front: id "42" gives "/exports/42".
Result<std::string, std::string> export_url(std::string_view base_url, std::string_view export_id) {
    auto based = daemon_client::with_path(base_url, "/");
    if (!based.ok()) return Err(std::move(based).error());
    std::vector<std::string> segments{"exports", std::string(export_id)};
    return daemon_client::with_segments(based.value(), segments);
}

std::optional<json::value> parse_document(std::string_view bytes) {
    json::parse_options options;
    // Boost.JSON stops at 32 levels by default, which would turn a deeply nested export into a
    // parse failure.
    options.max_depth = 4096;
    json::parser parser(json::storage_ptr(), options);
    boost::system::error_code error;
    // The whole text must be one complete document; white space may follow it, nothing else.
    parser.write(bytes.data(), bytes.size(), error);
    // Incomplete text is an error too, empty input included, so release() below is reached only
    // with a finished document.
    if (error) return std::nullopt;
    return parser.release();
}

net::awaitable<std::string> fetch_daemon_export(const DoctorContext& context) {
    auto fetching = fetch_document(context);
    auto fetched = co_await std::move(fetching);
    if (!fetched.ok()) {
        // The failure text is written through the JSON string writer, so quotes or line breaks in
        // it cannot break the object.
        const std::string text = fetched.error().display();
        kLog.warn("daemon log export unavailable", {{"error", text}});
        std::string out = R"({"error":)";
        protocol::json_writer::string(out, text);
        out += "}\n";
        co_return out;
    }
    const std::string& body = fetched.value();
    // The log rules see string values only, never the JSON around them, so the entry stays JSON.
    if (auto document = parse_document(body)) {
        // Masking happens on the parsed tree before anything is written out, so the raw body is
        // not copied into this result.
        mask_json(*document);
        std::string pretty;
        protocol::json_writer::pretty(pretty, *document);
        co_return pretty;
    }
    // Not JSON: the cleaned text goes inside an object, since every .json entry must parse.
    std::string out = R"({"error":"daemon export is not JSON","text":)";
    // Without a tree there are no member names to judge, so only the log rules apply here. They
    // run on the plain text before it is escaped.
    protocol::json_writer::string(out, log_export::apply_sanitize_rules(body));
    out += "}\n";
    co_return out;
}

}  // namespace quorvale::agent::diagnostics
