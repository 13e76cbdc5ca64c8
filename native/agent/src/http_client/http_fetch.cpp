// http_fetch.cpp: the blocking libcurl transfer behind get(), run on the blocking pool.
// The pool job checks an abandon flag from the progress callback, so a shutdown does not wait for
// a slow source to finish.
#include "http_client/http_fetch.hpp"

#include <curl/curl.h>

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "async/blocking.hpp"
#include "http/types.hpp"
#include "services/curl_library.hpp"

namespace quorvale::agent::http_client {

using services::curl_library;
using services::CurlLibrary;

namespace {

// What the libcurl callbacks and perform() share for one transfer. Curl hands its address back as
// the callbacks' user pointer; they run inside easy_perform on the thread that called it, so only
// `abandoned`, set from outside, is atomic.
struct Transfer {
    const CurlLibrary* curl = nullptr;
    CURL* easy = nullptr;
    std::size_t body_limit = 0;
    std::shared_ptr<std::atomic<bool>> abandoned;
    GetResponse response;
};

// Asks curl for the code of the latest answer, because `response.status` is filled in only after
// the transfer. 206 counts as success, 304 does not.
bool successful_status(const Transfer& transfer) {
    long status = 0;
    transfer.curl->easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // Curl takes a returned count other than this one as a failed write, so a dropped body must
    // still report its full length.
    const std::size_t length = size * count;
    // Bodies of other answers are not read by any caller; they are dropped as they come.
    if (!successful_status(*transfer)) return length;
    // Checked before appending, so a body of exactly `body_limit` bytes is kept. With a limit of
    // 10 and 8 bytes held, a piece of 3 makes 11: the body is emptied and the transfer stops.
    if (transfer->response.body.size() + length > transfer->body_limit) {
        transfer->response.body_too_large = true;
        transfer->response.body.clear();
        return CURL_WRITEFUNC_ERROR;
    }
    transfer->response.body.append(data, length);
    return length;
}

// Header lines arrive with their line ending, so CR and LF are stripped at the back only: "
// text/html\r\n" becomes "text/html".
std::string_view trim_space(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    // A status line starts the headers of a new answer (after a redirect or an interim answer).
    if (line.starts_with("HTTP/")) {
        transfer->response.headers.clear();
        return line.size();
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        transfer->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                                std::string(trim_space(line.substr(colon + 1))));
    }
    return line.size();
}

// A non-zero return makes curl end the transfer, which perform() then reports as an error.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->abandoned->load() ? 1 : 0;
}

// Owns the easy handle and its header list, which curl does not copy and which must therefore last
// until the transfer is over. `curl` has to stay the first member, since the initialiser of `easy`
// calls through it.
struct EasyHandle {
    const CurlLibrary& curl;
    CURL* easy = curl.easy_init();
    curl_slist* headers = nullptr;
    ~EasyHandle() {
        curl.slist_free_all(headers);
        if (easy != nullptr) curl.easy_cleanup(easy);
    }
};

Result<GetResponse, Error> perform(const HttpClient& client, const GetRequest& request,
                                   std::shared_ptr<std::atomic<bool>> abandoned) {
    // Declared before `handle`, so it is destroyed after it and the library is still held when the
    // handle is cleaned up.
    auto loaded = curl_library();
    if (!loaded) return Err(loaded.error());
    const CurlLibrary& curl = **loaded;
    EasyHandle handle{.curl = curl};
    if (handle.easy == nullptr) return Err(Error::message("HTTP client could not start a transfer"));
    CURL* easy = handle.easy;
    Transfer transfer{.curl = &curl, .easy = easy, .body_limit = request.body_limit, .abandoned = std::move(abandoned)};
    char error_text[CURL_ERROR_SIZE] = {};

    handle.headers = curl.slist_append(handle.headers, "Accept: */*");
    for (const auto& [name, value] : request.headers) {
        handle.headers = curl.slist_append(handle.headers, fmt::format("{}: {}", name, value).c_str());
    }
    curl.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl.easy_setopt(easy, CURLOPT_HTTPHEADER, handle.headers);
    curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Curl follows redirects itself here, so on_header sees the headers of each hop and starts
    // afresh at each status line.
    curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // Keeps curl from using signals for its time-outs, which are process-wide and unsuited to a
    // pool thread.
    curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl.easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 15L);
    curl.easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 15L);
    curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(client.connect_timeout.count()));
    if (client.request_timeout) curl.easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(client.request_timeout->count()));
    if (client.user_agent) curl.easy_setopt(easy, CURLOPT_USERAGENT, client.user_agent->c_str());
    curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl.easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl.easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    // Curl leaves progress calls off by default; without this on_progress would never run and the
    // abandon flag would go unread.
    curl.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl.easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);

    const CURLcode code = curl.easy_perform(easy);
    // Read before the result is judged, so an answer cut off at the body limit still carries its
    // status.
    curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    // Going past the limit is the caller's to judge, not an error: the answer returns with its
    // flag set and an empty body. A write error without the flag falls through to the error below.
    if (code == CURLE_WRITE_ERROR && transfer.response.body_too_large) return std::move(transfer.response);
    if (code != CURLE_OK) {
        // Empty when curl wrote no detail, since the buffer starts zeroed; the general text for
        // the code then stands alone.
        const std::string_view detail(error_text);
        return Err(Error::message(detail.empty() ? std::string(curl.easy_strerror(code))
                                                 : fmt::format("{}: {}", curl.easy_strerror(code), detail)));
    }
    // Any completed exchange lands here, so a 404 is a result with its status and an empty body,
    // not an error.
    return std::move(transfer.response);
}

// Marks the transfer abandoned when the awaiting frame goes away, finished or not.
struct AbandonOnExit {
    // Shared with the pool job, which may still be running, and reading the flag, after the
    // awaiting frame is gone.
    std::shared_ptr<std::atomic<bool>> flag;
    ~AbandonOnExit() { flag->store(true); }
};

}  // namespace

// Returns the first match, ignoring ASCII case, or null. The pointer leads into `headers` and
// lasts only while that list is unchanged.
const std::string* GetResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (api::http::iequals_ascii(key, name)) return &value;
    }
    return nullptr;
}

// The job owns its client handle, request and flag, so it needs nothing from this frame. If the
// frame is destroyed early, `guard` sets the flag, on_progress sees it and curl stops the
// transfer.
boost::asio::awaitable<Result<GetResponse, Error>> get(SharedHttpClient client, GetRequest request) {
    AbandonOnExit guard{std::make_shared<std::atomic<bool>>(false)};
    auto job = [client = std::move(client), request = std::move(request), flag = guard.flag] {
        return perform(*client, request, flag);
    };
    co_return co_await async::run_blocking(std::move(job));
}

}  // namespace quorvale::agent::http_client
