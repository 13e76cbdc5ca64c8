// json_check.hpp: answers about JSON text that need no value built: whether a text reads as one
// value and of what kind, and how long a string is once written.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/json/kind.hpp>

#include "base/result.hpp"
#include "protocol/read_error.hpp"

namespace quorvale::protocol {

namespace json_text {
// The kind of the value parse_value would return, or the error it would fail with; nothing is built.
[[nodiscard]] Result<boost::json::kind, ReadError> check_value(std::string_view text);
}  // namespace json_text

namespace json_writer {
// The number of bytes json_writer::string appends for `text`, without writing them.
std::size_t string_size(std::string_view text);
}  // namespace json_writer

}  // namespace quorvale::protocol
