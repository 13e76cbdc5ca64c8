// download_request.cpp: one download offered to the agent from outside.
// All routines come from the record's member table.
#include "protocol/download_request.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "protocol/codec.hpp"
#include "protocol/download_scheme.hpp"

namespace quorvale::protocol {

// Judges and measures a download offered from outside. One check bounds the address and refuses
// control characters, another compares its scheme with a fixed list, and neither calls the other.
// The size functions add up the text held in the headers, the body and the request's own members.
QUORVALE_JSON_CODEC_IMPL(DownloadRequest)

namespace {

std::size_t body_bytes(const RequestBody& body) noexcept {
    return std::visit(
        [](const auto& value) -> std::size_t {
            using T = std::decay_t<decltype(value)>;
            // Each kind of body keeps its text elsewhere. Form data counts a field name once,
            // however many values it has: "a" with "xy" and "z" gives 4.
            if constexpr (std::is_same_v<T, RequestBody::FormData>) {
                std::size_t total = 0;
                for (const auto& [name, values] : value.fields) {
                    total += name.size();
                    for (const auto& text : values) total += text.size();
                }
                return total;
            } else if constexpr (std::is_same_v<T, RequestBody::Urlencoded>) {
                return value.raw.size();
            } else {
                return value.bytes_b64.size() + (value.content_type ? value.content_type->size() : 0);
            }
        },
        body.value);
}

}  // namespace

bool is_capturable_url(std::string_view url) noexcept {
    // The length is tested first, so an overlong address is never scanned. An empty one passes.
    return url.size() <= kMaxCaptureUrlBytes && std::none_of(url.begin(), url.end(), text::is_ascii_control);
}

bool has_download_scheme(std::string_view url) noexcept {
    constexpr std::string_view kSchemes[] = {"http", "https", "ftp", "ftps", "magnet", "ed2k", "thunder"};
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view scheme = url.substr(0, colon);
    return std::any_of(std::begin(kSchemes), std::end(kSchemes), [&](std::string_view known) {
        return text::equals_ignoring_ascii_case(known, scheme);
    });
}

std::size_t header_bytes(const std::optional<HeaderMap>& headers) noexcept {
    std::size_t total = 0;
    if (headers) {
        for (const auto& [name, value] : *headers) total += name.size() + value.size();
    }
    return total;
}

// Counts text lengths only, so the file size and the containers' own overhead are left out.
std::size_t request_bytes(const DownloadRequest& request) noexcept {
    std::size_t total = request.url.size() + request.filename.size() + request.save_dir.size() +
                        request.referrer.size() + request.cookies.size() + header_bytes(request.headers);
    // The list holds pointers, so the optional texts are measured without being copied.
    for (const auto* text : {&request.mime_type, &request.method, &request.audio_url}) {
        if (*text) total += (*text)->size();
    }
    if (request.body) total += body_bytes(*request.body);
    return total;
}

}  // namespace quorvale::protocol
