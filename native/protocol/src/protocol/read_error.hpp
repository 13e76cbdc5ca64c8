// read_error.hpp: the failure of reading a JSON text, value or buffered content into a record.
// A text reader's error carries the line and column where reading stopped; the others carry none.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvale::protocol {

class ReadError final : public ErrorBase {
public:
    explicit ReadError(std::string message, std::size_t line = 0, std::size_t column = 0)
        : message_(std::move(message)), line_(line), column_(column) {}

    // The reader's own text, without the position.
    const std::string& message() const noexcept { return message_; }
    // 1-based line of a text reader's error; 0 when the error has no position.
    std::size_t line() const noexcept { return line_; }
    std::size_t column() const noexcept { return column_; }
    bool has_position() const noexcept { return line_ > 0; }

    // The message, followed by " at line L column C" when the error has a position.
    std::string display() const override;
    // Error("message", line: L, column: C), or Error("message") without a position.
    std::string debug() const override;

private:
    std::string message_;
    std::size_t line_;
    std::size_t column_;
};

// Texts shared by every reader. They follow the templates of the record codec rules exactly.
namespace read_text {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; `nothing` when the list is empty.
std::string one_of(std::span<const std::string_view> names, std::string_view nothing);
// A text as it appears inside "string \"...\"": quotation marks and backslashes escaped.
std::string quoted(std::string_view text);
// "floating point `5.0`": the shortest form that reads back, keeping ".0" on integral values.
std::string floating(double value);

}  // namespace read_text

}  // namespace quorvale::protocol
