// answers.cpp: the error of a peer's answer, decided first by the agents' error form and then by
// the status, and the status texts that fill the error details.
#include "link/wire/answers.hpp"

#include <cctype>
#include <cstdint>
#include <limits>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"

namespace quorvale::link::wire {

namespace {

namespace json = boost::json;

constexpr log::Logger kLog("quorvale_link::wire");

// Codes without an entry get a fixed placeholder, so status_text can format whatever number a peer
// sends.
std::string_view reason_phrase(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

// The agents' error form: {"success": false, "message": text, ...}.
struct ErrorForm {
    // Compared with the known pairing texts first; otherwise it becomes part of the error detail,
    // except on a 401, where it is dropped.
    std::string message;
    // Decides the error only for a 401; with other statuses it is read but has no effect.
    std::optional<std::string> reason;
    // Used for the log line of a 401 and nowhere else in the decision.
    std::optional<std::int64_t> server_time;
};

// Returns a form only when "success" is the boolean false and "message" is a string. {"success":
// true, "message": "x"}, a missing member or a body that is not a JSON object gives nullopt, and
// the caller then judges by the status. The optional members cannot spoil the form: one of the
// wrong type is left unset.
std::optional<ErrorForm> read_error_form(std::string_view body) {
    boost::system::error_code ec;
    const json::value parsed = json::parse(body, ec);
    // The object test has to come before get_object below, which does not check the kind itself.
    if (ec || !parsed.is_object()) return std::nullopt;
    const json::object& object = parsed.get_object();
    const json::value* success = object.if_contains("success");
    const json::value* message = object.if_contains("message");
    if (success == nullptr || !success->is_bool() || success->get_bool()) return std::nullopt;
    if (message == nullptr || !message->is_string()) return std::nullopt;
    ErrorForm form{std::string(message->get_string()), std::nullopt, std::nullopt};
    if (const json::value* reason = object.if_contains("reason"); reason != nullptr && reason->is_string()) {
        form.reason = std::string(reason->get_string());
    }
    if (const json::value* time = object.if_contains("serverTime")) {
        if (time->is_int64()) form.server_time = time->get_int64();
    }
    return form;
}

// A Location header is only repeated in a message when it is plain visible ASCII.
std::optional<std::string> visible_location(const std::optional<std::string>& location) {
    if (!location) return std::nullopt;
    for (char c : *location) {
        // Refuses spaces, control characters such as CR and LF, and bytes from 0x80 up. Where char
        // is signed those high bytes are negative and meet the first test; where it is unsigned
        // they meet the second.
        if (c <= 0x20 || c >= 0x7F) return std::nullopt;
    }
    return location;
}

// Shared by from_error_form, which compares and stores it, and answered_not_paired, which looks
// for it, so the two cannot drift apart.
constexpr std::string_view kNotPairedReason = "notPaired";

// The order of the tests matters. The two known reasons of a 401 come first, then the pairing
// texts under whatever status they arrive, and only then the status itself. A 500 with the message
// "busy", if that is no pairing text, ends as "peer returned HTTP 500 Internal Server Error:
// busy".
LinkError from_error_form(unsigned status, const ErrorForm& form) {
    if (status == 401) {
        kLog.warn("the peer rejected the link request",
                  {{"reason", form.reason.value_or("")},
                   {"server_time", form.server_time ? std::to_string(*form.server_time) : std::string()}});
        // An absent reason compares unequal to the text, so no separate test for it is needed; a
        // 401 with no reason or an unknown one goes on to the tests below.
        if (form.reason == "clockSkew") return link_error(LinkErrc::clock_skew);
        if (form.reason == kNotPairedReason) {
            // The source is what later separates this refusal from the plain authentication_failed
            // returned further down for other 401 answers.
            return link_error(LinkErrc::authentication_failed).with_source(Error::message(std::string(kNotPairedReason)));
        }
    }
    if (const auto pairing = from_pairing_message(form.message)) return link_error(*pairing);
    if (status == 400) return invalid_payload(form.message);
    if (status == 401) return link_error(LinkErrc::authentication_failed);
    return link_error(LinkErrc::io, fmt::format("peer returned HTTP {}: {}", status_text(status), form.message));
}

// Reached when the body is not the agents' error form. Redirects and other foreign answers become
// not_link_service; a 302 with the location "/login" reads "HTTP 302 Found redirect to /login".
LinkError from_status(unsigned status, const std::optional<std::string>& location) {
    if (status >= 300 && status < 400) {
        if (location) {
            return link_error(LinkErrc::not_link_service,
                              fmt::format("HTTP {} redirect to {}", status_text(status), *location));
        }
        return link_error(LinkErrc::not_link_service, fmt::format("HTTP {} redirect", status_text(status)));
    }
    // These three gateway codes are kept as io errors: a proxy answered in place of the service
    // behind it, which does not show that the address belongs to something else.
    if (status == 502 || status == 503 || status == 504) {
        return link_error(LinkErrc::io,
                          fmt::format("gateway returned HTTP {} (upstream not reachable)", status_text(status)));
    }
    return link_error(LinkErrc::not_link_service,
                      fmt::format("HTTP {}, response is not a Quorvale error", status_text(status)));
}

}  // namespace

// The returned view points into the stored header, so it is valid only while this answer exists
// and its headers are unchanged.
std::optional<std::string_view> PeerAnswer::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (text::equals_ignoring_ascii_case(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::string status_text(unsigned status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// An authentication_failed error without a source is an ordinary 401, so the null test must come
// before display is called.
bool answered_not_paired(const LinkError& error) {
    return error.kind() == LinkErrc::authentication_failed && error.source() != nullptr &&
           error.source()->display() == kNotPairedReason;
}

// The body is viewed, not copied. An empty one fails to parse as JSON, which leads to the decision
// by status.
LinkError decode_peer_response(const PeerAnswer& answer) {
    const std::optional<std::string> location = visible_location(answer.location);
    // An unreadable body counts as an empty one: the status still says what happened.
    const std::string_view body = answer.body_error ? std::string_view() : std::string_view(answer.body);
    // The error form wins over the status: a 502 whose body carries a valid form reports the
    // peer's own message, not an unreachable upstream.
    if (const auto form = read_error_form(body)) return from_error_form(answer.status, *form);
    return from_status(answer.status, location);
}

LinkError body_not_json(unsigned status) {
    return link_error(LinkErrc::not_link_service, fmt::format("HTTP {} but the body is not JSON", status_text(status)));
}

// Keeps two failures apart: a body that could not be read is an io error, while one that arrived
// but does not parse marks the address as not_link_service. The template of the same name in the
// header follows the same split for typed records.
Result<json::value, LinkError> read_json_reply(const PeerAnswer& answer) {
    if (answer.body_error) return Err(link_error(LinkErrc::io, *answer.body_error));
    boost::system::error_code ec;
    json::value parsed = json::parse(answer.body, ec);
    if (ec) return Err(body_not_json(answer.status));
    return parsed;
}

}  // namespace quorvale::link::wire
