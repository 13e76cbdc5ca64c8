// curl_multi.cpp: the multi-socket loop of libcurl on an Asio strand.
// curl says which sockets it wants watched and when its timer is due; the strand waits for those
// and tells curl, then reads the finished transfers. curl's sockets are kept in an epoll set of
// the engine's own, never in the reactor's: only curl closes them (the ones opened for it through
// on_close_socket), and the kernel drops a closed socket from the set by itself, so a number curl
// gave up without telling, and which may be someone else's by then, is neither watched nor closed.
#include "http_client/curl_multi.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/defer.hpp>
#include <fmt/format.h>

#include "http/types.hpp"

namespace quorvale::agent::http_client::detail {

namespace {

// Pieces the awaiting side has not taken yet; beyond them the transfer pauses.
constexpr std::size_t kChannelRoom = 16;

std::string_view trim_space(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Offers `piece` to the awaiting side; false when the channel refuses it, and the transfer must
// wait. The flag is raised before the offer and lowered once the offer is taken, so a wait that
// begins while the offer is refused finds it raised and asks the strand to go on: a refusal
// cannot fall between a wait's start and its look at the flag, and hold the piece back unseen.
bool offer_piece(Transfer& transfer, Piece piece) {
    transfer.waiting_for_room = true;
    if (!transfer.channel.try_send(boost::system::error_code{}, std::move(piece))) return false;
    transfer.waiting_for_room = false;
    return true;
}

// Ready sockets taken from the watch set at a time, and sets taken in one turn of the strand
// before the strand lets other work run.
constexpr int kReadyBatch = 64;
constexpr int kBatchesPerTurn = 8;

// Whether `fd` is still the socket that was opened as device `device`, inode `inode`.
bool same_socket(int fd, std::uint64_t device, std::uint64_t inode) {
    struct stat now {};
    return ::fstat(fd, &now) == 0 && now.st_dev == device && now.st_ino == inode;
}

std::uint32_t epoll_events(int what) {
    std::uint32_t events = 0;
    if ((what & CURL_POLL_IN) != 0) events |= EPOLLIN;
    if ((what & CURL_POLL_OUT) != 0) events |= EPOLLOUT;
    return events;
}

// The socket table is looked through for sockets curl closed without telling only once it has
// grown to twice what the last look left (and at least this), so a look per finished transfer
// does not cost every socket kept for the others.
constexpr std::size_t kFirstSocketScan = 16;

// Connections to one host at once. Requests started together beyond them wait for one of its
// connections to be free and reuse it, instead of each setting up a connection of its own: a
// burst of requests to one server costs that many handshakes, not one per request. Far above what
// the agent keeps open to one host at once (a peer's requests, the cloud's two event streams), so
// its long-lived streams never take them all and leave a request waiting behind them.
constexpr long kConnectionsPerHost = 64;

}  // namespace

Transfer::Transfer(const CurlLibrary& library, std::shared_ptr<CurlMulti> owner)
    : curl(library), multi(std::move(owner)), easy(curl.easy_init()), channel(multi->strand(), kChannelRoom) {}

Transfer::~Transfer() {
    if (easy != nullptr) curl.easy_cleanup(easy);
    curl.slist_free_all(headers);
}

CurlMulti::CurlMulti(CurlHandle curl, CURLM* multi, int watch_set, async::Executor executor, int keepalive_probes,
                     std::chrono::seconds pool_idle, std::function<void(CurlMulti&)> on_idle)
    : library_(std::move(curl)),
      curl_(*library_),
      multi_(multi),
      keepalive_probes_(keepalive_probes),
      pool_idle_(pool_idle),
      on_idle_(std::move(on_idle)),
      strand_(net::make_strand(executor)),
      timer_(strand_),
      idle_timer_(strand_),
      watch_set_(strand_, watch_set) {}

Result<std::shared_ptr<CurlMulti>, Error> CurlMulti::create(async::Executor executor, int keepalive_probes,
                                                            std::chrono::seconds pool_idle,
                                                            std::function<void(CurlMulti&)> on_idle) {
    auto loaded = curl_library();
    if (!loaded) return Err(loaded.error());
    CurlHandle curl = std::move(loaded).value();
    const int watch_set = ::epoll_create1(EPOLL_CLOEXEC);
    if (watch_set < 0) return Err(Error::system(std::error_code(errno, std::system_category())).context("could not make the transfer engine's watch set"));
    CURLM* multi = curl->multi_init();
    if (multi == nullptr) {
        ::close(watch_set);
        return Err(Error::message("libcurl could not make a transfer engine"));
    }
    std::shared_ptr<CurlMulti> made(
        new CurlMulti(curl, multi, watch_set, std::move(executor), keepalive_probes, pool_idle, std::move(on_idle)));
    curl->multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
    curl->multi_setopt(multi, CURLMOPT_SOCKETDATA, made.get());
    curl->multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
    curl->multi_setopt(multi, CURLMOPT_TIMERDATA, made.get());
    curl->multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kConnectionsPerHost);
    return made;
}

CurlMulti::~CurlMulti() {
    // No transfer is left (each holds the engine); cleaning up closes the pooled connections
    // through on_close_socket, while the socket table still exists.
    timer_.cancel();
    idle_timer_.cancel();
    curl_.multi_cleanup(multi_);
    boost::system::error_code ignored;
    watch_set_.close(ignored);
}

void CurlMulti::attach(Transfer& transfer) {
    CURL* easy = transfer.easy;
    curl_.easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_.easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_text);
    curl_.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlMulti::on_header);
    curl_.easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlMulti::on_body);
    curl_.easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_.easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlMulti::on_open_socket);
    curl_.easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_.easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::on_close_socket);
    curl_.easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_.easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &CurlMulti::on_socket_option);
    curl_.easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
}

// ---- Posted from any thread ----
// Deferred rather than posted: from a worker thread the strand then runs on that same thread once
// the caller's handler returns, instead of waking another worker (or the reactor) for every request
// started and every piece taken. From any other thread a deferral is a plain post.

void CurlMulti::start(std::shared_ptr<Transfer> transfer) {
    auto strand = transfer->multi->strand();
    net::defer(strand, [transfer = std::move(transfer)]() mutable {
        auto multi = transfer->multi;
        multi->add(std::move(transfer));
    });
}

void CurlMulti::abandon(std::shared_ptr<Transfer> transfer) {
    auto strand = transfer->multi->strand();
    net::defer(strand, [transfer = std::move(transfer)] { transfer->multi->stop(transfer); });
}

void CurlMulti::room(std::shared_ptr<Transfer> transfer) {
    if (!transfer->waiting_for_room.exchange(false)) return;
    auto strand = transfer->multi->strand();
    net::defer(strand, [transfer = std::move(transfer)] { transfer->multi->resume(transfer); });
}

// ---- On the strand ----

void CurlMulti::add(std::shared_ptr<Transfer> transfer) {
    CURL* easy = transfer->easy;
    if (const CURLMcode code = curl_.multi_add_handle(multi_, easy); code != CURLM_OK) {
        send_end(*transfer, Piece{.kind = Piece::Kind::end, .error = curl_.multi_strerror(code)});
        return;
    }
    transfer->active = true;
    transfers_.emplace(easy, std::move(transfer));
    idle_timer_.cancel();
    // curl asked for its timer at zero while adding; that timer starts the transfer.
}

void CurlMulti::stop(const std::shared_ptr<Transfer>& transfer) {
    if (!transfer->active) return;
    transfer->active = false;
    curl_.multi_remove_handle(multi_, transfer->easy);
    transfers_.erase(transfer->easy);
    // Transfers given up on are often given up together (a client going away with its streams):
    // one look after them serves them all.
    post_once(&CurlMulti::scan_posted_, &CurlMulti::forget_closed_sockets);
    check_idle();
}

// curl may close a socket opened for it without telling (a connection given up on while it was
// still being made): the kernel has dropped it from the watch set, and its entry goes here rather
// than being kept (and counted as a kept connection) to the end.
void CurlMulti::forget_closed_sockets() {
    std::erase_if(sockets_, [](const auto& item) {
        const auto& [fd, entry] = item;
        return entry.opened && !same_socket(fd, entry.device, entry.inode);
    });
    next_socket_scan_ = std::max(kFirstSocketScan, 2 * sockets_.size());
}

void CurlMulti::resume(const std::shared_ptr<Transfer>& transfer) {
    if (transfer->unsent_end) {
        if (offer_piece(*transfer, *transfer->unsent_end)) transfer->unsent_end.reset();
        return;
    }
    if (!transfer->active) return;
    // curl hands over the held body at once, through on_body, and may pause again from there.
    curl_.easy_pause(transfer->easy, CURLPAUSE_CONT);
    collect_finished();
}

// Puts `fd` in the watch set for what curl asks; false when the kernel refuses.
bool CurlMulti::watch(curl_socket_t fd, SocketEntry& entry, int what) {
    entry.what = what;
    const std::uint32_t events = epoll_events(what);
    if (events == entry.watched) return true;
    if (events == 0) {
        unwatch(fd, entry);
        return true;
    }
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    const int set = watch_set_.native_handle();
    // An entry may say "in the set" for a socket curl closed without telling, and whose number it
    // has taken again: the kernel dropped the old one, so the new one is added.
    int done = ::epoll_ctl(set, entry.watched != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
    if (done != 0 && errno == ENOENT) done = ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &event);
    if (done != 0 && errno == EEXIST) done = ::epoll_ctl(set, EPOLL_CTL_MOD, fd, &event);
    if (done != 0) {
        entry.watched = 0;
        return false;
    }
    entry.watched = events;
    wait_for_sockets();
    return true;
}

void CurlMulti::unwatch(curl_socket_t fd, SocketEntry& entry) {
    if (entry.watched == 0) return;
    entry.watched = 0;
    ::epoll_ctl(watch_set_.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
}

// One wait on the set stands while any socket is in it; Asio's reactor sees the set become ready
// when a socket in it does.
void CurlMulti::wait_for_sockets() {
    if (watch_waiting_) return;
    watch_waiting_ = true;
    watch_set_.async_wait(net::posix::descriptor_base::wait_read,
                          net::bind_executor(strand_, [weak = weak_from_this()](boost::system::error_code ec) {
                              auto self = weak.lock();
                              if (!self) return;
                              self->watch_waiting_ = false;
                              if (ec) return;
                              self->sockets_ready();
                          }));
}

// Tells curl about every ready socket. The reactor only hears of sockets becoming ready, so the
// wait is set again first and the set is read until it is empty: a socket that became ready
// before the wait stood is read here, any later one ends the wait.
void CurlMulti::sockets_ready() {
    if (!sockets_.empty()) wait_for_sockets();
    epoll_event ready[kReadyBatch];
    bool told = false;
    for (int batch = 0; batch < kBatchesPerTurn; ++batch) {
        const int count = ::epoll_wait(watch_set_.native_handle(), ready, kReadyBatch, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            if (told) collect_finished();
            return;
        }
        told = true;
        for (int i = 0; i < count; ++i) {
            const std::uint32_t events = ready[i].events;
            int mask = 0;
            if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) mask |= CURL_CSELECT_IN;
            if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) mask |= CURL_CSELECT_OUT;
            if ((events & EPOLLERR) != 0) mask |= CURL_CSELECT_ERR;
            int running = 0;
            curl_.multi_socket_action(multi_, ready[i].data.fd, mask, &running);
        }
    }
    collect_finished();
    // Still ready after a full turn (curl left data unread): the rest waits behind other work.
    post_once(&CurlMulti::drain_posted_, &CurlMulti::sockets_ready);
}

void CurlMulti::post_once(bool CurlMulti::*posted, void (CurlMulti::*run)()) {
    if (this->*posted) return;
    this->*posted = true;
    net::defer(strand_, [weak = weak_from_this(), posted, run] {
        auto self = weak.lock();
        if (!self) return;
        (*self).*posted = false;
        ((*self).*run)();
    });
}

void CurlMulti::run_timeouts() { action(CURL_SOCKET_TIMEOUT, 0); }

void CurlMulti::action(curl_socket_t fd, int mask) {
    int running = 0;
    curl_.multi_socket_action(multi_, fd, mask, &running);
    collect_finished();
}

void CurlMulti::collect_finished() {
    int left = 0;
    bool scan_when_done = false;
    while (CURLMsg* message = curl_.multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto found = transfers_.find(message->easy_handle);
        if (found == transfers_.end()) continue;
        const CURLcode code = message->data.result;
        auto transfer = found->second;
        transfers_.erase(found);
        transfer->active = false;
        curl_.multi_remove_handle(multi_, transfer->easy);
        // A failed transfer is where curl gives connections up; after the others the table is
        // looked through as it grows, and once the last transfer is done.
        if (code != CURLE_OK || sockets_.size() >= next_socket_scan_) {
            forget_closed_sockets();
            scan_when_done = false;
        } else {
            scan_when_done = true;
        }
        finish(*transfer, code);
    }
    if (scan_when_done && transfers_.empty()) forget_closed_sockets();
    check_idle();
}

void CurlMulti::check_idle() {
    if (!transfers_.empty() || !on_idle_) return;
    // A kept connection waits for a next request as long as the client keeps connections; with
    // none, a moment is left for a request that follows at once.
    const bool connection_kept = std::any_of(sockets_.begin(), sockets_.end(),
                                             [](const auto& entry) { return entry.second.opened; });
    constexpr auto kMoment = std::chrono::seconds(1);
    idle_timer_.expires_after(connection_kept ? std::max<std::chrono::steady_clock::duration>(pool_idle_, kMoment)
                                              : kMoment);
    std::weak_ptr<CurlMulti> weak = weak_from_this();
    idle_timer_.async_wait(net::bind_executor(strand_, [weak](boost::system::error_code ec) {
        if (ec) return;
        // Held here, so the engine outlives the call even when its owner lets it go.
        auto self = weak.lock();
        if (self && self->transfers_.empty()) self->on_idle_(*self);
    }));
}

void CurlMulti::finish(Transfer& transfer, CURLcode code) {
    if (code != CURLE_OK) {
        const std::string_view detail(transfer.error_text);
        const std::string error = detail.empty() ? std::string(curl_.easy_strerror(code))
                                                 : fmt::format("{}: {}", curl_.easy_strerror(code), detail);
        send_end(transfer, Piece{.kind = Piece::Kind::end, .error = error});
        return;
    }
    if (!transfer.head_sent) {
        // An answer whose header block never ended with an empty line still has a status.
        curl_.easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &transfer.head.status);
        transfer.head_sent = true;
        transfer.channel.try_send(boost::system::error_code{}, Piece{.kind = Piece::Kind::head, .head = transfer.head});
    }
    send_end(transfer, Piece{.kind = Piece::Kind::end});
}

void CurlMulti::send_end(Transfer& transfer, Piece end) {
    if (offer_piece(transfer, end)) return;
    // The awaiting side has pieces to take first; the end follows when it makes room.
    transfer.unsent_end = std::move(end);
}

// ---- curl's callbacks, all called from curl calls on the strand ----

int CurlMulti::on_socket(CURL*, curl_socket_t fd, int what, void* self_pointer, void*) {
    auto* self = static_cast<CurlMulti*>(self_pointer);
    auto found = self->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (found == self->sockets_.end()) return 0;
        self->unwatch(fd, found->second);
        found->second.what = 0;
        if (!found->second.opened) self->sockets_.erase(found);
        return 0;
    }
    if (found == self->sockets_.end()) {
        found = self->sockets_.emplace(fd, SocketEntry{}).first;
    } else if (found->second.opened && found->second.what == 0 && !same_socket(fd, found->second.device, found->second.inode)) {
        // A number curl closed without telling, taken again by a socket of curl's own that was
        // not opened through this engine.
        found->second = SocketEntry{};
    }
    return self->watch(fd, found->second, what) ? 0 : -1;
}

int CurlMulti::on_timer(CURLM*, long timeout_ms, void* self_pointer) {
    auto* self = static_cast<CurlMulti*>(self_pointer);
    if (timeout_ms < 0) {
        // A wait already set finds nothing due and ends without a run.
        self->timer_due_.reset();
        return 0;
    }
    if (timeout_ms == 0) {
        // Due now: one posted run serves every request made before it runs (curl asks for this
        // once per transfer added), with no timer to cancel and re-arm each time.
        self->timer_due_.reset();
        self->post_once(&CurlMulti::run_posted_, &CurlMulti::run_timeouts);
        return 0;
    }
    // curl moves its timer with nearly every socket action of every transfer: a wait already set
    // for the same moment or an earlier one is kept (it sets itself again for the later moment
    // when it fires), and only a sooner moment cancels it.
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    self->timer_due_ = due;
    if (!self->timer_waiting_ || due < self->timer_.expiry()) self->wait_for_timer(due);
    return 0;
}

void CurlMulti::wait_for_timer(std::chrono::steady_clock::time_point at) {
    // Re-setting a waiting timer cancels its wait, whose handler then ends at once.
    timer_.expires_at(at);
    timer_waiting_ = true;
    timer_.async_wait(net::bind_executor(strand_, [weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto multi = weak.lock()) multi->timer_fired();
    }));
}

void CurlMulti::timer_fired() {
    timer_waiting_ = false;
    if (!timer_due_) return;
    if (*timer_due_ > std::chrono::steady_clock::now()) {
        wait_for_timer(*timer_due_);
        return;
    }
    timer_due_.reset();
    run_timeouts();
}

curl_socket_t CurlMulti::on_open_socket(void* self_pointer, curlsocktype purpose, curl_sockaddr* address) {
    auto* self = static_cast<CurlMulti*>(self_pointer);
    if (purpose != CURLSOCKTYPE_IPCXN || address->socktype != SOCK_STREAM) return CURL_SOCKET_BAD;
    const int fd = ::socket(address->family, SOCK_STREAM | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    // Whatever the table held under this number was closed: the kernel has dropped it from the set.
    self->sockets_[fd] = SocketEntry{.opened = true, .device = opened.st_dev, .inode = opened.st_ino};
    return fd;
}

int CurlMulti::on_close_socket(void* self_pointer, curl_socket_t fd) {
    auto* self = static_cast<CurlMulti*>(self_pointer);
    auto found = self->sockets_.find(fd);
    if (found != self->sockets_.end()) {
        self->unwatch(fd, found->second);
        self->sockets_.erase(found);
    }
    return ::close(fd);
}

int CurlMulti::on_socket_option(void* self_pointer, curl_socket_t fd, curlsocktype purpose) {
    auto* self = static_cast<CurlMulti*>(self_pointer);
    if (purpose == CURLSOCKTYPE_IPCXN) {
        const int probes = self->keepalive_probes_;
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }
    return CURL_SOCKOPT_OK;
}

std::size_t CurlMulti::on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (transfer->head_sent) return line.size();  // trailers
    if (line.starts_with("HTTP/")) {
        transfer->head.headers.clear();
        return line.size();
    }
    if (trim_space(line).empty()) {
        long status = 0;
        transfer->curl.easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        transfer->head.status = status;
        if (status >= 100 && status < 200) return line.size();  // interim
        transfer->head_sent = true;
        // Redirects are not followed by curl: the client decides each hop (where the request,
        // its body and its credentials may go) from the head's Location.
        // Nothing reads the transfer's head once it has been sent.
        Piece head{.kind = Piece::Kind::head, .head = std::move(transfer->head)};
        if (!transfer->channel.try_send(boost::system::error_code{}, std::move(head))) {
            return CURL_WRITEFUNC_ERROR;
        }
        return line.size();
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        transfer->head.headers.emplace_back(std::string(line.substr(0, colon)),
                                            std::string(trim_space(line.substr(colon + 1))));
    }
    return line.size();
}

std::size_t CurlMulti::on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (!transfer->head_sent) return length;  // the body of an interim answer
    if (length == 0) return 0;
    if (!offer_piece(*transfer, Piece{.kind = Piece::Kind::data, .bytes = std::string(data, length)})) {
        return CURL_WRITEFUNC_PAUSE;
    }
    return length;
}

}  // namespace quorvale::agent::http_client::detail
