// Linked into every test program of the sanitizer build.
//
// Each test case runs as a process of its own, and the leak check at its exit scans the program's
// writable data, which holds the sanitizer runtime's static tables: about 10 MB, mostly pages no
// one has touched, each read of which is a page fault of its own. Allowed huge pages over that
// data, the kernel maps untouched stretches 2 MB at a time: a test program that runs no test took
// 101-105 ms instead of 120-128 ms (the agent's tests) and about 540 page faults fewer. The
// memory's contents and what the checks see are the same; where the kernel gives no huge pages the
// request changes nothing.
#include <sys/mman.h>

#include <cstdint>

// The linker's names for the start and the end of the zero-filled data.
extern "C" char __bss_start;
extern "C" char _end;

namespace {

[[gnu::constructor(101)]] void allow_huge_pages_for_static_data() {
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(&__bss_start) + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(&_end) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace
