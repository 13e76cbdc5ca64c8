// task_files.hpp: the files that finished simulated transfers leave on disk, and how the file
// service names them to a browser. Nothing is downloaded: the content is a fixed pattern.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvale::vezazazoz::task_files {

// The bytes up to this size are the pattern; beyond it the file is a hole (reads as zero bytes),
// so a large simulated download costs no disk space.
inline constexpr std::uint64_t kPatternBytes = 1024 * 1024;

// The byte at `offset` of every finished file.
constexpr char content_byte(std::uint64_t offset) {
    return offset < kPatternBytes ? static_cast<char>('a' + offset % 26) : '\0';
}

// Whether `name` can be a file directly inside a save directory: one path component, not "." or
// "..", no NUL.
bool plain_file_name(std::string_view name);

// `name` itself when nothing lies at dir/name, else the first free "stem (n).ext".
std::string free_file_name(const std::filesystem::path& dir, const std::string& name);

// Creates `dir` when needed and writes a file of `size` bytes there (see content_byte).
std::error_code write_finished_file(const std::filesystem::path& dir, const std::string& name, std::uint64_t size);

// The Content-Disposition value for a download named `name`: an ASCII fallback and the exact
// name in UTF-8, percent-encoded.
std::string attachment_disposition(std::string_view name);

}  // namespace quorvale::vezazazoz::task_files
