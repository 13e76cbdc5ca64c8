// panic.cpp: logging a panic (an exception escaping a thread or task, or std::terminate) with a backtrace.
// The terminate handler runs on the failing thread; for an exception nothing caught, the stack is still intact.
#include "logfile/panic.hpp"

#include "base/panic.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>
#include <mutex>

#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "logfile/slot.hpp"

namespace quorvale::logfile {

namespace {

constexpr int kMaxFrames = 64;
// Frames of a throw record that belong to the recording itself: record_throw and the __cxa_throw hook.
constexpr int kThrowHookFrames = 2;
constexpr std::size_t kThrowRecords = 64;

struct ThrowRecord {
    const void* object = nullptr;
    int count = 0;
    void* frames[kMaxFrames] = {};
};

// The last throws of the process, newest last; never destroyed, as throws may happen during exit.
struct ThrowRing {
    std::mutex mutex;
    std::array<ThrowRecord, kThrowRecords> records;
    std::size_t next = 0;
};

ThrowRing& throw_ring() {
    static ThrowRing* ring = new ThrowRing;
    return *ring;
}

std::string format_frames(void* const* frames, int count);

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

namespace {

std::string format_frames(void* const* frames, int count) {
    char** symbols = ::backtrace_symbols(frames, count);
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += '\n';
        out += fmt::format("{:>3}: {}", i, symbols != nullptr ? demangle_frame(symbols[i]) : fmt::format("{}", frames[i]));
    }
    std::free(symbols);
    return out;
}

}  // namespace

void record_throw(const void* object) noexcept {
    ThrowRecord record;
    record.object = object;
    record.count = ::backtrace(record.frames, kMaxFrames);
    ThrowRing& ring = throw_ring();
    std::lock_guard lock(ring.mutex);
    ring.records[ring.next] = record;
    ring.next = (ring.next + 1) % kThrowRecords;
}

bool is_cancellation(void* object, const std::type_info* type) noexcept {
    if (object == nullptr || type == nullptr) return false;
    // Asks the runtime whether a handler of the class would catch this object, as a catch clause
    // would (the library's errors arrive wrapped in a class derived from system_error).
    void* adjusted = object;
    if (typeid(boost::system::system_error).__do_catch(type, &adjusted, 1)) {
        const auto& code = static_cast<const boost::system::system_error*>(adjusted)->code();
        return code.value() == ECANCELED && code.category() == boost::system::system_category();
    }
    // A race of races that is itself cut short throws this, holding the first of its cancellations.
    adjusted = object;
    if (typeid(boost::asio::multiple_exceptions).__do_catch(type, &adjusted, 1)) {
        const std::exception_ptr first = static_cast<const boost::asio::multiple_exceptions*>(adjusted)->first_exception();
        // libstdc++'s exception_ptr is the address of the thrown object.
        void* held = nullptr;
        std::memcpy(&held, &first, sizeof held);
        return held != object && is_cancellation(held, first.__cxa_exception_type());
    }
    return false;
}

std::optional<ThrowSite> throw_site(const std::exception_ptr& error) {
    // libstdc++'s exception_ptr is the address of the thrown object, the one __cxa_throw was given.
    static_assert(sizeof(std::exception_ptr) == sizeof(void*));
    const void* object = nullptr;
    std::memcpy(&object, &error, sizeof object);
    if (object == nullptr) return std::nullopt;
    ThrowRecord found;
    {
        ThrowRing& ring = throw_ring();
        std::lock_guard lock(ring.mutex);
        // Newest first: an address freed and used again belongs to its latest throw.
        for (std::size_t step = 1; step <= kThrowRecords && found.object == nullptr; ++step) {
            const ThrowRecord& record = ring.records[(ring.next + kThrowRecords - step) % kThrowRecords];
            if (record.object == object) found = record;
        }
    }
    if (found.object == nullptr || found.count <= kThrowHookFrames) return std::nullopt;
    ThrowSite site;
    site.backtrace = format_frames(found.frames + kThrowHookFrames, found.count - kThrowHookFrames);
    char** symbols = ::backtrace_symbols(found.frames + kThrowHookFrames, 1);
    site.frame = symbols != nullptr ? demangle_frame(symbols[0]) : fmt::format("{}", found.frames[kThrowHookFrames]);
    std::free(symbols);
    return site;
}

std::string capture_backtrace() {
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    return format_frames(frames, count);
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

namespace {

std::string report_at(const std::exception_ptr& error, const std::string& location, std::string backtrace) {
    const std::string message = panic_message(error);
    const std::string thread = current_thread_name();
    if (LogFile* file = installed_log_file()) write_panic_record(*file, panic_text(thread, location, message, backtrace));
    std::fprintf(stderr, "thread '%s' panicked at %s:\n%s\n", thread.c_str(), location.c_str(), message.c_str());
    return message;
}

}  // namespace

std::string report_panic(const std::exception_ptr& error, CallSite where) {
    auto site = throw_site(error);
    return report_at(error, fmt::format("{}:{}", where.file, where.line),
                     site ? std::move(site->backtrace) : capture_backtrace());
}

std::string report_escaped_panic(const std::exception_ptr& error) {
    auto site = throw_site(error);
    if (!site) return report_at(error, "<unknown>", capture_backtrace());
    return report_at(error, "thrown at " + site->frame, std::move(site->backtrace));
}

void install_panic_hook() {
    static std::once_flag once;
    std::call_once(once, [] { g_previous_handler = std::set_terminate(terminate_hook); });
}

}  // namespace quorvale::logfile

// Every throw of the program passes here first, to leave its backtrace for a panic record: by the
// time an escaping exception is reported (a task's join, often on another thread) the stack it
// came from is gone. The C++ runtime's own __cxa_throw does the rest.
// A program that carries the C++ runtime inside itself (the shipped agent) has that runtime's
// __cxa_throw, which takes precedence over this weak one, and reaches the hook below instead, its
// throws renamed by the link (--wrap=__cxa_throw). The sanitized builds, which beside their own
// runtime's interceptors always load the shared C++ runtime, keep this one strong as it was.
namespace __cxxabiv1 {
extern "C"
#if !defined(QUORVALE_SANITIZED)
    [[gnu::weak]]
#endif
    void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    if (!quorvale::logfile::is_cancellation(object, type)) quorvale::logfile::record_throw(object);
    using Throw = void (*)(void*, std::type_info*, void (*)(void*));
    static const Throw next = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    next(object, type, destroy);
    std::abort();
}
}  // namespace __cxxabiv1

// The runtime's own __cxa_throw under --wrap; a program linked without it never calls the hook.
extern "C" [[gnu::weak]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

extern "C" void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    if (!quorvale::logfile::is_cancellation(object, type)) quorvale::logfile::record_throw(object);
    __real___cxa_throw(object, type, destroy);
    std::abort();
}
