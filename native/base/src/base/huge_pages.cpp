// huge_pages.cpp: asking the system to back a large block of memory with huge pages.
// The advice covers only whole huge pages inside the block, so memory beside it is never affected.
#include "base/huge_pages.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace quorvale {

namespace {

// Gives `advice` for the whole pages of `page` bytes inside [data, data + bytes). Refused advice
// leaves the memory as it was, which works the same.
[[maybe_unused]] void advise_inside(void* data, std::size_t bytes, std::uintptr_t page, int advice) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const auto first = (begin + page - 1) & ~(page - 1);
    const auto last = (begin + bytes) & ~(page - 1);
    if (last <= first) return;
    (void)::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

}  // namespace

void prefer_huge_pages(void* data, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
    advise_inside(data, bytes, std::uintptr_t{2} << 20, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void populate_pages(void* data, std::size_t bytes) noexcept {
#if defined(MADV_POPULATE_WRITE)
    // Writable faults without writes: whoever fills the block meanwhile keeps what it wrote. A
    // huge page at a time, as the call holds the process's map lock: over tens of megabytes at
    // once, every thread that maps memory meanwhile (a heap growing) waited for all of it.
    constexpr std::uintptr_t kPage = 4096;
    constexpr std::uintptr_t kStep = std::uintptr_t{2} << 20;
    const auto end = reinterpret_cast<std::uintptr_t>(data) + bytes;
    for (auto at = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1); at < end; at += kStep) {
        advise_inside(reinterpret_cast<void*>(at), std::min(kStep, end - at), kPage, MADV_POPULATE_WRITE);
    }
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace quorvale
