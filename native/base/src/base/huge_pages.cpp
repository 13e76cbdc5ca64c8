// huge_pages.cpp: asking the system to back a large block of memory with huge pages.
// The advice covers only whole huge pages inside the block, so memory beside it is never affected.
#include "base/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace quorvale {

void prefer_huge_pages(void* data, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const auto first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const auto last = (begin + bytes) & ~(kHugePage - 1);
    if (last <= first) return;
    // Refused advice leaves small pages, which work the same.
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace quorvale
