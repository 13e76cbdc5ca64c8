// capture_request.cpp: the assembly of task-creation and preview requests from a pending capture.
// Neither assembly can fail: they only move and merge members.
#include "protocol/capture_request.hpp"

#include <utility>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "protocol/codec.hpp"
#include "protocol/gateway_results.hpp"
#include "base/text.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(CategoryRouteRule)
QUORVALE_JSON_CODEC_IMPL(CategoryRoute)
QUORVALE_JSON_CODEC_IMPL(TaskCreationCall)

namespace {

// The request's value when it is not blank, else the capture's.
void take_unless_blank(std::string& own, std::string& offered) {
    if (text::is_blank(own)) own = std::move(offered);
}

// The capture's headers with the request's laid over them; none when nothing is left.
std::optional<HeaderMap> merged_headers(std::optional<HeaderMap> offered, CreateTaskRequest& request) {
    HeaderMap headers = offered ? std::move(*offered) : HeaderMap{};
    // The request's own user agent goes to the daemon separately; a captured header would override it.
    if (!text::is_blank(request.user_agent) && !headers.empty()) remove_headers_named(headers, "user-agent");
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

bool header_name_matches(std::string_view a, std::string_view b) { return text::equals_ignoring_ascii_case(a, b); }

void remove_headers_named(HeaderMap& headers, std::string_view name) {
    std::erase_if(headers, [&](const auto& entry) { return header_name_matches(entry.first, name); });
}

void add_basic_auth(HeaderMap& headers, std::string_view user, std::string_view password) {
    if (user.empty()) return;
    remove_headers_named(headers, "authorization");
    std::string credentials;
    credentials.reserve(user.size() + 1 + password.size());
    credentials.append(user).append(":").append(password);
    headers.insert_or_assign("Authorization", "Basic " + base64::encode(credentials));
}

TaskCreationCall CreateTaskRequest::apply_capture(DownloadRequest capture, CreateTaskRequest request) {
    // The capture knows best where and how the browser fetched the file: these always win.
    request.url = std::move(capture.url);
    request.method = std::move(capture.method);
    request.body = std::move(capture.body);
    request.audio_url = std::move(capture.audio_url);
    request.torrent_b64.reset();

    TaskCreationCall call;
    if (text::is_blank(request.file_name)) {
        request.file_name = std::move(capture.filename);
    } else if (!text::is_blank(capture.filename)) {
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
