// link_http.cpp: one libcurl transfer per request, driven by the sending task on a kept handle.
#include "device_link/link_http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async/task.hpp"
#include "base/ascii.hpp"
#include "http_client/curl_library.hpp"

namespace quorvale::agent::device_link {

namespace {

using quorvale::link::LinkHttpRequest;
using quorvale::link::wire::PeerAnswer;
using http_client::CurlLibrary;
namespace net = boost::asio;

// A peer's answer is a small JSON document; anything larger is not an agent talking.
constexpr std::size_t kBodyLimit = 1 << 20;

struct Transfer {
    PeerAnswer answer;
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

// What curl asks of the task that drives its multi handle: the socket to watch (a connection to one
// device at a time; while curl races two addresses it names the last, and its timer, which it
// keeps due while connecting, brings the other round) and when its timer is due.
struct CurlWants {
    curl_socket_t fd = CURL_SOCKET_BAD;
    int what = 0;
    long timeout_ms = -1;
};

int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* wants = static_cast<CurlWants*>(user);
    if (what == CURL_POLL_REMOVE) {
        if (wants->fd == fd) *wants = CurlWants{.timeout_ms = wants->timeout_ms};
        return 0;
    }
    wants->fd = fd;
    wants->what = what;
    return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user) {
    static_cast<CurlWants*>(user)->timeout_ms = timeout_ms;
    return 0;
}

// A transfer handle in a multi handle of its own: the multi handle keeps the connections its
// transfers made, so the next request to the same device reuses one, and the task that sends a
// request drives both on its own thread: no thread of the blocking pool, and no hand-over to one
// and back, for a request of a few hundred bytes.
struct LinkSlot {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // Where curl's callbacks write; as long-lived as the multi handle, which may call them until
    // it is cleaned up.
    std::unique_ptr<CurlWants> wants = std::make_unique<CurlWants>();
};

// Transfer slots between requests, and with them libcurl. Once one request to another device has
// gone out more follow (the probe rounds of linked devices, the next call), so neither is let go
// while the client lives: loading libcurl again costs some thirty libraries each time.
class LinkHandles {
public:
    explicit LinkHandles(http_client::CurlHandle library) : library_(std::move(library)) {}
    LinkHandles(const LinkHandles&) = delete;
    LinkHandles& operator=(const LinkHandles&) = delete;
    ~LinkHandles() {
        for (LinkSlot& slot : idle_) close(slot);
    }

    const CurlLibrary& curl() const { return *library_; }

    // An idle slot, its transfer handle reset to no options but its connections kept, or a new one;
    // none when libcurl cannot make one.
    std::optional<LinkSlot> take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                LinkSlot slot = std::move(idle_.back());
                idle_.pop_back();
                return slot;
            }
        }
        LinkSlot slot{.multi = library_->multi_init(), .easy = library_->easy_init()};
        if (slot.multi == nullptr || slot.easy == nullptr) {
            close(slot);
            return std::nullopt;
        }
        library_->multi_setopt(slot.multi, CURLMOPT_SOCKETFUNCTION, &on_socket);
        library_->multi_setopt(slot.multi, CURLMOPT_SOCKETDATA, slot.wants.get());
        library_->multi_setopt(slot.multi, CURLMOPT_TIMERFUNCTION, &on_timer);
        library_->multi_setopt(slot.multi, CURLMOPT_TIMERDATA, slot.wants.get());
        return slot;
    }

    // Keeps the slot for a next request, or closes it when enough wait already.
    void give_back(LinkSlot slot) {
        library_->easy_reset(slot.easy);
        {
            std::lock_guard lock(mutex_);
            if (idle_.size() < kIdleLimit) {
                idle_.push_back(std::move(slot));
                return;
            }
        }
        close(slot);
    }

private:
    void close(LinkSlot& slot) {
        if (slot.easy != nullptr) library_->easy_cleanup(slot.easy);
        if (slot.multi != nullptr) library_->multi_cleanup(slot.multi);
    }

    // Requests to devices run a few at a time; slots beyond those are closed.
    static constexpr std::size_t kIdleLimit = 8;
    const http_client::CurlHandle library_;
    std::mutex mutex_;
    std::vector<LinkSlot> idle_;
};

// The transfer handle in its multi handle for one request; the slot goes back however the request
// ends, a request given up on (its task cancelled) included.
class RunningTransfer {
public:
    RunningTransfer(std::shared_ptr<LinkHandles> handles, LinkSlot slot)
        : handles_(std::move(handles)), slot_(std::move(slot)) {}
    RunningTransfer(const RunningTransfer&) = delete;
    RunningTransfer& operator=(const RunningTransfer&) = delete;
    ~RunningTransfer() {
        if (added_) handles_->curl().multi_remove_handle(slot_.multi, slot_.easy);
        *slot_.wants = CurlWants{};
        handles_->give_back(std::move(slot_));
    }

    CURL* easy() const { return slot_.easy; }

    // Runs the prepared transfer to its end on the awaiting task's executor: curl's own time-out
    // (CURLOPT_TIMEOUT_MS) ends it through curl's timer.
    net::awaitable<CURLcode> run() {
        const CurlLibrary& curl = handles_->curl();
        if (curl.multi_add_handle(slot_.multi, slot_.easy) != CURLM_OK) co_return CURLE_FAILED_INIT;
        added_ = true;
        auto executor = co_await net::this_coro::executor;
        net::steady_timer timer(executor);
        CurlWants& wants = *slot_.wants;
        int running = 0;
        curl.multi_socket_action(slot_.multi, CURL_SOCKET_TIMEOUT, 0, &running);
        for (;;) {
            if (auto ended = finished()) co_return *ended;
            if (wants.timeout_ms == 0) {
                curl.multi_socket_action(slot_.multi, CURL_SOCKET_TIMEOUT, 0, &running);
                continue;
            }
            // curl keeps its timer due while a transfer runs; a second is only a floor against a
            // wait with none.
            const auto due = std::chrono::milliseconds(wants.timeout_ms > 0 ? wants.timeout_ms : 1000);
            if (wants.fd == CURL_SOCKET_BAD) {
                timer.expires_after(due);
                auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
                if (ec) co_return CURLE_ABORTED_BY_CALLBACK;
                curl.multi_socket_action(slot_.multi, CURL_SOCKET_TIMEOUT, 0, &running);
                continue;
            }
            auto ready = co_await socket_ready(executor, timer, due);
            if (!ready) co_return CURLE_ABORTED_BY_CALLBACK;
            curl.multi_socket_action(slot_.multi, *ready == 0 ? CURL_SOCKET_TIMEOUT : wants.fd, *ready, &running);
        }
    }

private:
    std::optional<CURLcode> finished() {
        int left = 0;
        while (CURLMsg* message = handles_->curl().multi_info_read(slot_.multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == slot_.easy) return message->data.result;
        }
        return std::nullopt;
    }

    // Waits until the socket curl named is ready as it asked, or its timer is due: the curl event
    // mask to report (0 for the timer); none when the request was given up on.
    net::awaitable<std::optional<int>> socket_ready(const async::Executor& executor, net::steady_timer& timer,
                                                     std::chrono::milliseconds due) {
        const CurlWants& wants = *slot_.wants;
        // Both ways at once are asked only while curl has bytes to send: writable first, and curl
        // then also reads what came.
        const bool sending = (wants.what & CURL_POLL_OUT) != 0;
        // A copy of curl's descriptor is watched, so the reactor never holds one curl closes.
        const int copy = ::fcntl(wants.fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) co_return std::nullopt;
        auto watched = std::make_shared<net::posix::stream_descriptor>(executor, copy);
        // The first of the socket and the timer; the handlers, which may run after this wait is
        // over, keep what they touch.
        auto first = std::make_shared<FirstReady>(executor, 1);
        watched->async_wait(sending ? net::posix::descriptor_base::wait_write : net::posix::descriptor_base::wait_read,
                            [first, watched](boost::system::error_code ec) {
                                if (!ec) first->try_send(boost::system::error_code{}, kSocketReady);
                            });
        timer.expires_after(due);
        timer.async_wait([first](boost::system::error_code ec) {
            if (!ec) first->try_send(boost::system::error_code{}, kTimerDue);
        });
        // The reactor hears of a socket only as it turns ready: one that was ready before the wait
        // above began (the answer already in) is seen only by looking, which is done once the wait
        // is in place, so a readiness that comes after the look still ends the wait.
        pollfd now{.fd = copy, .events = static_cast<short>(sending ? POLLOUT : POLLIN), .revents = 0};
        if (::poll(&now, 1, 0) > 0) first->try_send(boost::system::error_code{}, kSocketReady);
        auto [ec, which] = co_await first->async_receive(net::as_tuple(net::use_awaitable));
        boost::system::error_code ignored;
        watched->cancel(ignored);
        timer.cancel();
        if (ec) co_return std::nullopt;
        if (which == kTimerDue) co_return 0;
        co_return sending ? CURL_CSELECT_OUT | ((wants.what & CURL_POLL_IN) != 0 ? CURL_CSELECT_IN : 0) : CURL_CSELECT_IN;
    }

    using FirstReady = net::experimental::concurrent_channel<void(boost::system::error_code, int)>;
    static constexpr int kSocketReady = 1;
    static constexpr int kTimerDue = 2;

    std::shared_ptr<LinkHandles> handles_;
    LinkSlot slot_;
    bool added_ = false;
};

net::awaitable<Result<PeerAnswer, std::string>> perform(std::shared_ptr<LinkHandles> handles, LinkHttpRequest request) {
    const CurlLibrary& curl = handles->curl();
    auto slot = handles->take();
    if (!slot) co_return Err(std::string("HTTP client could not start a transfer"));
    // Declared before the transfer, which curl may still touch until the transfer is let go.
    std::unique_ptr<curl_slist, decltype(curl.slist_free_all)> headers(nullptr, curl.slist_free_all);
    Transfer transfer;
    char error_text[CURL_ERROR_SIZE] = {};
    RunningTransfer running(handles, std::move(*slot));
    CURL* easy = running.easy();
    headers.reset(curl.slist_append(headers.release(), "Accept: application/json"));
    if (!request.body.empty()) request.headers.emplace(request.headers.begin(), "Content-Type", request.content_type);
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        if (name.empty() || !header_line_allowed(line) || name.find(':') != std::string::npos) {
            co_return Err(fmt::format("the request header {} cannot be sent", name));
        }
        headers.reset(curl.slist_append(headers.release(), line.c_str()));
    }
    curl.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl.easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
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
    curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    const CURLcode code = co_await running.run();
    long status = 0;
    curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (transfer.too_large) {
        transfer.answer.body.clear();
        transfer.answer.body_error = "the answer is larger than 1 MiB";
    } else if (code != CURLE_OK) {
        const std::string_view detail(error_text);
        co_return Err(detail.empty() ? std::string(curl.easy_strerror(code))
                                     : fmt::format("{}: {}", curl.easy_strerror(code), detail));
    }
    transfer.answer.status = static_cast<unsigned>(status);
    co_return std::move(transfer.answer);
}

// libcurl is loaded at the first request to another device, not when the link starts (most runs
// never send one), and kept from then on with the handles and their connections.
class CurlLinkClient final : public quorvale::link::LinkHttpClient {
public:
    boost::asio::awaitable<Result<PeerAnswer, std::string>> send(LinkHttpRequest request) override {
        auto handles = loaded_handles();
        if (!handles) co_return Err(handles.error().display());
        // The request keeps the handles, and so libcurl, until it ends.
        auto sending = perform(std::move(handles).value(), std::move(request));
        co_return co_await std::move(sending);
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
