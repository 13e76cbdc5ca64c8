// http_files.hpp: the plain rules of the daemon's HTTP file service: which part of a file a Range
// header asks for, the content type of a file name, and the decoding of one path segment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvale::vezazazoz::http_files {

// What a GET of a file of `size` bytes answers: the whole file, one part (206), or 416.
struct RangeChoice {
    enum class Kind { whole, part, unsatisfiable };
    Kind kind = Kind::whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive; meaningless for an empty whole file

    bool operator==(const RangeChoice&) const = default;
};

// One "bytes=" range ("a-b", "a-" or "-n"); a header that is absent, of another unit, malformed or
// a list of ranges gives the whole file.
RangeChoice choose_range(std::optional<std::string_view> header, std::uint64_t size);

// By extension, ignoring case; "application/octet-stream" for the rest.
std::string_view content_type_for(std::string_view file_name);

// %XX escapes decoded; nothing for a broken escape.
std::optional<std::string> decode_segment(std::string_view segment);

}  // namespace quorvale::vezazazoz::http_files
