// huge_pages.hpp: asking the system to back a large block of memory with huge pages.
// Only advice: where the system has none to give, or does not know the request, nothing changes.
#pragma once

#include <cstddef>

namespace quorvale {

// Asks for huge pages under the whole huge pages that [data, data + bytes) covers. Worth it for a
// block filled soon after it is made: each small page costs a fault of its own when first written,
// and a table of a hundred thousand rows spans tens of thousands of them.
void prefer_huge_pages(void* data, std::size_t bytes) noexcept;

// Faults in the pages of [data, data + bytes) without changing a byte of it, so that a block made
// for rows still to come can be faulted in on a thread with nothing else to do while another fills
// its front. Only advice as well: a system without the call leaves the faults to the first writes.
void populate_pages(void* data, std::size_t bytes) noexcept;

}  // namespace quorvale
