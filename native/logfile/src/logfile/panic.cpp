// panic.cpp: logging a panic (an exception escaping a thread or task, or std::terminate) with a backtrace.
// The terminate handler runs on the failing thread; for an exception nothing caught, the stack is still intact.
#include "logfile/panic.hpp"

#include "base/panic.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "logfile/slot.hpp"

namespace quorvale::logfile {

namespace {

constexpr int kMaxFrames = 64;

std::terminate_handler g_previous_handler = nullptr;

std::string demangle_frame(const char* symbol) {
    // glibc writes "binary(mangled+0xoffset) [0xaddress]".
    std::string_view text(symbol);
    const auto open = text.find('(');
    const auto plus = text.find('+', open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) return std::string(text);
    const std::string mangled(text.substr(open + 1, plus - open - 1));
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status != 0 || demangled == nullptr) {
        std::free(demangled);
        return std::string(text);
    }
    std::string out = fmt::format("{}({}{}", text.substr(0, open), demangled, text.substr(plus));
    std::free(demangled);
    return out;
}

bool is_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

[[noreturn]] void terminate_hook() {
    static thread_local bool entered = false;
    if (!entered) {
        entered = true;
        const std::exception_ptr error = std::current_exception();
        const std::string message =
            error ? panic_message(error) : std::string("std::terminate called without an active exception");
        if (LogFile* file = installed_log_file()) {
            write_panic_record(*file, panic_text(current_thread_name(), "<unknown>", message, capture_backtrace()));
        }
    }
    if (g_previous_handler != nullptr) g_previous_handler();
    std::abort();
}

}  // namespace

std::string panic_message(const std::exception_ptr& error) {
    return panic_message_of(error);
}

std::string thread_display_name(std::string_view os_name, bool is_main_thread, std::string_view process_name) {
    // The system keeps at most 15 bytes of a thread's name.
    const std::string_view inherited = process_name.substr(0, 15);
    if (os_name.empty() || os_name == inherited) return is_main_thread ? "main" : "<unnamed>";
    return std::string(os_name);
}

std::string current_thread_name() {
    char name[64] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) name[0] = '\0';
    const char* process = program_invocation_short_name != nullptr ? program_invocation_short_name : "";
    return thread_display_name(name, is_main_thread(), process);
}

std::string capture_backtrace() {
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    char** symbols = ::backtrace_symbols(frames, count);
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += '\n';
        out += fmt::format("{:>3}: {}", i, symbols != nullptr ? demangle_frame(symbols[i]) : fmt::format("{}", frames[i]));
    }
    std::free(symbols);
    return out;
}

std::string panic_text(std::string_view thread, std::string_view location, std::string_view message,
                       std::string_view backtrace) {
    return fmt::format("panic in thread '{}' at {}: {}\n{}", thread, location, message, backtrace);
}

bool write_panic_record(LogFile& file, std::string_view text) {
    const Clock& clock = file.clock();
    const auto deadline = clock.monotonic_now() + kPanicLockDeadline;
    for (;;) {
        if (auto locked = file.try_lock()) {
            locked->write_record(LogLevel::error, text, false);
            return true;
        }
        if (clock.monotonic_now() >= deadline) return false;
        clock.sleep_for(kPanicLockRetry);
    }
}

std::string report_panic(const std::exception_ptr& error, std::source_location where) {
    const std::string message = panic_message(error);
    const std::string thread = current_thread_name();
    const std::string location = fmt::format("{}:{}", where.file_name(), where.line());
    if (LogFile* file = installed_log_file()) {
        write_panic_record(*file, panic_text(thread, location, message, capture_backtrace()));
    }
    std::fprintf(stderr, "thread '%s' panicked at %s:\n%s\n", thread.c_str(), location.c_str(), message.c_str());
    return message;
}

void install_panic_hook() {
    static std::once_flag once;
    std::call_once(once, [] { g_previous_handler = std::set_terminate(terminate_hook); });
}

}  // namespace quorvale::logfile
