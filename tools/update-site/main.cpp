// update-site: a stand-in of the product's update site for the whole-process tests, serving on
// 127.0.0.1 from a folder:
//   release-<channel>.json        GET /api/release?channel=<channel>
//   changelog-<channel>.json      GET /api/changelog?...&channel=<channel> (none: no releases)
//   download/<tag>/<file>         GET /api/download/<file>?tag=<tag>, with one byte range (206, 416)
//   mode                          read at every request: "refuse" closes the connection unanswered,
//                                 "stall" never answers, "status <code>" answers that code, "broken"
//                                 answers 200 with a cut-off body, "endless" answers a package
//                                 request with a body that never ends (no length, until the client
//                                 goes), "hold <n>" answers a package request with its whole length
//                                 but only its first n bytes, then holds the connection until the
//                                 client goes, "delay <ms>" answers normally after that wait; absent
//                                 or empty: normal answers
//   requests.jsonl                one JSON line per request: method, path, query, range
// Prints "update-site listening on 127.0.0.1:<port>" on standard error once it accepts.
// Usage: update-site <folder> [port]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Serves one folder over HTTP on the loopback address, with one detached thread and one request
// per connection. main accepts and passes each socket to handle, which reads the request head,
// logs it through record and then lets the mode file choose between a staged failure and the
// ordinary answer. Files are read again at each request, so a test can change them while the
// server runs. The helpers never close the socket: the thread does so once handle returns, and a
// plain return is therefore how a connection is dropped. The threads share g_root, set before the
// first accept, and the request log, which g_log_mutex guards.
fs::path g_root;
std::mutex g_log_mutex;

// A missing file and an empty one both give an empty string, so callers must go by `found`.
std::string read_whole(const fs::path& path, bool& found) {
    std::ifstream in(path, std::ios::binary);
    found = static_cast<bool>(in);
    if (!found) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// With `form` set a plus sign means a space, as in query strings; paths are decoded without it, so
// "a+b.dmg" keeps its plus. A malformed escape is copied as it stands.
std::string percent_decode(std::string_view text, bool form) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a trailing "%4" is not read past the end.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, the slash.
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (form && text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

// Pairs are split before they are decoded, so an encoded "%26" inside a value does not end it. The
// first match wins; a name without "=" gives an empty string, an absent name gives none.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq), true) == name) {
            return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
        }
        // Needed for the last pair: npos + 1 wraps to 0, which would remove nothing and loop for
        // ever.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::string json_escape(std::string_view text) {
    std::string out;
    // Read as unsigned, bytes from 0x80 up are not taken for control characters and pass through
    // unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void record(const std::string& method, const std::string& path, const std::string& query, const std::string& range) {
    std::lock_guard lock(g_log_mutex);
    // Declared after the lock, the stream is flushed and closed before the mutex is released, so
    // lines from different threads do not mix.
    std::ofstream log(g_root / "requests.jsonl", std::ios::app);
    log << "{\"method\":\"" << json_escape(method) << "\",\"path\":\"" << json_escape(path) << "\",\"query\":\""
        << json_escape(query) << "\",\"range\":\"" << json_escape(range) << "\"}\n";
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
        // client into a false result; a SIGPIPE would end the whole server.
        const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// `extra` goes in right before the blank line that ends the head, so it must be empty or whole
// header lines, each with its own CRLF.
void answer(int fd, int status, std::string_view body, std::string_view type = "application/json",
            const std::string& extra = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Stand-in\r\nContent-Type: " + std::string(type) +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra +
                       "\r\n";
    send_all(fd, head);
    send_all(fd, body);
}

// Waits until the client goes.
void stall(int fd) {
    for (;;) {
        // The one-second limit only starts another round; it does not end the wait.
        pollfd check{fd, POLLIN | POLLRDHUP, 1000};
        const int ready = ::poll(&check, 1, 1000);
        if (ready < 0) return;
        if (ready > 0) {
            char buffer[512];
            if ((check.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
            // Whatever the client still sends is read and dropped, otherwise the unread bytes
            // would make every poll return at once.
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
        }
    }
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" against `size`: the first and last byte, or none when
// unsatisfiable; `valid` false when the header is no single range.
struct ByteRange {
    // Both ends are inclusive, so the length is last - first + 1.
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};
// There are three outcomes: a range; none with `satisfiable` true, where serve_download ignores
// the header and sends the whole file; and none with `satisfiable` false, which becomes a 416.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size, bool& satisfiable) {
    satisfiable = true;
    if (!header.starts_with("bytes=") || header.find(',') != std::string_view::npos) return std::nullopt;
    header.remove_prefix(6);
    const auto dash = header.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string start(header.substr(0, dash));
    const std::string end(header.substr(dash + 1));
    try {
        if (start.empty()) {
            if (end.empty()) return std::nullopt;
            const std::uint64_t suffix = std::stoull(end);
            // The test for an empty file also keeps size - 1 below from wrapping round.
            if (suffix == 0 || size == 0) {
                satisfiable = false;
                return std::nullopt;
            }
            // For 1000 bytes, "bytes=-200" gives 800 to 999, and "bytes=-5000" gives the whole
            // file, 0 to 999.
            return ByteRange{size > suffix ? size - suffix : 0, size - 1};
        }
        const std::uint64_t first = std::stoull(start);
        if (first >= size) {
            satisfiable = false;
            return std::nullopt;
        }
        // Here size is at least 1, because first is below it. An end past the file is cut back:
        // "bytes=900-5000" of 1000 bytes gives 900 to 999.
        std::uint64_t last = end.empty() ? size - 1 : std::stoull(end);
        if (last < first) return std::nullopt;
        if (last >= size) last = size - 1;
        return ByteRange{first, last};
    } catch (...) {
        // std::stoull throws on text without a leading number and on values too large; both count
        // as a header to ignore.
        return std::nullopt;
    }
}

// Request text that becomes part of a path under g_root passes through here after decoding, so
// "..%2Fx" is refused for its slash. A zero byte is refused because it would cut the path short at
// the system call.
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// 200 without a length and bytes until the client goes.
void endless(int fd) {
    send_all(fd, "HTTP/1.1 200 Stand-in\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
    const std::string block(1 << 16, 'e');
    // Only a failed send ends this loop, which happens once the client has gone.
    while (send_all(fd, block)) {
    }
}

// 200 with the package's whole length, its first `count` bytes, then nothing until the client goes.
void hold(int fd, const std::string& file, const std::string& tag, std::size_t count) {
    // Stays false when a name is refused and read_whole is skipped, so that case gets the 404 too.
    bool found = false;
    const std::string body = plain_name(file) && plain_name(tag) ? read_whole(g_root / "download" / tag / file, found) : "";
    if (!found) return answer(fd, 404, "{\"error\":\"not found\"}");
    send_all(fd, "HTTP/1.1 200 Stand-in\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n");
    // A count above the file's size sends the whole body; a count of 0 sends the head alone.
    send_all(fd, body.substr(0, std::min(count, body.size())));
    for (;;) {
        // Asks only for the client's hang-up, so bytes it sends do not wake the poll; POLLHUP and
        // POLLERR are reported without being asked for.
        pollfd check{fd, POLLRDHUP, 1000};
        if (::poll(&check, 1, 1000) > 0 && (check.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
    }
}

void serve_download(int fd, const std::string& file, const std::string& tag, const std::string& range_header) {
    if (!plain_name(file) || !plain_name(tag)) return answer(fd, 404, "{\"error\":\"not found\"}");
    bool found = false;
    const std::string body = read_whole(g_root / "download" / tag / file, found);
    if (!found) return answer(fd, 404, "{\"error\":\"not found\"}");
    if (range_header.empty()) return answer(fd, 200, body, "application/octet-stream", "Accept-Ranges: bytes\r\n");
    bool satisfiable = true;
    const auto range = parse_range(range_header, body.size(), satisfiable);
    // Must come before the test of `range`, which is empty in this case as well and would answer
    // 200.
    if (!satisfiable) {
        return answer(fd, 416, "", "application/octet-stream", "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n");
    }
    if (!range) return answer(fd, 200, body, "application/octet-stream", "Accept-Ranges: bytes\r\n");
    const std::string part = body.substr(range->first, range->last - range->first + 1);
    answer(fd, 206, part, "application/octet-stream",
           "Content-Range: bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" +
               std::to_string(body.size()) + "\r\n");
}

void handle(int fd) {
    std::string request;
    char buffer[4096];
    // The head can arrive in several pieces, so reading goes on until the blank line or until
    // 65536 bytes are reached. A client that leaves earlier gets no answer and no log line.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    std::istringstream lines(request.substr(0, request.find("\r\n\r\n")));
    std::string line;
    std::getline(lines, line);
    std::istringstream words(line);
    std::string method, target;
    words >> method >> target;
    std::string range;
    while (std::getline(lines, line)) {
        // std::getline splits at the line feed only, which leaves the carriage return on each
        // header line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Header names are case-insensitive, so "Range" and "RANGE" must both match. The cast
        // keeps negative char values away from std::tolower.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "range") {
            range = line.substr(colon + 1);
            // A value of spaces alone finds no other character and is erased whole, which then
            // counts as no range.
            range.erase(0, range.find_first_not_of(' '));
        }
    }
    const auto question = target.find('?');
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? std::string() : target.substr(question + 1);
    // Logged before the mode is looked at, so refused and stalled requests are in requests.jsonl
    // too.
    record(method, path, query, range);

    bool have_mode = false;
    // A missing file leaves the word empty, which matches no mode. The stream stays open for the
    // modes that read a number after their word.
    std::istringstream mode(read_whole(g_root / "mode", have_mode));
    std::string switch_word;
    mode >> switch_word;
    if (switch_word == "refuse") return;
    if (switch_word == "stall") return stall(fd);
    if (switch_word == "status") {
        int code = 500;
        mode >> code;
        return answer(fd, code, "{\"error\":\"switched\"}");
    }
    // The cut is in the JSON only: Content-Length matches the bytes sent, so the client receives a
    // complete response that does not parse.
    if (switch_word == "broken") return answer(fd, 200, "{\"version\":\"9.9.9\",\"assets\":{");
    if (switch_word == "delay") {
        int wait_ms = 0;
        mode >> wait_ms;
        // Only this connection's thread sleeps; the request then goes on to the normal answers
        // below.
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    }

    if (method != "GET") return answer(fd, 405, "{\"error\":\"method not allowed\"}");
    if (path == "/api/release") {
        const auto channel = query_value(query, "channel").value_or("");
        bool found = false;
        const std::string body = plain_name(channel) ? read_whole(g_root / ("release-" + channel + ".json"), found) : "";
        return found ? answer(fd, 200, body) : answer(fd, 404, "{\"error\":\"unknown channel\"}");
    }
    if (path == "/api/changelog") {
        const auto channel = query_value(query, "channel").value_or("");
        bool found = false;
        const std::string body = plain_name(channel) ? read_whole(g_root / ("changelog-" + channel + ".json"), found) : "";
        return answer(fd, 200, found ? body : std::string("{\"releases\":[]}"));
    }
    if (path.starts_with("/api/download/")) {
        // This mode and "hold" act on downloads only, so the release and changelog requests before
        // them are answered normally.
        if (switch_word == "endless") return endless(fd);
        // The checksum list is answered as usual: only the package is held.
        if (switch_word == "hold" && !path.ends_with(".txt")) {
            std::size_t count = 0;
            mode >> count;
            // 14 is the length of "/api/download/"; what follows is the file name. The range is
            // not passed on, so a held answer always starts at the first byte.
            return hold(fd, percent_decode(path.substr(14), false), query_value(query, "tag").value_or(""), count);
        }
        return serve_download(fd, percent_decode(path.substr(14), false), query_value(query, "tag").value_or(""), range);
    }
    if (path == "/changelog") return answer(fd, 200, "<!doctype html><title>Changelog</title>", "text/html");
    answer(fd, 404, "{\"error\":\"not found\"}");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: update-site <folder> [port]\n");
        return 2;
    }
    g_root = argv[1];
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without a port argument this is 0 and the kernel picks a free port; getsockname below writes
    // the chosen one back into `address` for the message.
    address.sin_port = htons(static_cast<std::uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0));
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("update-site: cannot listen");
        return 1;
    }
    std::fprintf(stderr, "update-site listening on 127.0.0.1:%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stderr);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The descriptor is captured by value, since the loop moves on to the next client at once.
        // With a thread each, a stalled or held connection does not keep others waiting.
        std::thread([fd] {
            handle(fd);
            ::close(fd);
        }).detach();
    }
}
