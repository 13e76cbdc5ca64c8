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

#include "nmh/ipc.hpp"
#include "state/paths.hpp"

namespace quorvale::agent::nmh::open_request {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// How long a start waits for the running agent to take its links.
constexpr int kAnswerSeconds = 10;

// "scheme:" with a letter first, then letters, digits, "+", "-" or ".".
bool has_scheme(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon < 2) return false;  // "C:" and the like are no scheme here
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
    }
    return true;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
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

HandOverOutcome hand_over(const fs::path& socket, const fs::path& data_dir, const std::vector<std::string>& urls) {
    using Kind = HandOverOutcome::Kind;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& name = socket.native();
    if (name.empty() || name.size() >= sizeof(address.sun_path)) return {Kind::no_agent, "no bridge socket"};
    std::memcpy(address.sun_path, name.data(), name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {Kind::no_agent, "no bridge socket"};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    timeval limit{.tv_sec = kAnswerSeconds, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return {Kind::no_agent, "no agent listens on the bridge socket"};
    }

    json::array listed;
    for (const auto& url : urls) listed.emplace_back(url);
    const std::string body = json::serialize(json::object{
        {"action", kAction}, {"msg_id", 1}, {"urls", std::move(listed)}, {"dataDir", data_dir.string()}});
    std::string frame(4, '\0');
    const auto length = static_cast<std::uint32_t>(body.size());
    std::memcpy(frame.data(), &length, 4);
    const HandOverOutcome silent{Kind::no_agent, "the agent on the bridge socket did not answer"};
    if (!write_all(fd, frame + body)) return silent;

    std::uint32_t answer_length = 0;
    if (!read_all(fd, reinterpret_cast<char*>(&answer_length), 4) || answer_length > 64 * 1024) return silent;
    std::string answer(answer_length, '\0');
    if (!read_all(fd, answer.data(), answer.size())) return silent;
    boost::system::error_code error;
    const json::value reply = json::parse(answer, error);
    const json::object* object = !error ? reply.if_object() : nullptr;
    if (object == nullptr) return silent;
    const json::value* success = object->if_contains("success");
    if (success != nullptr && success->is_bool() && success->get_bool()) return {Kind::taken, {}};
    const json::value* message = object->if_contains("message");
    std::string why = message != nullptr && message->is_string() ? std::string(message->get_string())
                                                                  : std::string("the running agent refused them");
    // Another folder's agent: this folder has none running yet, and a new start serves it.
    if (why == kOtherFolder) return {Kind::no_agent, std::move(why)};
    return {Kind::refused, std::move(why)};
}

bool data_dir_in_use(const fs::path& data_dir) {
    const fs::path lock_path = data_dir / state::paths::kLockFile;
    const int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // closing releases a lock this probe took
    return held;
}

HandOverOutcome hand_over_to_running(const Environment& env, const std::vector<std::string>& urls) {
    using Kind = HandOverOutcome::Kind;
    const auto socket = nmh::ipc_socket_path(env);
    auto data_dir = state::paths::agent_data_dir(env);
    if (!data_dir.ok()) return {Kind::no_agent, "the agent data folder cannot be told"};
    HandOverOutcome outcome = socket ? hand_over(*socket, data_dir.value(), urls)
                                     : HandOverOutcome{Kind::no_agent, "no bridge socket"};
    if (outcome.kind == Kind::no_agent && data_dir_in_use(data_dir.value())) {
        outcome = {Kind::refused, "another quorvale-agent holds the data folder " + data_dir.value().string() +
                                      " and did not take them (" + outcome.why + ")"};
    }
    return outcome;
}

std::string receive(const json::object& payload, const fs::path& data_dir, const UrlPoster& post) {
    const json::value* urls = payload.if_contains("urls");
    const json::value* folder = payload.if_contains("dataDir");
    if (urls == nullptr || !urls->is_array() || folder == nullptr || !folder->is_string()) {
        return "open_urls needs urls and dataDir";
    }
    std::vector<std::string> opened;
    for (const auto& url : urls->get_array()) {
        if (!url.is_string()) return "open_urls needs urls and dataDir";
        opened.emplace_back(url.get_string());
    }
    // Another data folder's links belong to another agent: the sender starts its own.
    std::error_code ignored;
    const fs::path theirs(std::string(folder->get_string()));
    if (theirs != data_dir && !fs::equivalent(theirs, data_dir, ignored)) return std::string(kOtherFolder);
    if (!post) return "this agent opens no links";
    if (!post(std::move(opened))) return "this agent is shutting down";
    return {};
}

}  // namespace quorvale::agent::nmh::open_request
