// data_dir.hpp: the shared record of the agent data directory.
// It holds what every writer of the state file must agree on: the paths, the generation counter
// and the write lock with the last generation written.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "async/mutex.hpp"
#include "state/paths.hpp"

namespace quorvale::agent::state {

struct DataDirectory {
    explicit DataDirectory(std::filesystem::path agent_dir)
        : dir(std::move(agent_dir)), state_path(dir / state::paths::kStateFile) {}

    std::filesystem::path dir;
    std::filesystem::path state_path;
    // Generations are drawn with fetch_add: the value before the addition, starting at 1.
    std::atomic<std::uint64_t> next_generation{1};
    // Held for a whole state-file write; guards last_written_generation.
    async::AsyncMutex write_lock;
    std::uint64_t last_written_generation = 0;

    std::uint64_t draw_generation() { return next_generation.fetch_add(1); }
};

using DataDirectoryRef = std::shared_ptr<DataDirectory>;

}  // namespace quorvale::agent::state
