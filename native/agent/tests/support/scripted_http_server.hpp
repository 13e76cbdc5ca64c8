// scripted_http_server.hpp: an HTTP/1.1 server on 127.0.0.1 whose answers are written by test
// code, a thread per connection, so a test can hold an answer back, trickle it or stall it.
// Every request is recorded; a path without a script gets 404.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace quorvale::testing {

// Listens on a loopback port picked by the system and answers each request with the script
// registered for its target. The constructor starts an accept thread, which gives every accepted
// connection a thread of its own; that thread parses a request, records it, copies the script out
// and runs it. One mutex guards the scripts, the recorded requests and the thread list, while an
// atomic flag tells the waiting loops to end. The destructor joins the threads, so a script still
// running holds it up until the script returns.
class ScriptedHttpServer {
public:
    struct Request {
        std::string method;
        std::string target;                          // as sent: a path, or an absolute URL through a proxy
        // A repeated header keeps its last value here; header_lines has every occurrence.
        std::map<std::string, std::string> headers;  // names in lower case
        std::vector<std::pair<std::string, std::string>> header_lines;  // as sent, in order
        std::string body;                                               // as long as Content-Length says
    };

    // Writes on the connection; false once the peer is gone.
    class Connection {
    public:
        // Borrows both the descriptor and the server's stop flag; the connection thread closes the
        // descriptor after serve_connection returns.
        explicit Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
        bool send(std::string_view bytes) {
            for (std::size_t sent = 0; sent < bytes.size();) {
                // The kernel may take part of the bytes, so the loop goes on from `sent`.
                // MSG_NOSIGNAL turns a write to a closed peer into an error result instead of a
                // SIGPIPE that would end the test process.
                const ssize_t put = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (put <= 0) return false;
                sent += static_cast<std::size_t>(put);
            }
            return true;
        }
        // Waits, returning early (false) when the peer closed or the server stops.
        bool pause(std::chrono::milliseconds time) {
            const auto until = std::chrono::steady_clock::now() + time;
            while (std::chrono::steady_clock::now() < until) {
                if (stopping_) return false;
                // POLLRDHUP must be asked for, while POLLHUP and POLLERR are reported anyway. It
                // also fires when the peer shuts down just its sending side, so that counts as
                // closed too. The 20 ms limit lets the loop look at the stop flag again.
                pollfd check{fd_, POLLIN | POLLRDHUP, 0};
                if (::poll(&check, 1, 20) > 0 && (check.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
            }
            return true;
        }
        // Ends the connection, and with it a body that runs until the server closes.
        void close() { ::shutdown(fd_, SHUT_RDWR); }
        // `extra_headers` is pasted in front of the blank line, so each header in it must end with
        // its own CRLF. Content-Length is the full body size; a script that wants to stall halfway
        // through a body has to use send.
        bool answer(int status, std::string_view body, std::string_view extra_headers = {}) {
            return send(fmt::format("HTTP/1.1 {} Scripted\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(),
                                    extra_headers, body));
        }

    private:
        int fd_;
        const std::atomic<bool>& stopping_;
    };

    using Script = std::function<void(const Request&, Connection&)>;

    ScriptedHttpServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which makes bind choose a free one; getsockname
        // below reads it back for port() and url().
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const int reuse = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 512) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("scripted HTTP server cannot listen");
        }
        port_ = ntohs(address.sin_port);
        // Started last, when listening has succeeded: a throw above then leaves no joinable thread
        // behind, whose destruction would end the process.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~ScriptedHttpServer() {
        stopping_ = true;
        // Once the acceptor has ended, no further thread can be added to the list taken below.
        acceptor_.join();
        std::vector<std::thread> threads;
        {
            // The threads are moved out under the lock but joined without it, because a connection
            // thread may still need the mutex to record its request.
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& thread : threads) thread.join();
        ::close(listener_);
    }
    // The threads hold `this`, so the server has to stay at one address.
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

    // The target is matched whole, query string included. A second call for the same target
    // replaces the script for later requests; one already running keeps its own copy.
    void on(const std::string& target, Script script) {
        std::lock_guard lock(mutex_);
        scripts_[target] = std::move(script);
    }
    // A fixed answer.
    void serve(const std::string& target, int status, std::string body, std::string extra_headers = {}) {
        on(target, [=](const Request&, Connection& connection) { connection.answer(status, body, extra_headers); });
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // A request counts before its script runs, so a test can wait for one whose answer is still
    // held back.
    std::size_t request_count() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }
    std::size_t connection_count() const { return connections_.load(); }

private:
    static std::string lower(std::string text) {
        for (auto& c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    }

    void accept_loop() {
        while (!stopping_) {
            pollfd waiting{listener_, POLLIN, 0};
            // The timeout bounds how long the destructor waits for this loop to see the stop flag.
            if (::poll(&waiting, 1, 20) <= 0) continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            ++connections_;
            std::lock_guard lock(mutex_);
            threads_.emplace_back([this, connection] {
                serve_connection(connection);
                ::close(connection);
            });
        }
    }

    // Keep-alive: requests on one connection are answered in turn until the peer closes.
    void serve_connection(int fd) {
        // Lives across requests, as one read may bring the end of one request and the start of the
        // next.
        std::string buffer;
        char chunk[8192];
        while (!stopping_) {
            auto end = buffer.find("\r\n\r\n");
            while (end == std::string::npos) {
                pollfd readable{fd, POLLIN, 0};
                const int ready = ::poll(&readable, 1, 50);
                if (stopping_) return;
                if (ready <= 0) continue;
                const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) return;
                buffer.append(chunk, static_cast<std::size_t>(got));
                end = buffer.find("\r\n\r\n");
            }
            Request request;
            const std::string head = buffer.substr(0, end);
            buffer.erase(0, end + 4);
            const auto line_end = head.find("\r\n");
            const std::string first = head.substr(0, line_end);
            const auto space = first.find(' ');
            request.method = first.substr(0, space);
            // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are
            // at 3 and 6, so two characters from 4 give "/a".
            request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
            for (std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2; at < head.size();) {
                auto next = head.find("\r\n", at);
                // The head was cut before the blank line, so its last header has no CRLF of its
                // own.
                if (next == std::string::npos) next = head.size();
                const auto line = head.substr(at, next - at);
                if (const auto colon = line.find(':'); colon != std::string::npos) {
                    auto value = line.substr(colon + 1);
                    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                    request.headers[lower(line.substr(0, colon))] = value;
                    request.header_lines.emplace_back(line.substr(0, colon), value);
                }
                at = next + 2;
            }
            if (auto length = request.headers.find("content-length"); length != request.headers.end()) {
                const std::size_t wanted = std::stoul(length->second);
                // Part of the body, or all of it, may have arrived with the head.
                while (buffer.size() < wanted) {
                    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                    if (got <= 0) return;
                    buffer.append(chunk, static_cast<std::size_t>(got));
                }
                request.body = buffer.substr(0, wanted);
                buffer.erase(0, wanted);
            }
            Script script;
            {
                // Recording and lookup share one lock, but the script is copied and runs after its
                // release, so it may call on() or requests() without a deadlock.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                if (auto found = scripts_.find(request.target); found != scripts_.end()) script = found->second;
            }
            Connection connection(fd, stopping_);
            if (!script) {
                if (!connection.answer(404, "")) return;
                continue;
            }
            // The loop then reads the next request even if the script wrote nothing; a script that
            // wants the connection to end calls close().
            script(request, connection);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    // Guards scripts_, requests_ and threads_; mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, Script> scripts_;
    std::vector<Request> requests_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace quorvale::testing
