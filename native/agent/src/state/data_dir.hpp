// data_dir.hpp: the shared record of the agent data directory.
// It holds what every writer of the state file must agree on: the paths, the generation counter
// and the write lock with the last generation written.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <unistd.h>

#include "async/mutex.hpp"
#include "state/paths.hpp"

namespace quorvale::agent::state {

// DataDirLock: the open, exclusively locked agent.lock. Closing it releases the lock.
class DataDirLock {
public:
    explicit DataDirLock(int fd) noexcept : fd_(fd) {}
    DataDirLock(const DataDirLock&) = delete;
    DataDirLock& operator=(const DataDirLock&) = delete;
    ~DataDirLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

struct DataDirectory {
    // `held` is the lock of the directory when this record owns it: the lock then goes with the
    // record's last holder.
    explicit DataDirectory(std::filesystem::path agent_dir, std::unique_ptr<DataDirLock> held = nullptr)
        : dir(std::move(agent_dir)), state_path(dir / state::paths::kStateFile), lock(std::move(held)) {}

    std::filesystem::path dir;
    std::filesystem::path state_path;
    // Generations are drawn with fetch_add: the value before the addition, starting at 1.
    std::atomic<std::uint64_t> next_generation{1};
    // Held for a whole state-file write; guards last_written_generation.
    async::AsyncMutex write_lock;
    std::uint64_t last_written_generation = 0;
    std::unique_ptr<DataDirLock> lock;

    std::uint64_t draw_generation() { return next_generation.fetch_add(1); }
};

using DataDirectoryRef = std::shared_ptr<DataDirectory>;

}  // namespace quorvale::agent::state
