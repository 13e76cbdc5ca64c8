// ready_choice.hpp: which of several ready inputs a task serves next. The choice starts at a
// random place and takes the first ready input from there, so no input starves the others.
#pragma once

#include <cstddef>
#include <random>
#include <span>

namespace quorvale::async {

// The index of a ready input; `ready` holds at least one true.
template <typename Random>
std::size_t pick_ready(std::span<const bool> ready, Random& random) {
    const std::size_t start = std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(random);
    for (std::size_t i = 0; i < ready.size(); ++i) {
        const std::size_t at = (start + i) % ready.size();
        if (ready[at]) return at;
    }
    return start;
}

}  // namespace quorvale::async
