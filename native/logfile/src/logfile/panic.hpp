// panic.hpp: logging a panic (an exception escaping a thread or task, or std::terminate) with a backtrace.
// Panic records bypass repeat suppression and never wait more than 200 ms for the log file's lock.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "logfile/log_file.hpp"

namespace quorvale::logfile {

inline constexpr std::chrono::milliseconds kPanicLockDeadline{200};
inline constexpr std::chrono::milliseconds kPanicLockRetry{2};
inline constexpr std::string_view kNonStringPayload = "non-string panic payload";

// The text of what was thrown: what() of a std::exception, a thrown string, else "non-string panic payload".
std::string panic_message(const std::exception_ptr& error);

// "main" for an unnamed main thread, "<unnamed>" for another unnamed thread, else the name. A thread that
// was never named carries its creator's name, which is the process's name for threads of the main thread.
std::string thread_display_name(std::string_view os_name, bool is_main_thread, std::string_view process_name);
std::string current_thread_name();

// The current thread's call stack, one frame per line.
std::string capture_backtrace();

// "panic in thread '{thread}' at {location}: {message}", a line feed and the backtrace.
std::string panic_text(std::string_view thread, std::string_view location, std::string_view message,
                       std::string_view backtrace);

// Writes the text as one ERROR record, trying the lock every 2 ms until 200 ms have passed on the file's
// monotonic clock. False when the lock could not be had (for example, this thread holds it).
bool write_panic_record(LogFile& file, std::string_view text);

// Where a call was written: CallSite::current() as a default argument names the caller's line (the
// builtins that std::source_location wraps, which every compiler of ours has even where its standard
// library's std::source_location is missing).
struct CallSite {
    static constexpr CallSite current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
        return CallSite{file, line};
    }
    const char* file;
    int line;
};

// For thread bodies that caught what escaped them: writes the panic with a backtrace to the installed log
// file, prints the usual report on standard error, and returns the panic message. The location is the
// caller's; the backtrace is the one taken where the exception was thrown, when that throw was seen (see
// throw_site), else the current one.
std::string report_panic(const std::exception_ptr& error, CallSite where = CallSite::current());

// For a panic handed over without a location of its own (an exception escaping a task, reported at the
// task's join): the same record, located at the throw site ("thrown at" and the frame that threw) with the
// backtrace taken there; "<unknown>" and the current backtrace when the throw was not seen.
std::string report_escaped_panic(const std::exception_ptr& error);

// Where an exception was thrown: the frame that threw and the backtrace from there, one frame per line.
// Every throw of this program records its backtrace (the last 64 are kept); nothing for an exception whose
// throw was not recorded (one made with std::make_exception_ptr, say, or thrown inside the C++ runtime).
// A cancellation (a system_error of ECANCELED, thrown into every wait that a race or a stop cuts short) is
// not recorded: it is routine, frequent, and never reported as a panic.
struct ThrowSite {
    std::string frame;
    std::string backtrace;
};
std::optional<ThrowSite> throw_site(const std::exception_ptr& error);

// Installs, once per process, a std::terminate handler that logs the panic and then calls the handler
// that was installed before it.
void install_panic_hook();

}  // namespace quorvale::logfile
