/*
 * Formats a system error as its message and number; errno values are first wrapped in the generic
 * category.
 */
#include "base/os_error.hpp"

#include <fmt/format.h>

namespace quorvale {

std::string os_error_text(const std::error_code& error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

std::string os_error_text(int errno_value) { return os_error_text(std::error_code(errno_value, std::generic_category())); }

}  // namespace quorvale
