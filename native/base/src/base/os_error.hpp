// os_error.hpp: the text of a system error as the platform's I/O error prints it, which users and
// support read in logs and update failures: "<description> (os error <number>)".
#pragma once

#include <string>
#include <system_error>

namespace quorvale {

// "Permission denied (os error 13)" for EACCES.
std::string os_error_text(const std::error_code& error);

// The same for an errno value.
std::string os_error_text(int errno_value);

}  // namespace quorvale
