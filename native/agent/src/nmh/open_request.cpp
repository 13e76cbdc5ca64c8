// open_request.cpp: turning command-line arguments into opened links and handing them over.
#include "nmh/open_request.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/ascii.hpp"
#include "nmh/ipc.hpp"
#include "nmh/log_target.hpp"
#include "state/paths.hpp"

namespace quorvale::agent::nmh::open_request {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace net = boost::asio;

// How long a start waits for the running agent to take its links.
constexpr int kAnswerSeconds = 10;
// Beside the data folder's lock file.
constexpr std::string_view kSocketName = "agent-open.sock";

// "scheme:" with a letter first, then letters, digits, "+", "-" or ".".
bool has_scheme(std::string_view text) {
    // Only the first colon counts, and the characters before it decide: "magnet:x" passes, while
    // "./notes:x" fails at its leading dot and "a/b:c" at the slash, so both of those are treated
    // as paths.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon < 2) return false;  // "C:" and the like are no scheme here
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        const bool letter = text::is_ascii_letter(c);
        if (!letter && (i == 0 || !(text::is_ascii_digit(c) || c == '+' || c == '-' || c == '.'))) return false;
    }
    return true;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would by default end the process. A short send is normal, so the loop drops what went
        // out and sends the rest.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool read_all(int fd, char* into, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::recv(fd, into, size, 0);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the peer closed before `size` bytes came, and a receive timeout arrives as a
        // negative result; both fail the whole read. A `size` of 0 succeeds without touching the
        // socket.
        if (got <= 0) return false;
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

std::string file_url(const fs::path& path) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string url = "file://";
    for (const char c : path.native()) {
        // Plain char may be signed, and a negative value shifted right would index outside kHex.
        // As unsigned, byte 0xC3 gives 12 and 3, hence "%C3", and a space gives "%20".
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            url.push_back(c);
        } else {
            url.push_back('%');
            url.push_back(kHex[byte >> 4]);
            url.push_back(kHex[byte & 0xF]);
        }
    }
    return url;
}

std::vector<std::string> opened_urls(std::span<const std::string> args, const fs::path& cwd) {
    std::vector<std::string> urls;
    for (const auto& arg : args) {
        if (arg.empty() || arg.starts_with("--")) continue;
        if (has_scheme(arg)) {
            urls.push_back(arg);
            continue;
        }
        const fs::path path(arg);
        urls.push_back(file_url((path.is_absolute() ? path : cwd / path).lexically_normal()));
    }
    return urls;
}

fs::path hand_over_socket(const fs::path& data_dir) { return data_dir / kSocketName; }

HandOverOutcome hand_over(const fs::path& socket, const std::vector<std::string>& urls) {
    using Kind = HandOverOutcome::Kind;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& name = socket.native();
    // A name as long as sun_path is refused too, which leaves at least one zero byte of the
    // cleared address behind the copied name as its terminator.
    if (name.empty() || name.size() >= sizeof(address.sun_path)) return {Kind::no_agent, "no hand-over socket"};
    std::memcpy(address.sun_path, name.data(), name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {Kind::no_agent, "no hand-over socket"};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Set before connecting because on Linux the send limit also bounds a connect that waits on a
    // full backlog. The limit applies to each blocking call, not to the exchange as a whole.
    timeval limit{.tv_sec = kAnswerSeconds, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return {Kind::no_agent, "no agent listens on the hand-over socket"};
    }

    json::array listed;
    for (const auto& url : urls) listed.emplace_back(url);
    const std::string body = json::serialize(json::object{{"action", kAction}, {"msg_id", 1}, {"urls", std::move(listed)}});
    // The frame is a four-byte length in the machine's own byte order, then the JSON, matching
    // what serve_frames copies out of its header. A 60-byte body is announced as 60, without
    // counting the header.
    std::string frame(4, '\0');
    const auto length = static_cast<std::uint32_t>(body.size());
    std::memcpy(frame.data(), &length, 4);
    // Shared by every failure after the connect, from a broken write to an answer that is not a
    // JSON object. Its kind is no_agent so that hand_over_to_running goes on to check the lock.
    const HandOverOutcome silent{Kind::no_agent, "the agent on the hand-over socket did not answer"};
    if (!write_all(fd, frame + body)) return silent;

    std::uint32_t answer_length = 0;
    // The length is checked before the buffer is allocated, so a bogus header cannot demand
    // gigabytes; 65536 itself is still accepted.
    if (!read_all(fd, reinterpret_cast<char*>(&answer_length), 4) || answer_length > 64 * 1024) return silent;
    std::string answer(answer_length, '\0');
    if (!read_all(fd, answer.data(), answer.size())) return silent;
    boost::system::error_code error;
    const json::value reply = json::parse(answer, error);
    const json::object* object = !error ? reply.if_object() : nullptr;
    if (object == nullptr) return silent;
    const json::value* success = object->if_contains("success");
    // Only a JSON true counts as taken. A missing field, false or the number 1 falls through to
    // refused, since an agent did answer.
    if (success != nullptr && success->is_bool() && success->get_bool()) return {Kind::taken, {}};
    const json::value* message = object->if_contains("message");
    std::string why = message != nullptr && message->is_string() ? std::string(message->get_string())
                                                                  : std::string("the running agent refused them");
    return {Kind::refused, std::move(why)};
}

bool data_dir_in_use(const fs::path& data_dir) {
    const fs::path lock_path = data_dir / state::paths::kLockFile;
    // Without O_CREAT the probe leaves no lock file behind, and a missing one reads as not in use.
    // O_NOFOLLOW refuses a link in its place, and O_NONBLOCK keeps the open from waiting if the
    // name is a FIFO.
    const int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // A shared request conflicts only with an exclusive holder, so two starts probing at once do
    // not mistake each other for an agent. Failures other than EWOULDBLOCK count as not held.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // closing releases a lock this probe took
    return held;
}

HandOverOutcome hand_over_to_running(const Environment& env, const std::vector<std::string>& urls) {
    using Kind = HandOverOutcome::Kind;
    auto data_dir = state::paths::agent_data_dir(env);
    if (!data_dir.ok()) return {Kind::no_agent, "the agent data folder cannot be told"};
    HandOverOutcome outcome = hand_over(hand_over_socket(data_dir.value()), urls);
    // The lock is consulted only when the socket gave no taker; taken and refused pass through
    // unchanged. The socket's own reason is kept in parentheses inside the new one.
    if (outcome.kind == Kind::no_agent && data_dir_in_use(data_dir.value())) {
        outcome = {Kind::refused, "another quorvale-agent holds the data folder " + data_dir.value().string() +
                                      " and did not take them (" + outcome.why + ")"};
    }
    return outcome;
}

PipeReply answer(const PipeMessage& request, const UrlPoster& post) {
    if (request.action != kAction) return PipeReply::failure(request.msg_id, "unknown action: " + request.action);
    const json::value* urls = request.payload.if_contains("urls");
    if (urls == nullptr || !urls->is_array()) return PipeReply::failure(request.msg_id, "open_urls needs urls");
    std::vector<std::string> opened;
    for (const auto& url : urls->get_array()) {
        // One entry that is not a string refuses the whole request before anything is posted, so
        // links are never opened in part.
        if (!url.is_string()) return PipeReply::failure(request.msg_id, "open_urls needs urls");
        opened.emplace_back(url.get_string());
    }
    // Calling an empty std::function would throw, so its absence is answered first. Malformed
    // requests have been turned down by then, whether or not a host exists.
    if (!post) return PipeReply::failure(request.msg_id, "this agent opens no links");
    if (!post(std::move(opened))) return PipeReply::failure(request.msg_id, "this agent is shutting down");
    return PipeReply::ok(request.msg_id, "opened");
}

net::awaitable<void> serve(fs::path data_dir, UrlPoster post, async::ShutdownToken shutdown) {
    FrameHandler handler = [post = std::move(post)](PipeMessage request) -> net::awaitable<PipeReply> {
        co_return answer(request, post);
    };
    // The socket's parent is the data folder itself, so serve_socket creates that folder if needed
    // and sets its mode to 0700. The null callback is allowed: serve_socket tests it before
    // calling. Each connection copies the handler, and `post` with it.
    auto served = co_await serve_socket(hand_over_socket(data_dir), std::move(handler), shutdown, nullptr);
    if (!served.ok()) {
        kLog.warn("command-line link hand-over unavailable", {{"error", served.error().display()}});
    }
}

}  // namespace quorvale::agent::nmh::open_request
