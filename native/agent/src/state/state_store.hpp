// state_store.hpp: the agent's persisted state in memory, and `agent-state.json` kept in step with it.
// Change under lock(), release, then persist(); an older write generation never overwrites a newer one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/mutex.hpp"
#include "base/result.hpp"
#include "state/agent_state.hpp"
#include "state/data_dir.hpp"
#include "state/gateway_endpoint.hpp"
#include "state/state_error.hpp"

namespace quorvale::agent::state {

namespace net = boost::asio;

// The locked agent state. It may be held across waits, but never while awaiting anything that
// itself needs the state lock.
class AgentStateLock {
public:
    AgentState& operator*() const noexcept { return *state_; }
    AgentState* operator->() const noexcept { return state_; }
    AgentState& get() const noexcept { return *state_; }

private:
    friend class AgentStateStore;
    AgentStateLock(std::shared_ptr<const void> owner, async::AsyncLockGuard guard, AgentState* state)
        : owner_(std::move(owner)), guard_(std::move(guard)), state_(state) {}

    // Keeps the state alive while locked; declared first so the lock is released before it goes.
    std::shared_ptr<const void> owner_;
    async::AsyncLockGuard guard_;
    AgentState* state_;
};

// AgentStateStore: a cheap handle; copies share the state and the data-directory record. Lock
// order: the state lock before the write lock, never the reverse.
class AgentStateStore {
public:
    AgentStateStore(AgentState state, DataDirectoryRef dir);

    // Waits for the state lock (first come, first served).
    net::awaitable<AgentStateLock> lock() const;

    // Takes the state lock, serialises, draws a generation, releases the lock, then writes.
    net::awaitable<Result<void, AgentStateError>> persist() const;

    // Serialises `state` (the value the caller holds locked) and writes it with a new generation.
    net::awaitable<Result<void, AgentStateError>> persist_snapshot(const AgentState& state) const {
        return persist_snapshot(dir_, state);
    }
    // The same before a store exists (the start owns the state alone then).
    static net::awaitable<Result<void, AgentStateError>> persist_snapshot(DataDirectoryRef dir,
                                                                          const AgentState& state);

    // Writes `bytes` unless a newer generation has been written already (then: success, no write).
    static net::awaitable<Result<void, AgentStateError>> write_generation(DataDirectoryRef dir, std::string bytes,
                                                                          std::uint64_t generation);

    // Writes gateway-endpoint.json for `address` into `endpoint_dir`, then persists `state` (the
    // locked state); when either fails, both files get their earlier content back.
    net::awaitable<Result<void, AgentStateError>> persist_gateway_change(std::filesystem::path endpoint_dir,
                                                                         const AgentState& state,
                                                                         const ListenAddress& address) const;

    const DataDirectoryRef& data_dir() const noexcept { return dir_; }

private:
    struct Shared {
        explicit Shared(AgentState initial) : state(std::move(initial)) {}
        async::AsyncMutex mutex;
        AgentState state;
    };
    std::shared_ptr<Shared> shared_;
    DataDirectoryRef dir_;
};

// The file's content: compact JSON, every member written, absent optional ones as null.
[[nodiscard]] Result<std::string, AgentStateError> serialize_state(const AgentState& state);

// ---- Reading the file at start ----

inline constexpr std::string_view kCorruptBackupPrefix = "agent-state.corrupt-";
inline constexpr std::string_view kCorruptBackupSuffix = ".json";
// Corrupt backups kept after a new one is made.
inline constexpr std::size_t kCorruptBackupsKept = 3;

struct LoadedState {
    AgentState state;
    // Where an unreadable file was set aside; the state is then the defaults.
    std::optional<std::filesystem::path> corrupt_backup;
};

// "agent-state.corrupt-" + Unix milliseconds in 20 digits (0 before 1970) + ".json" in `dir`;
// the leading zeros make name order time order.
std::filesystem::path corrupt_backup_path(const std::filesystem::path& dir,
                                          std::chrono::system_clock::time_point now);

// Reads agent-state.json: a missing file gives the defaults; a file that does not parse is moved
// to a corrupt backup (keeping the three newest backups) and gives the defaults; any other read
// failure, or a failed move, is an Io error. Blocking: run on the blocking pool.
[[nodiscard]] Result<LoadedState, AgentStateError> load_state_file(const DataDirectory& dir,
                                                                   std::chrono::system_clock::time_point now);

// Removes all but the `keep` newest corrupt backups in `dir`; failures are logged, never returned.
void prune_corrupt_backups(const std::filesystem::path& dir, std::size_t keep = kCorruptBackupsKept);

// ---- Settling identity, credentials and account after loading ----

// A device identity of the earlier desktop application, already accepted: the id a trimmed
// lower-case UUID, the name cleaned.
struct LegacyIdentity {
    std::string device_id;
    std::optional<std::string> device_name;
};

struct CompletionSources {
    // Asked only when no device id is stored.
    std::function<std::optional<LegacyIdentity>()> legacy_identity;
    // Device-name candidates in order of preference (raw texts; cleaned here); asked one at a time,
    // only while the stored name is unusable. "Quorvale" is the last resort after them.
    std::vector<std::function<std::optional<std::string>()>> name_candidates;
};

inline constexpr std::string_view kFallbackDeviceName = "Quorvale";
inline constexpr std::string_view kPlatformName = "macos";
inline constexpr std::size_t kDeviceNameMaxChars = 64;

// Drops control characters, keeps the first 64 characters, trims white space; nothing when empty.
std::optional<std::string> clean_device_name(std::string_view raw);

// Fills in what a usable state needs: a device id (legacy or a new UUID; a first start in tray
// mode also enables takeover and JSON-RPC), a device name, the platform; drops credentials
// lacking a token or a session (and the account with them) and derives the account id from
// the session. True when anything changed, so the caller persists before going on.
bool complete_state(AgentState& state, bool tray_mode, const CompletionSources& sources);

}  // namespace quorvale::agent::state
