// errors.cpp: the fixed forms of a failed cloud call and the decoding of the cloud's error bodies.
#include "cloud/errors.hpp"

#include <algorithm>

#include <boost/beast/http/status.hpp>

#include "base/text.hpp"
#include "cloud/log_target.hpp"
#include "protocol/cloud_answers.hpp"

namespace quorvale::agent::cloud {

namespace {

bool retryable_status(unsigned status) { return status == 429 || (status >= 500 && status <= 599); }

// The first `limit` characters (code points) of `text`.
std::string first_characters(std::string_view text, std::size_t limit) {
    // The length of each character is taken from its lead byte alone, so the text must already be
    // valid UTF-8. With a limit of 2, "aé€" steps 1 and then 2 bytes and gives the 3 bytes of
    // "aé".
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < text.size() && count < limit) {
        const auto byte = static_cast<unsigned char>(text[at]);
        std::size_t length = 1;
        if (byte >= 0xF0) length = 4;
        else if (byte >= 0xE0) length = 3;
        else if (byte >= 0xC0) length = 2;
        at += length;
        ++count;
    }
    // A lead byte near the end can carry `at` past the text, so the cut is held to its size.
    return std::string(text.substr(0, std::min(at, text.size())));
}

// The last two arguments are both bool and easy to swap: first whether a retry may help, then
// whether the cloud was not reached.
CloudError make(std::optional<std::uint16_t> status, std::optional<std::string> code, std::string message,
                bool retryable, bool unreachable) {
    CloudError error;
    error.status = status;
    error.code = std::move(code);
    error.message = std::move(message);
    error.retryable = retryable;
    error.unreachable = unreachable;
    return error;
}

}  // namespace

std::optional<protocol::ErrorReason> reason_for_code(std::string_view code) {
    return CloudError::reason_for_code(code);
}

// A number Beast does not know keeps its digits: 299 gives "299 <unknown status code>".
std::string status_text(unsigned status) {
    namespace http = boost::beast::http;
    const auto known = http::int_to_status(status);
    if (known == http::status::unknown) return std::to_string(status) + " <unknown status code>";
    return std::to_string(status) + " " + std::string(http::obsolete_reason(known));
}

// The one form here marked unreachable. It has no status, and it is retryable because the same
// request may succeed later.
CloudError transport_error(std::string message) { return make(std::nullopt, std::nullopt, std::move(message), true, true); }

CloudError client_construction_error(const std::string& detail) {
    return make(std::nullopt, "internal", "cloud HTTP client: " + detail, false, false);
}

// Keeps the status even though it was a success, so a 200 with a broken body reads "VodaVuroz HTTP
// 200 OK: response body could not be decoded: ...".
CloudError undecodable_answer(unsigned status, const std::string& parser_message) {
    return make(static_cast<std::uint16_t>(status), "invalidResponse",
                "VodaVuroz HTTP " + status_text(status) + ": response body could not be decoded: " + parser_message,
                false, false);
}

CloudError invalid_response(std::string message) {
    return make(std::nullopt, "invalidResponse", std::move(message), false, false);
}

// Carries 401 even when no request was made, as when the session holds no access token, so callers
// can treat both cases alike.
CloudError authentication_required() { return make(401, "unauthorized", "authentication required", false, false); }

CloudError session_changed() {
    return make(std::nullopt, "session_changed", "account-scoped response belongs to an ended session", false, false);
}

CloudError invalid_argument(std::string message) {
    return make(std::nullopt, "invalidArgument", std::move(message), false, false);
}

CloudError persistence_error(const std::string& store_error) {
    return make(std::nullopt, "internal", "agent state persistence failed: " + store_error, false, false);
}

// Whether a retry may help depends on the status alone, not on the code in the body. A 503 with
// the plain body " busy " gives "VodaVuroz HTTP 503: busy", no code, and retryable.
CloudError decode_error_body(unsigned status, std::string_view body) {
    const auto code_status = static_cast<std::uint16_t>(status);
    const std::string number = std::to_string(status);
    auto parsed = protocol::CloudErrorBody::from_json(body);
    if (parsed.ok()) {
        auto& read = parsed.value();
        std::string message = read.message ? *read.message : "VodaVuroz HTTP " + number;
        return make(code_status, read.code, std::move(message), retryable_status(status), false);
    }
    // Made valid first because first_characters trusts the lead bytes, and trimmed before the cut
    // so that leading white space does not use up the 200 characters.
    const std::string decoded = text::to_valid_utf8(body);
    const std::string excerpt = first_characters(text::trim_white_space(decoded), 200);
    kLog.debug("VodaVuroz error body is not {code, message} JSON", {{"status", number}, {"body", excerpt}});
    std::string message = excerpt.empty() ? "VodaVuroz HTTP " + number : "VodaVuroz HTTP " + number + ": " + excerpt;
    return make(code_status, std::nullopt, std::move(message), retryable_status(status), false);
}

}  // namespace quorvale::agent::cloud
