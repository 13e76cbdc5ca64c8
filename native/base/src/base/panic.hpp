// panic.hpp: what happens when an exception escapes a task or a thread body.
// The logging set-up installs a reporter that writes the panic to the log file; until then a
// panic is only turned into its message.
#pragma once

#include <exception>
#include <string>

namespace quorvale {

using PanicReporter = std::string (*)(const std::exception_ptr& error);

// Replaces the process-wide reporter; null restores the default.
void set_panic_reporter(PanicReporter reporter);

// Reports an escaped exception and returns its message: what() of a std::exception, a thrown
// string, else "non-string panic payload".
std::string report_panic(const std::exception_ptr& error);

// The message alone, without reporting anything.
std::string panic_message_of(const std::exception_ptr& error);

}  // namespace quorvale
