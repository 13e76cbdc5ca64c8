// task_files.cpp: writing finished files and naming them for a browser.
#include "vezazazoz/task_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

namespace quorvale::vezazazoz::task_files {

namespace fs = std::filesystem;

// A NUL must be refused because the path is later passed to open as a C string, which would end
// there. Hidden names such as ".profile" are accepted.
bool plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string free_file_name(const fs::path& dir, const std::string& name) {
    std::error_code error;
    if (!fs::exists(dir / name, error)) return name;
    const std::size_t dot = name.rfind('.');
    // A dot in first place does not start an extension: ".profile" becomes ".profile (1)", while
    // "a.tar.gz" splits at its last dot into "a.tar (1).gz".
    const bool has_extension = dot != std::string::npos && dot > 0;
    const std::string stem = has_extension ? name.substr(0, dot) : name;
    const std::string extension = has_extension ? name.substr(dot) : std::string();
    for (int n = 1;; ++n) {
        std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
        if (!fs::exists(dir / candidate, error)) return candidate;
    }
}

std::error_code write_finished_file(const fs::path& dir, const std::string& name, std::uint64_t size) {
    std::error_code error;
    // A directory that already exists is not an error.
    fs::create_directories(dir, error);
    if (error) return error;
    const fs::path path = dir / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return {errno, std::system_category()};
    std::array<char, 26 * 2048> block{};
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = content_byte(i);
    // The block is a whole number of pattern periods, so every block starts at 'a'.
    const std::uint64_t pattern = std::min(size, kPatternBytes);
    std::uint64_t written = 0;
    while (written < pattern) {
        // Asks for at most one block and never beyond the pattern: a file of 60000 bytes asks for
        // 53248 and, once those are written, for 6752.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), pattern - written));
        const ssize_t done = ::write(fd, block.data(), want);
        // A signal interrupted the call before anything was written, so the same request is
        // repeated.
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            // errno is saved first because close may overwrite it.
            const int code = errno;
            ::close(fd);
            return {code, std::system_category()};
        }
        written += static_cast<std::uint64_t>(done);
    }
    // Extends the file without writing: at 5 MiB, 1 MiB is pattern and the other 4 MiB read as
    // zeros, which matches content_byte. Smaller files already have their full size.
    if (size > pattern && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int code = errno;
        ::close(fd);
        return {code, std::system_category()};
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) return {errno, std::system_category()};
    return {};
}

// Works byte by byte, so a character of several bytes gives several marks: "é.txt", with é as C3
// A9, becomes "__.txt" in the fallback and "%C3%A9.txt" in the encoded name. A space stays in the
// fallback and is encoded as %20.
std::string attachment_disposition(std::string_view name) {
    std::string fallback;
    std::string encoded;
    constexpr std::string_view kHex = "0123456789ABCDEF";
    for (const char c : name) {
        // char may be signed; without the cast, bytes from 0x80 up could turn negative and index
        // kHex out of range.
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                           c == '.' || c == '-' || c == '_';
        if (plain) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(kHex[byte >> 4]);
            encoded.push_back(kHex[byte & 0xF]);
        }
        // The quoted fallback keeps printable ASCII apart from the quote and the backslash.
        fallback.push_back(byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\' ? c : '_');
    }
    return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace quorvale::vezazazoz::task_files
