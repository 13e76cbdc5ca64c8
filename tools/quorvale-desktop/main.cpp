// quorvale-desktop: the stand-in for the desktop UI, which shows no window in this build.
// When QUORVALE_DESKTOP_RECORD names a file, each start appends its arguments there as one JSON
// array line (one write, so concurrent starts do not interleave); exit 1 if it cannot.
// Then, when a running agent has published its token and endpoint, it connects to it as a
// desktop client and stays until SIGTERM, until QUORVALE_DESKTOP_STAY_MS milliseconds have
// passed, or until the agent ends the connection; without an agent it exits 0 at once.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "agent_session.hpp"

namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned min_code = 0;
    unsigned code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        min_code = 0x80;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        min_code = 0x800;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        min_code = 0x10000;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    if (code < min_code || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// A JSON string; bytes that are not UTF-8 become U+FFFD, since JSON text cannot carry them.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(text.substr(i));
            if (length == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0x0F];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

bool append_line(const char* path, const std::string& line) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd == -1) return false;
    std::size_t written = 0;
    bool ok = true;
    while (written < line.size()) {
        const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    const int saved = errno;
    if (::close(fd) == -1 && ok) return false;
    errno = saved;
    return ok;
}

// Records the arguments; false when the record cannot be written.
bool record_arguments(const char* record, int argc, char** argv) {

    std::string line = "[";
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ',';
        append_json_string(line, argv[i]);
    }
    line += "]\n";
    if (!append_line(record, line)) {
        std::fprintf(stderr, "quorvale-desktop: cannot record arguments in %s: %s\n", record, std::strerror(errno));
        return false;
    }
    return true;
}

std::optional<std::chrono::milliseconds> stay_limit() {
    const char* text = std::getenv("QUORVALE_DESKTOP_STAY_MS");
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == nullptr || *end != '\0') return std::nullopt;
    return std::chrono::milliseconds(value);
}

}  // namespace

int main(int argc, char** argv) {
    const char* record = std::getenv("QUORVALE_DESKTOP_RECORD");
    if (record != nullptr && *record != '\0' && !record_arguments(record, argc, argv)) return 1;
    const auto agent = quorvale::desktop::find_agent();
    if (!agent) return 0;
    if (!quorvale::desktop::stay_connected(*agent, stay_limit())) {
        std::fprintf(stderr, "quorvale-desktop: could not connect to the agent at %s:%s\n", agent->host.c_str(),
                     agent->port.c_str());
    }
    return 0;
}
