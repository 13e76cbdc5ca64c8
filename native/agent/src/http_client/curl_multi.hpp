// curl_multi.hpp: one libcurl multi handle driven by Asio, the engine under a built HTTP client.
// Every curl call of a multi handle runs on its strand; curl's sockets are watched through an epoll
// set of the engine's own, itself watched by Asio, and curl's timer is a steady timer.
// A transfer hands its response to the awaiting side through a small channel: the head, the body
// pieces as they arrive, and an end marker. A full channel pauses the transfer instead of buffering.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "async/task.hpp"
#include "http_client/types.hpp"
#include "http_client/curl_library.hpp"

namespace quorvale::agent::http_client::detail {

namespace net = boost::asio;

struct Piece {
    enum class Kind { head, data, end };
    Kind kind = Kind::data;
    ResponseHead head;   // kind head
    std::string bytes;   // kind data
    std::string error;   // kind end: empty when the transfer succeeded
};

using PieceChannel = net::experimental::concurrent_channel<void(boost::system::error_code, Piece)>;

class CurlMulti;

// One request in flight. The awaiting side and, while the transfer runs, the multi handle share it.
struct Transfer {
    Transfer(const CurlLibrary& curl, std::shared_ptr<CurlMulti> multi);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    const CurlLibrary& curl;
    std::shared_ptr<CurlMulti> multi;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string body;  // the request body curl reads from
    PieceChannel channel;
    char error_text[CURL_ERROR_SIZE] = {};

    // Strand only.
    bool active = false;
    bool head_sent = false;
    ResponseHead head;  // of the response being read
    std::optional<Piece> unsent_end;
    // Raised on the strand while a piece is offered and kept up when it was refused; cleared by
    // whoever asks the strand to go on.
    std::atomic<bool> waiting_for_room{false};
};

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
public:
    // `keepalive_probes` unanswered probes end an idle connection. Once no transfer has run for
    // `pool_idle` (or for a moment, when no connection is kept for a next one), `on_idle` is
    // called on the strand, from a call that keeps the engine alive until it returns: its owner
    // may then let it go, and with the last engine libcurl itself.
    static Result<std::shared_ptr<CurlMulti>, Error> create(async::Executor executor, int keepalive_probes,
                                                            std::chrono::seconds pool_idle,
                                                            std::function<void(CurlMulti&)> on_idle);
    ~CurlMulti();
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    const CurlLibrary& curl() const { return curl_; }
    const net::strand<async::Executor>& strand() const { return strand_; }

    // Sets the callbacks that tie an easy handle to this multi handle and its transfer.
    void attach(Transfer& transfer);
    // Each defers to the strand. start() adds a prepared transfer; abandon() stops it if it still
    // runs; room() tells a paused transfer that the awaiting side has taken a piece or waits.
    static void start(std::shared_ptr<Transfer> transfer);
    static void abandon(std::shared_ptr<Transfer> transfer);
    static void room(std::shared_ptr<Transfer> transfer);

private:
    // A socket of curl's as the engine knows it.
    struct SocketEntry {
        int what = 0;               // CURL_POLL_* curl asked for
        std::uint32_t watched = 0;  // the events it is in the watch set for; 0 when not in it
        bool opened = false;        // opened for curl, which keeps it between transfers
        // What an opened socket was when it was opened: curl may close one without telling.
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };

    CurlMulti(CurlHandle curl, CURLM* multi, int watch_set, async::Executor executor, int keepalive_probes,
              std::chrono::seconds pool_idle, std::function<void(CurlMulti&)> on_idle);

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
    static int on_timer(CURLM* multi, long timeout_ms, void* self);
    static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int on_close_socket(void* self, curl_socket_t fd);
    static int on_socket_option(void* self, curl_socket_t fd, curlsocktype purpose);
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* transfer);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* transfer);

    void add(std::shared_ptr<Transfer> transfer);
    void stop(const std::shared_ptr<Transfer>& transfer);
    void resume(const std::shared_ptr<Transfer>& transfer);
    bool watch(curl_socket_t fd, SocketEntry& entry, int what);
    void unwatch(curl_socket_t fd, SocketEntry& entry);
    void wait_for_sockets();
    void sockets_ready();
    void wait_for_timer(std::chrono::steady_clock::time_point at);
    void timer_fired();
    void action(curl_socket_t fd, int mask);
    void run_timeouts();
    // Defers `run` to the strand unless one deferred before has yet to run (`posted` is raised):
    // it follows the strand's current handler on the same thread.
    void post_once(bool CurlMulti::*posted, void (CurlMulti::*run)());
    void collect_finished();
    void check_idle();
    void forget_closed_sockets();
    void finish(Transfer& transfer, CURLcode code);
    static void send_end(Transfer& transfer, Piece end);

    // Released last: every curl call of this engine, its clean-up included, runs before.
    const CurlHandle library_;
    const CurlLibrary& curl_;
    CURLM* multi_;
    const int keepalive_probes_;
    const std::chrono::seconds pool_idle_;
    const std::function<void(CurlMulti&)> on_idle_;
    net::strand<async::Executor> strand_;
    net::steady_timer timer_;
    net::steady_timer idle_timer_;
    // The epoll set of curl's sockets, level-triggered; Asio watches the set itself, so any number
    // of sockets that are ready together cost one wake of the strand.
    net::posix::stream_descriptor watch_set_;
    bool watch_waiting_ = false;  // a wait for the set to become ready stands
    bool drain_posted_ = false;   // a look through the ready sockets is on its way
    bool run_posted_ = false;  // a run for a timer due at once is on its way
    // When curl wants its timer to run (none: not wanted); the timer may wait for an earlier
    // moment, and is only cancelled when curl wants it sooner than that.
    std::optional<std::chrono::steady_clock::time_point> timer_due_;
    bool timer_waiting_ = false;
    bool scan_posted_ = false;          // a look through the socket table is on its way
    std::size_t next_socket_scan_ = 0;  // the table's size at which forget_closed_sockets runs next
    std::unordered_map<curl_socket_t, SocketEntry> sockets_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

}  // namespace quorvale::agent::http_client::detail
