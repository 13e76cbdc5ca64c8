// http_source_server.hpp: a small HTTP/1.1 server on 127.0.0.1 that serves fixed answers by path
// and records every request, standing in for an outside download source in tests.
// One connection at a time, one request per connection; plain sockets on a thread of its own.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorvale::testing {

// Runs a loopback server whose worker thread takes one connection at a time, reads the request
// head, records it and replies from a table the test fills in. Test code and the worker meet only
// through the answers, the request list and the hold flag, which share one mutex, and a stop flag
// that is atomic. A request is recorded before its answer is looked up, so a test can hold the
// server, wait for the request to appear, change the answer and then release it.
class HttpSourceServer {
public:
    struct Answer {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    struct Request {
        std::string path;
        // A repeated header keeps only its last value.
        std::map<std::string, std::string> headers;  // names in lower case
    };

    HttpSourceServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port is left at zero, so the system picks a free one and getsockname() writes it
        // back into `address`.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("test HTTP source cannot listen");
        }
        port_ = ntohs(address.sin_port);
        // The thread starts last because serve() uses the listener at once.
        thread_ = std::thread([this] { serve(); });
    }
    // The stop flag must be set before release(): a worker waiting in answer() then wakes and
    // finishes, and join() can return. The listener is closed only after the worker has stopped
    // polling it.
    ~HttpSourceServer() {
        stop_ = true;
        release();
        thread_.join();
        ::close(listener_);
    }
    // The worker thread captures `this`, so the object must stay where it was built.
    HttpSourceServer(const HttpSourceServer&) = delete;
    HttpSourceServer& operator=(const HttpSourceServer&) = delete;

    // "http://127.0.0.1:<port>/" followed by `folder`.
    std::string base_url(std::string_view folder = "") const { return fmt::format("http://127.0.0.1:{}/{}", port_, folder); }

    // Paths without an answer get 404.
    void set(const std::string& path, Answer answer) {
        // The key is compared with the whole request target, leading slash and any query included,
        // as in "/a.bin". Setting a path again replaces its answer.
        std::lock_guard lock(mutex_);
        answers_[path] = std::move(answer);
    }
    void remove(const std::string& path) {
        std::lock_guard lock(mutex_);
        answers_.erase(path);
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // While held, requests are read and recorded but not answered until release().
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }
    std::size_t request_count() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }

private:
    void serve() {
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            // The 50 ms limit lets an idle worker notice the stop flag without a connection
            // arriving.
            if (::poll(&waiting, 1, 50) <= 0) continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            answer(connection);
            ::close(connection);
        }
    }

    static std::string lower(std::string text) {
        for (auto& c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    }

    void answer(int connection) {
        std::string head;
        char buffer[4096];
        // Reads up to the blank line that ends the headers; a request body is not waited for. A
        // client that closes early or stays silent for 5 seconds is dropped unrecorded.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65'536) {
            pollfd readable{connection, POLLIN, 0};
            if (::poll(&readable, 1, 5'000) <= 0) return;
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        Request request;
        const auto line_end = head.find("\r\n");
        const auto first_space = head.find(' ');
        const auto second_space = head.find(' ', first_space + 1);
        if (first_space < line_end && second_space < line_end) {
            // For "GET /a.bin HTTP/1.1" the spaces are at 3 and 10, so this takes 6 characters
            // from 4: "/a.bin".
            request.path = head.substr(first_space + 1, second_space - first_space - 1);
        }
        for (std::size_t at = line_end + 2; at < head.size();) {
            const auto end = head.find("\r\n", at);
            // An empty line, where `end` equals `at`, ends the headers.
            if (end == std::string::npos || end == at) break;
            const auto line = head.substr(at, end - at);
            if (const auto colon = line.find(':'); colon != std::string::npos) {
                auto value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                request.headers[lower(line.substr(0, colon))] = value;
            }
            at = end + 2;
        }
        Answer reply{.status = 404};
        {
            // Waiting gives up the mutex, so tests can still call set(), requests() and release()
            // while a request is held.
            std::unique_lock lock(mutex_);
            requests_.push_back(request);
            released_.wait(lock, [this] { return !held_ || stop_; });
            // Looked up after the wait, so an answer set during a hold is the one sent.
            if (auto found = answers_.find(request.path); found != answers_.end()) reply = found->second;
        }
        std::string out = fmt::format("HTTP/1.1 {} Answer\r\nConnection: close\r\nContent-Length: {}\r\n", reply.status,
                                      reply.body.size());
        for (const auto& [name, value] : reply.headers) out += fmt::format("{}: {}\r\n", name, value);
        out += "\r\n";
        // A 304 carries no body, though Content-Length still gives the stored body's size.
        if (reply.status != 304) out += reply.body;
        for (std::size_t sent = 0; sent < out.size();) {
            // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
            // that has hung up into an error return instead of a SIGPIPE that would end the test
            // process.
            const ssize_t put = ::send(connection, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (put <= 0) return;
            sent += static_cast<std::size_t>(put);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // Guards answers_, requests_ and held_.
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<Request> requests_;
    bool held_ = false;
    std::condition_variable released_;
    std::thread thread_;
};

}  // namespace quorvale::testing
