// thread.cpp: thread names and the main-thread check on Linux.
// The main thread is the one whose thread id equals the process id.
#include "platform/thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <optional>

namespace quorvale::agent::platform {

namespace {

constexpr std::string_view kProductPrefix = "quorvale-";

thread_local std::optional<std::string> t_full_name;

bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string os_thread_name(std::string_view full_name) {
    // The OS reads a C string: whatever follows a NUL would be lost anyway.
    full_name = full_name.substr(0, full_name.find('\0'));
    if (full_name.size() <= kOsThreadNameMax) return std::string(full_name);
    if (full_name.starts_with(kProductPrefix)) full_name.remove_prefix(kProductPrefix.size());
    if (full_name.size() <= kOsThreadNameMax) return std::string(full_name);
    std::size_t start = full_name.size() - kOsThreadNameMax;
    while (start < full_name.size() && is_utf8_continuation(full_name[start])) ++start;
    return std::string(full_name.substr(start));
}

void set_current_thread_name(std::string_view full_name) {
    t_full_name = std::string(full_name);
    const std::string os_name = os_thread_name(full_name);
    (void)::pthread_setname_np(::pthread_self(), os_name.c_str());
}

std::string current_thread_name() {
    if (t_full_name) return *t_full_name;
    std::array<char, kOsThreadNameMax + 1> buffer{};
    if (::pthread_getname_np(::pthread_self(), buffer.data(), buffer.size()) != 0) return {};
    return std::string(buffer.data());
}

bool is_main_thread() noexcept { return ::gettid() == ::getpid(); }

}  // namespace quorvale::agent::platform
