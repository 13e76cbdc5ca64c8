// upgrade.cpp: the WebSocket layer's own refusals of an upgrade request, in the order a client
// meets them: method GET (405), Connection "upgrade", Upgrade "websocket", Sec-WebSocket-Key,
// Sec-WebSocket-Version "13" (400); and the plain form of a connection's writes of several messages.
#include "base/text.hpp"
#include "http/route_group.hpp"

namespace quorvale::api::http {

namespace {

// Whether one comma-separated item of `value`, trimmed, equals `wanted` ignoring ASCII case.
bool has_item(std::string_view value, std::string_view wanted) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = value.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? value.size() : comma;
        if (iequals_ascii(text::trim_white_space(value.substr(start, end - start)), wanted)) return true;
        if (comma == std::string_view::npos) return false;
        start = comma + 1;
    }
}

}  // namespace

std::optional<HttpResponse> check_upgrade_prerequisites(const HttpRequest& request) {
    if (request.method != "GET") return HttpResponse::text(405, "Request method must be `GET`");
    bool connection_upgrade = false;
    for (std::string_view value : request.headers.all("connection")) connection_upgrade = connection_upgrade || has_item(value, "upgrade");
    if (!connection_upgrade) return HttpResponse::text(400, "Connection header did not include 'upgrade'");
    const std::string* upgrade = request.headers.first("upgrade");
    if (upgrade == nullptr || !iequals_ascii(text::trim_white_space(*upgrade), "websocket")) {
        return HttpResponse::text(400, "`Upgrade` header did not include 'websocket'");
    }
    if (!request.headers.contains("sec-websocket-key")) {
        return HttpResponse::text(400, "`Sec-WebSocket-Key` header missing");
    }
    const std::string* version = request.headers.first("sec-websocket-version");
    if (version == nullptr || text::trim_white_space(*version) != "13") {
        return HttpResponse::text(400, "`Sec-WebSocket-Version` header did not include '13'");
    }
    return std::nullopt;
}

}  // namespace quorvale::api::http

namespace quorvale::api::http {

net::awaitable<bool> WsConnection::write_texts(std::vector<std::string> texts) {
    for (auto& text : texts) {
        const bool written = co_await write_text(std::move(text));
        if (!written) co_return false;
    }
    co_return true;
}

}  // namespace quorvale::api::http
