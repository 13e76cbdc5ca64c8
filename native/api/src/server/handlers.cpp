// handlers.cpp: /ping, /download, /download/batch and POST /jsonrpc.
#include "server/handlers.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/constant_time.hpp"
#include "base/text.hpp"
#include "jsonrpc/parse.hpp"
#include "protocol/api_bodies.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/tape.hpp"
#include "server/auth.hpp"
#include "server/host.hpp"
#include "server/log_target.hpp"
#include "server/reply.hpp"
#include "server/request_reader.hpp"

namespace quorvale::api::api_server {

namespace json = boost::json;

namespace {

// Text of nothing but white space counts as blank, just like empty text. url_count, both batch
// forms and submit_download share this one test, so they agree on what a missing URL is.
bool blank(std::string_view text) { return text::trim_white_space(text).empty(); }

// Lines (split at line feeds) that hold more than white space.
std::size_t url_count(std::string_view urls) {
    // The text is cut at each line feed and the last piece is tested too, so text without a line
    // feed is one line. "a\n\nb\n" gives the pieces "a", "", "b" and "", and the count is 2.
    std::size_t count = 0;
    while (true) {
        const auto end = urls.find('\n');
        if (!blank(urls.substr(0, end))) ++count;
        if (end == std::string_view::npos) break;
        urls.remove_prefix(end + 1);
    }
    return count;
}

std::string masked_line(std::string_view line) {
    std::string out;
    const auto scheme_end = line.find("://");
    std::size_t rest = 0;
    if (scheme_end != std::string_view::npos) {
        const std::size_t authority = scheme_end + 3;
        // The authority ends at the first '/', '?' or '#', so an '@' in a path or query is not
        // taken for the end of the userinfo. With none of the three, find_first_of gives npos and
        // std::min turns it into the line's length.
        const std::size_t authority_end = std::min(line.find_first_of("/?#", authority), line.size());
        // Searching from the back covers a password that itself holds an '@'. The search may run
        // back past the scheme, hence the check against authority below.
        const std::size_t at = line.substr(0, authority_end).rfind('@');
        if (at != std::string_view::npos && at >= authority) {
            out.append(line.substr(0, authority));
            out += "***";
            // Copying resumes at the '@' itself, so the log still shows that a userinfo was there.
            rest = at;
        }
    }
    const std::size_t query = line.find('?', rest);
    if (query == std::string_view::npos) {
        out.append(line.substr(rest));
        return out;
    }
    out.append(line.substr(rest, query + 1 - rest));
    out += "***";
    if (const auto fragment = line.find('#', query); fragment != std::string_view::npos) out.append(line.substr(fragment));
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// The shared members of the `urls` form, read leniently: a member of another kind is left out.
void read_shared_members(const json::object& body, protocol::DownloadRequest& request) {
    if (const auto* headers = body.if_contains("headers"); headers != nullptr && headers->is_object()) {
        protocol::HeaderMap map;
        for (const auto& member : headers->get_object()) {
            // A member whose value is not a string is skipped on its own; the other headers are
            // still taken.
            if (member.value().is_string()) map[std::string(member.key())] = std::string(member.value().get_string());
        }
        // With no string member found, request.headers stays unset instead of holding an empty
        // map.
        if (!map.empty()) request.headers = std::move(map);
    }
    const auto text_of = [&](std::string_view name) {
        const auto* value = body.if_contains(name);
        return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
    };
    request.save_dir = text_of("saveDir");
    request.referrer = text_of("referrer");
    request.cookies = text_of("cookies");
    if (const auto* size = body.if_contains("fileSize")) {
        if (size->is_int64()) request.file_size = size->get_int64();
        // The parsed number may be held as signed or unsigned. An unsigned value is cast only if
        // it fits: 9223372036854775808, one above INT64_MAX, leaves file_size as it was, and so
        // does a number held as a double.
        if (size->is_uint64() && size->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
            request.file_size = static_cast<std::int64_t>(size->get_uint64());
        }
    }
}

// Builds one request whose url holds one kept element after another, separated by line feeds.
// Elements that are not strings or are blank are dropped silently; only when nothing is left is
// the batch refused. Kept strings are not trimmed.
Result<protocol::DownloadRequest, std::string> from_urls(const json::object& body, const json::array& urls) {
    std::vector<std::string> kept;
    for (const auto& element : urls) {
        if (element.is_string() && !blank(element.get_string())) kept.emplace_back(element.get_string());
    }
    if (kept.empty()) return Err(std::string("urls is empty"));
    protocol::DownloadRequest request;
    request.url = joined(kept);
    read_shared_members(body, request);
    return request;
}

// Merges the items into one request. The cookies, referrer, save directory and headers are each
// taken from the first item that has them, so they can come from different items. For cookies ""
// and "a=1" in two items, the result is "a=1".
Result<protocol::DownloadRequest, std::string> from_items(const json::array& items) {
    std::vector<protocol::DownloadRequest> read = protocol::download_request::valid_items(items);
    if (read.empty()) return Err(std::string("items is empty or invalid"));
    std::vector<std::string> urls;
    protocol::DownloadRequest request;
    for (auto& item : read) {
        // An item with a blank url adds no line, yet its other members still take part in the
        // merge below.
        if (!blank(item.url)) urls.push_back(item.url);
        if (request.cookies.empty()) request.cookies = item.cookies;
        if (request.referrer.empty()) request.referrer = item.referrer;
        if (request.save_dir.empty()) request.save_dir = item.save_dir;
        // Moving the headers out is fine here because the item is not read again. An empty map
        // does not count, so a later item can still supply headers.
        if (!request.headers && item.headers && !item.headers->empty()) request.headers = std::move(item.headers);
    }
    // Reached when items could be read but each url was blank, which is why the text differs from
    // the refusal above.
    if (urls.empty()) return Err(std::string("no valid urls in items"));
    request.url = joined(urls);
    return request;
}

}  // namespace

std::string masked_for_log(std::string_view urls) {
    std::string out;
    while (true) {
        const auto end = urls.find('\n');
        // Each line is masked by itself, so a '?' in one URL cannot hide the lines after it. The
        // line feeds are put back, which keeps the line count unchanged.
        out += masked_line(urls.substr(0, end));
        if (end == std::string_view::npos) break;
        out += '\n';
        urls.remove_prefix(end + 1);
    }
    return out;
}

net::awaitable<http::RouteOutcome> ping(LocalApiState state, RouteRequest request) {
    (void)request;
    std::string body = "{";
    api_json::field_bool(body, "success", true);
    api_json::field_string(body, "app", "Quorvale");
    api_json::field_string(body, "version", state.config->version);
    api_json::field_string(body, "message", "pong");
    // An agent without a language to report leaves the member out; it is not written as null.
    if (auto language = co_await state.host->ui_language()) api_json::field_string(body, "language", *language);
    // The link members appear together or not at all. Within them only linkPlatform is optional,
    // left out when empty.
    if (auto link = co_await state.host->link_identity()) {
        api_json::field_string(body, "linkFingerprint", link->fingerprint);
        api_json::field_string(body, "linkName", link->name);
        api_json::field_u64(body, "linkProtocol", link->protocol);
        api_json::field_u64(body, "linkControl", link->control);
        if (!link->platform.empty()) api_json::field_string(body, "linkPlatform", link->platform);
    }
    body += '}';
    http::HttpResponse response = api_json::json_reply(std::move(body));
    response.headers.add("cache-control", "no-store");
    co_return response;
}

net::awaitable<http::RouteOutcome> download(LocalApiState state, RouteRequest request) {
    // The client check comes before the body is read, so a refused caller gets the refusal
    // whatever its body holds.
    if (auto refused = api_auth::require_download_client(*state.config, request.request)) co_return std::move(*refused);
    auto read = read_body<protocol::DownloadRequest>(request.request.body, body_prefix::kDownload);
    if (!read.ok()) co_return std::move(read).error();
    protocol::DownloadRequest offered = std::move(read).value();
    co_return co_await submit_download(std::move(state), std::move(offered));
}

// Chooses the form by the kind of the member, not by its mere presence. A `urls` array wins even
// when it is empty, giving "urls is empty" although `items` may be filled; a `urls` of another
// kind is passed over and `items` is tried.
Result<protocol::DownloadRequest, std::string> batch_request(std::string_view body) {
    auto parsed = protocol::json_text::parse_value(body);
    if (!parsed.ok()) return Err("invalid JSON: " + parsed.error().display());
    constexpr std::string_view kNeitherForm = "expected `urls` array or `items` array";
    const auto* object = parsed.value().if_object();
    if (object == nullptr) return Err(std::string(kNeitherForm));
    if (const auto* urls = object->if_contains("urls"); urls != nullptr && urls->is_array()) {
        return from_urls(*object, urls->get_array());
    }
    if (const auto* items = object->if_contains("items"); items != nullptr && items->is_array()) {
        return from_items(items->get_array());
    }
    return Err(std::string(kNeitherForm));
}

net::awaitable<http::RouteOutcome> download_batch(LocalApiState state, RouteRequest request) {
    if (auto refused = api_auth::require_download_client(*state.config, request.request)) co_return std::move(*refused);
    auto built = batch_request(request.request.body);
    if (!built.ok()) co_return api_json::message_response(400, false, built.error());
    // The count is taken from the joined text, so an element that itself contains line feeds
    // counts once per line with content. It must be read before the request is moved out below.
    kServerLog.info("received external download batch", {{"url_count", url_count(built.value().url)}});
    protocol::DownloadRequest joined_request = std::move(built).value();
    co_return co_await submit_download(std::move(state), std::move(joined_request));
}

// Both download routes end here. The url may hold several lines, and the host receives them as one
// request with one result for the whole.
net::awaitable<http::HttpResponse> submit_download(LocalApiState state, protocol::DownloadRequest request) {
    if (blank(request.url)) co_return api_json::message_response(400, false, "url is required");
    // Logged before the call because the request is moved into the host's operation on the next
    // step.
    kServerLog.info("received external download", {{"url", masked_for_log(request.url)}});
    auto submitted = co_await state.host->submit_external_download(std::move(request));
    if (!submitted.ok()) co_return api_json::host_error_response(std::move(submitted).error());
    co_return api_json::message_response(200, true, "download accepted");
}

// Runs in three steps: turn away a locked-out peer, run the calls, then report to the gate how the
// peer's tokens fared. A wrong header does not stop the calls by itself; parse_request is told
// whether the header was authorised and reports what it found through two flags.
net::awaitable<http::RouteOutcome> jsonrpc_post(LocalApiState state, RouteRequest request) {
    http::KeyFailureGate* gate = state.config->key_failures.get();
    // Copied out now, since the request's body is moved away later and the gate is asked again
    // after the calls.
    const http::IpAddress peer = request.request.peer.ip;
    if (gate != nullptr && gate->locked_out(peer)) {
        co_return api_json::message_response(429, false, api_auth::kTooManyFailures);
    }
    // One snapshot serves the header check, the calls and the final count, so all three judge by
    // the same token.
    const auto token = state.config->token_snapshot();
    // With an empty token configured, no header is needed and the gate's count is left alone at
    // the end.
    bool header_authorised = token->empty();
    bool header_refused = false;
    if (!header_authorised) {
        const auto given = usable_header(request.request.headers, "x-quorvale-token");
        header_authorised = given && !given->empty() && constant_time_equals(*given, *token);
        // A header that was given but does not match, an empty one included, counts as refused. A
        // missing header does not.
        header_refused = given && !header_authorised;
    }
    std::string token_text = *token;
    // parse_request gets pointers to these two flags. They live in this coroutine's frame, which
    // outlasts the awaited call.
    bool token_proved = false;
    bool token_refused = false;
    // The host is not needed here after the calls.
    std::string body = co_await jsonrpc::parse_request(std::move(state.host), std::move(token_text),
                                                       std::move(request.request.body), header_authorised,
                                                       &token_proved, &token_refused);
    if (gate != nullptr && !token->empty()) {
        // The calls have run as their tokens allowed; the count only decides how the next ones fare.
        if (header_authorised || token_proved) {
            gate->accepted(peer);
        } else if ((header_refused || token_refused) && gate->refused(peer)) {
            co_return api_json::message_response(429, false, api_auth::kTooManyFailures);
        }
    }
    http::HttpResponse response = api_json::json_reply(std::move(body));
    response.headers.add("cache-control", "no-store");
    co_return response;
}

}  // namespace quorvale::api::api_server
