// link_http.cpp: one libcurl transfer per request, run on the blocking pool on a kept handle.
#include "device_link/link_http.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "async/blocking.hpp"
#include "base/ascii.hpp"
#include "http_client/curl_library.hpp"

namespace quorvale::agent::device_link {

namespace {

using quorvale::link::LinkHttpRequest;
using quorvale::link::wire::PeerAnswer;
using http_client::CurlLibrary;

// A peer's answer is a small JSON document; anything larger is not an agent talking.
constexpr std::size_t kBodyLimit = 1 << 20;

struct Transfer {
    PeerAnswer answer;
    std::shared_ptr<std::atomic<bool>> abandoned;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (transfer->answer.body.size() + length > kBodyLimit) {
        transfer->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer->answer.body.append(data, length);
    return length;
}

// A peer answers with a handful of headers; past this many, the rest are not kept.
constexpr std::size_t kHeaderLimit = 64;

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // Every status line (an interim 1xx among them) starts the answer's headers afresh.
    if (line.starts_with("HTTP/")) {
        transfer->answer.location.reset();
        transfer->answer.headers.clear();
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    if (transfer->answer.headers.size() < kHeaderLimit) transfer->answer.headers.emplace_back(name, std::string(value));
    if (text::equals_ignoring_ascii_case(name, "location")) transfer->answer.location = std::string(value);
    return line.size();
}

// A header line of ours: nothing a peer's data could break into a second header.
bool header_line_allowed(std::string_view text) {
    for (const char c : text) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->abandoned->load() ? 1 : 0;
}

// Transfer handles between requests, and with them libcurl. Once one request to another device has
// gone out more follow (the probe rounds of linked devices, the next call), so neither is let go
// while the client lives: loading libcurl again costs some thirty libraries each time. Each idle
// handle keeps the connections it made, so the next request to the same device reuses one.
class LinkHandles {
public:
    explicit LinkHandles(http_client::CurlHandle library) : library_(std::move(library)) {}
    LinkHandles(const LinkHandles&) = delete;
    LinkHandles& operator=(const LinkHandles&) = delete;
    ~LinkHandles() {
        for (CURL* easy : idle_) library_->easy_cleanup(easy);
    }

    const CurlLibrary& curl() const { return *library_; }

    // An idle handle, reset to no options but with its connections, or a new one; null when none can be made.
    CURL* take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                CURL* easy = idle_.back();
                idle_.pop_back();
                return easy;
            }
        }
        return library_->easy_init();
    }

    // Keeps the handle for a next request, or closes it when enough wait already.
    void give_back(CURL* easy) {
        library_->easy_reset(easy);
        {
            std::lock_guard lock(mutex_);
            if (idle_.size() < kIdleLimit) {
                idle_.push_back(easy);
                return;
            }
        }
        library_->easy_cleanup(easy);
    }

private:
    // Requests to devices run a few at a time; handles beyond those are closed.
    static constexpr std::size_t kIdleLimit = 8;
    const http_client::CurlHandle library_;
    std::mutex mutex_;
    std::vector<CURL*> idle_;
};

Result<PeerAnswer, std::string> perform(LinkHandles& handles, LinkHttpRequest request,
                                        std::shared_ptr<std::atomic<bool>> abandoned) {
    const CurlLibrary& curl = handles.curl();
    CURL* easy = handles.take();
    if (easy == nullptr) return Err(std::string("HTTP client could not start a transfer"));
    curl_slist* headers = nullptr;
    headers = curl.slist_append(headers, "Accept: application/json");
    if (!request.body.empty()) request.headers.emplace(request.headers.begin(), "Content-Type", request.content_type);
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        if (name.empty() || !header_line_allowed(line) || name.find(':') != std::string::npos) {
            curl.slist_free_all(headers);
            handles.give_back(easy);
            return Err(fmt::format("the request header {} cannot be sent", name));
        }
        headers = curl.slist_append(headers, line.c_str());
    }
    Transfer transfer{.answer = {}, .abandoned = std::move(abandoned)};
    char error_text[CURL_ERROR_SIZE] = {};
    curl.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Direct connections only: no proxy from the environment or anywhere else.
    curl.easy_setopt(easy, CURLOPT_PROXY, "");
    curl.easy_setopt(easy, CURLOPT_NOPROXY, "*");
    // A redirect is the caller's to read, never followed.
    curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.method == "POST") {
        curl.easy_setopt(easy, CURLOPT_POST, 1L);
        curl.easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
    curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl.easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl.easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl.easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    const CURLcode code = curl.easy_perform(easy);
    long status = 0;
    curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl.slist_free_all(headers);
    handles.give_back(easy);
    if (transfer.too_large) {
        transfer.answer.body.clear();
        transfer.answer.body_error = "the answer is larger than 1 MiB";
    } else if (code != CURLE_OK) {
        const std::string_view detail(error_text);
        return Err(detail.empty() ? std::string(curl.easy_strerror(code))
                                  : fmt::format("{}: {}", curl.easy_strerror(code), detail));
    }
    transfer.answer.status = static_cast<unsigned>(status);
    return std::move(transfer.answer);
}

struct AbandonOnExit {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    ~AbandonOnExit() { flag->store(true); }
};

// libcurl is loaded at the first request to another device, not when the link starts (most runs
// never send one), and kept from then on with the handles and their connections.
class CurlLinkClient final : public quorvale::link::LinkHttpClient {
public:
    boost::asio::awaitable<Result<PeerAnswer, std::string>> send(LinkHttpRequest request) override {
        auto handles = loaded_handles();
        if (!handles) co_return Err(handles.error().display());
        AbandonOnExit guard;
        // The job keeps the handles, and so libcurl, until it ends, even when this request is
        // given up first.
        auto job = [handles = std::move(handles).value(), request = std::move(request), flag = guard.flag] {
            return perform(*handles, request, flag);
        };
        co_return co_await async::run_blocking(std::move(job));
    }

private:
    Result<std::shared_ptr<LinkHandles>, Error> loaded_handles() {
        std::lock_guard lock(mutex_);
        if (!handles_) {
            auto loaded = http_client::curl_library();
            if (!loaded) return Err(loaded.error());
            handles_ = std::make_shared<LinkHandles>(std::move(loaded).value());
        }
        return handles_;
    }

    std::mutex mutex_;
    std::shared_ptr<LinkHandles> handles_;
};

}  // namespace

Result<std::shared_ptr<quorvale::link::LinkHttpClient>, Error> make_link_http_client() {
    return std::shared_ptr<quorvale::link::LinkHttpClient>(std::make_shared<CurlLinkClient>());
}

}  // namespace quorvale::agent::device_link
