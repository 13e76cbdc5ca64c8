// capture_request.cpp: the assembly of task-creation and preview requests from a pending capture.
// Neither assembly can fail: they only move and merge members.
#include "protocol/capture_request.hpp"

#include <openssl/evp.h>

#include <utility>

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(CategoryRouteRule)
QUORVALE_JSON_CODEC_IMPL(CategoryRoute)
QUORVALE_JSON_CODEC_IMPL(TaskCreationCall)

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i`, advancing `i` past it; nothing for a broken sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t c = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    if ((lead & 0xE0) == 0xC0) length = 2, c = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0) length = 3, c = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0) length = 4, c = lead & 0x07;
    else return std::nullopt;
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const auto byte = static_cast<unsigned char>(text[i + k]);
        if ((byte & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (byte & 0x3F);
    }
    i += length;
    return c;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// The request's value when it is not blank, else the capture's.
void take_unless_blank(std::string& own, std::string& offered) {
    if (is_blank(own)) own = std::move(offered);
}

// The capture's headers with the request's laid over them; none when nothing is left.
std::optional<HeaderMap> merged_headers(std::optional<HeaderMap> offered, CreateTaskRequest& request) {
    HeaderMap headers = offered ? std::move(*offered) : HeaderMap{};
    // The request's own user agent goes to the daemon separately; a captured header would override it.
    if (!is_blank(request.user_agent) && !headers.empty()) remove_headers_named(headers, "user-agent");
    if (request.headers) {
        for (auto& [name, value] : *request.headers) {
            remove_headers_named(headers, name);
            headers.emplace(name, std::move(value));
        }
        request.headers.reset();
    }
    if (headers.empty()) return std::nullopt;
    return headers;
}

}  // namespace

bool is_blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = next_code_point(text, i);
        if (!c || !is_white_space(*c)) return false;
    }
    return true;
}

bool header_name_matches(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

void remove_headers_named(HeaderMap& headers, std::string_view name) {
    std::erase_if(headers, [&](const auto& entry) { return header_name_matches(entry.first, name); });
}

void add_basic_auth(HeaderMap& headers, std::string_view user, std::string_view password) {
    if (user.empty()) return;
    remove_headers_named(headers, "authorization");
    std::string credentials;
    credentials.reserve(user.size() + 1 + password.size());
    credentials.append(user).append(":").append(password);
    headers.insert_or_assign("Authorization", "Basic " + base64(credentials));
}

TaskCreationCall CreateTaskRequest::apply_capture(DownloadRequest capture, CreateTaskRequest request) {
    // The capture knows best where and how the browser fetched the file: these always win.
    request.url = std::move(capture.url);
    request.method = std::move(capture.method);
    request.body = std::move(capture.body);
    request.audio_url = std::move(capture.audio_url);
    request.torrent_b64.reset();

    TaskCreationCall call;
    if (is_blank(request.file_name)) {
        request.file_name = std::move(capture.filename);
    } else if (!is_blank(capture.filename)) {
        call.name_hint = std::move(capture.filename);
    }
    take_unless_blank(request.save_dir, capture.save_dir);
    take_unless_blank(request.cookies, capture.cookies);
    take_unless_blank(request.referrer, capture.referrer);
    request.headers = merged_headers(std::move(capture.headers), request);

    if (capture.file_size && *capture.file_size > 0) call.hint_file_size = capture.file_size;
    call.request = std::move(request);
    return call;
}

ResolvePreviewRequest CreateTaskRequest::into_preview_request(CreateTaskRequest request) {
    ResolvePreviewRequest preview;
    if (request.headers) preview.extra_headers = std::move(*request.headers);
    add_basic_auth(preview.extra_headers, request.http_user, request.http_password);
    preview.url = std::move(request.url);
    preview.cookies = std::move(request.cookies);
    preview.referrer = std::move(request.referrer);
    preview.user_agent = std::move(request.user_agent);
    return preview;
}

}  // namespace quorvale::protocol
