// download_request.hpp: one download offered to the agent from outside, typically by a browser.
// Its file name member is `filename`, all lower case; a `fileName` member is skipped as unknown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/create_task.hpp"
#include "protocol/record.hpp"

namespace quorvale::protocol {

struct DownloadRequest {
    std::string url;
    std::string filename;
    std::string save_dir;
    std::string referrer;
    std::string cookies;
    std::optional<HeaderMap> headers;
    std::optional<std::int64_t> file_size;  // as far as the offering side knows; negative is carried
    std::optional<std::string> mime_type;
    std::optional<std::string> method;
    std::optional<RequestBody> body;
    std::optional<std::string> audio_url;

    bool operator==(const DownloadRequest&) const = default;
    QUORVALE_JSON_CODEC(DownloadRequest);

    static constexpr auto json_record() {
        using R = DownloadRequest;
        return record("DownloadRequest",
                      field("url", &R::url),
                      field("filename", &R::filename, or_default),
                      field("saveDir", &R::save_dir, or_default),
                      field("referrer", &R::referrer, or_default),
                      field("cookies", &R::cookies, or_default),
                      field("headers", &R::headers, or_default),
                      field("fileSize", &R::file_size, or_default),
                      field("mimeType", &R::mime_type, or_default),
                      field("method", &R::method, or_default),
                      field("body", &R::body, or_default),
                      field("audioUrl", &R::audio_url, or_default));
    }
};

// The longest address a download offered from outside may have. Browsers send far shorter ones;
// a longer one is refused so that no entry of the pending captures can grow without end.
inline constexpr std::size_t kMaxCaptureUrlBytes = 65536;

// Whether `url` may become a download offered from outside: at most kMaxCaptureUrlBytes bytes
// and no ASCII control character (U+0000 to U+001F, U+007F), which would cut the address short
// or reach the engine's requests and logs raw.
bool is_capturable_url(std::string_view url) noexcept;

// The bytes the names and values of `headers` hold.
std::size_t header_bytes(const std::optional<HeaderMap>& headers) noexcept;
// The bytes the texts of `request` hold: what a pending capture of it keeps in memory.
std::size_t request_bytes(const DownloadRequest& request) noexcept;

}  // namespace quorvale::protocol
