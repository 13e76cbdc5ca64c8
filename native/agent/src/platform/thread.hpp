// thread.hpp: thread names and the main-thread check.
// Linux keeps at most 15 bytes of a thread name, so the OS gets a shortened form while logs
// read the full "quorvale-..." name from current_thread_name().
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvale::agent::platform {

// The longest thread name Linux keeps, in bytes, without the terminating NUL.
inline constexpr std::size_t kOsThreadNameMax = 15;

// The name the OS gets for `full_name`:
//  1. a name of at most 15 bytes is kept as it is;
//  2. otherwise a leading "quorvale-" is dropped (the process name already says it);
//  3. a name still too long keeps its last 15 bytes, moved forward to a UTF-8 character
//     boundary, because the tail tells threads apart ("...-runtime", "...-reaper", "...-7").
// "quorvale-agent-runtime" becomes "agent-runtime", "quorvale-desktop-reaper" "desktop-reaper".
std::string os_thread_name(std::string_view full_name);

// Names the calling thread: the OS gets os_thread_name(full_name), and the full name is kept
// for current_thread_name(). Best effort: the OS name is cosmetic and a failure is ignored.
void set_current_thread_name(std::string_view full_name);

// The full name given to set_current_thread_name() on this thread; for a thread never named
// that way, the OS's name of it.
std::string current_thread_name();

// Whether the calling thread is the process's main thread (the one that ran main()).
bool is_main_thread() noexcept;

}  // namespace quorvale::agent::platform
