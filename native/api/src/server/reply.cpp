// reply.cpp: replies and member writers over the shared compact JSON writer, whose escaping is
// the one the API's clients read: `"` and `\` escaped, \b \t \n \f \r short, other controls as
// \u00xx, everything else (solidus and non-ASCII included) copied.
#include "server/reply.hpp"

#include <chrono>
#include <cmath>

#include "protocol/json_writer.hpp"
#include "server/log_target.hpp"

namespace quorvale::api::api_json {

namespace jw = protocol::json_writer;

namespace {

// Builds the API's JSON replies by appending text to a string instead of assembling a document
// tree. A reply function opens the object with a brace, calls the field writers in the order the
// members should appear, adds the closing brace and passes the text to json_body for status and
// headers. The field writers put the key down first and then exactly one value, so a caller may
// chain them freely. host_error_response sits on top and maps a failed host operation to one of
// these replies.
constexpr std::string_view kJsonType = "application/json";

// no_store is set for the message and link-rejection replies and left out for the plain success
// bodies.
http::HttpResponse json_body(unsigned status, std::string body, bool no_store) {
    http::HttpResponse response;
    response.status = status;
    response.headers.add("content-type", std::string(kJsonType));
    if (no_store) response.headers.add("cache-control", "no-store");
    response.body = std::move(body);
    return response;
}

}  // namespace

// For 404, false and "gone" the body becomes {"success":false,"message":"gone"}; the second field
// writer supplies the comma itself.
http::HttpResponse message_response(unsigned status, bool success, std::string_view message) {
    std::string body = "{";
    field_bool(body, "success", success);
    field_string(body, "message", message);
    body += '}';
    return json_body(status, std::move(body), true);
}

std::uint64_t server_time_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock before 1970 gives a negative count, which the unsigned cast would wrap: -5 would
    // become 18446744073709551611. It is reported as 0 instead.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The message is the same for every rejection; only reason tells the cases apart. serverTime is
// read while the reply is built, not when the request arrived.
http::HttpResponse link_rejection_reply(LinkRejectReason reason) {
    std::string body = "{";
    field_bool(body, "success", false);
    field_string(body, "message", "unauthorized");
    field_string(body, "reason", link_reject_text(reason));
    field_u64(body, "serverTime", server_time_secs());
    body += '}';
    return json_body(401, std::move(body), true);
}

http::HttpResponse task_id_reply(std::string task_id) {
    std::string body = "{";
    field_string(body, "taskId", task_id);
    body += '}';
    return json_body(200, std::move(body), false);
}

http::HttpResponse ok_true() { return json_body(200, R"({"ok":true})", false); }

http::HttpResponse json_reply(std::string body) { return json_body(200, std::move(body), false); }

http::HttpResponse host_error_response(ApiHostError error) {
    using Kind = ApiHostError::Kind;
    // Each listed kind returns from its own case. Internal breaks out to the error log and the 500
    // below, which also catches a value outside the list.
    switch (error.kind()) {
        case Kind::NotFound: return message_response(404, false, error.display());
        case Kind::BadRequest: return message_response(400, false, error.display());
        case Kind::Unavailable:
            kServerLog.warn("local API host unavailable", {{"error", error.display()}});
            return message_response(503, false, error.display());
        case Kind::Conflict: return message_response(409, false, error.display());
        case Kind::Unauthorized: return message_response(401, false, error.display());
        // This kind keeps only its reason: the error's display text is neither sent nor logged,
        // unlike the plain Unauthorized case above.
        case Kind::LinkUnauthorized: return link_rejection_reply(error.reason());
        case Kind::Internal: break;
    }
    kServerLog.error("local API request failed", {{"error", error.display()}});
    return message_response(500, false, error.display());
}

void field_bool(std::string& out, std::string_view key, bool value) {
    jw::field_name(out, key);
    jw::boolean(out, value);
}

void field_string(std::string& out, std::string_view key, std::string_view value) {
    jw::field_name(out, key);
    jw::string(out, value);
}

void field_opt_string(std::string& out, std::string_view key, const std::optional<std::string>& value) {
    jw::field_name(out, key);
    if (value) {
        jw::string(out, *value);
    } else {
        jw::null(out);
    }
}

void field_u64(std::string& out, std::string_view key, std::uint64_t value) {
    jw::field_name(out, key);
    jw::u64(out, value);
}

void field_i64(std::string& out, std::string_view key, std::int64_t value) {
    jw::field_name(out, key);
    jw::i64(out, value);
}

// Widening to 64 bits loses nothing, so both signed widths share one writer.
void field_i32(std::string& out, std::string_view key, std::int32_t value) { field_i64(out, key, value); }

// Commas between elements are written here, before each one but the first: an empty list gives []
// and two texts give ["a","b"].
void field_string_list(std::string& out, std::string_view key, const std::vector<std::string>& values) {
    jw::field_name(out, key);
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        jw::string(out, values[i]);
    }
    out += ']';
}

void field_path_style(std::string& out, std::uint8_t code) {
    field_string(out, "pathStyle", code == 0 ? "windows" : code == 1 ? "posix" : "unknown");
}

void field_opt_f64(std::string& out, std::string_view key, std::optional<double> value) {
    jw::field_name(out, key);
    // JSON has no form for NaN or infinity, so they become null; the key is written in either
    // case.
    if (value && std::isfinite(*value)) {
        jw::f64(out, *value);
    } else {
        jw::null(out);
    }
}

// Widening a float straight to double would expose its rounding error: 0.1f would print as
// 0.10000000149011612. The loop tries one digit first, gets "0.1", sees that it reads back as the
// same float, and writes the double 0.1.
void field_opt_f32(std::string& out, std::string_view key, std::optional<float> value) {
    jw::field_name(out, key);
    if (!value || !std::isfinite(*value)) {
        jw::null(out);
        return;
    }
    // The shortest text that reads back as the same 32-bit value.
    for (int digits = 1; digits <= 9; ++digits) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.*g", digits, static_cast<double>(*value));
        if (std::strtof(buffer, nullptr) == *value) {
            jw::f64(out, std::strtod(buffer, nullptr));
            return;
        }
    }
    // Nine significant digits are enough for a 32-bit IEEE float to survive the round trip, so
    // this line is only a fallback.
    jw::f64(out, static_cast<double>(*value));
}

}  // namespace quorvale::api::api_json
