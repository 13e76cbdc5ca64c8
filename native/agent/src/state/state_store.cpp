// state_store.cpp: persisting with write generations, the gateway change with rollback, the start's reading.
// Serialising happens outside the write lock, so the store never holds the state lock during disk I/O.
#include "state/state_store.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <system_error>

#include "async/blocking.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "state/paths.hpp"
#include "state/atomic_file.hpp"
#include "state/log_target.hpp"

namespace quorvale::agent::state {

namespace fs = std::filesystem;

namespace {

using StateResult = Result<void, AgentStateError>;
using SavedFile = std::optional<std::string>;

// Writes `bytes` under the write lock; `generation` becomes the last written one on success.
// With `compare` a generation older than the last written one is skipped as stale.
net::awaitable<StateResult> write_locked(DataDirectoryRef dir, std::string bytes, std::uint64_t generation,
                                         bool compare) {
    auto guard = co_await dir->write_lock.lock();
    if (compare && generation < dir->last_written_generation) co_return StateResult{};
    // Jobs own what they use, since a started job runs to its end even when its awaiting task is
    // aborted. They are handed over as named values: g++ 12 destroys a closure passed as a
    // prvalue argument to a coroutine inside co_await twice.
    auto job = [dir, bytes = std::move(bytes)] {
        return atomic_file::write(dir->dir, dir->state_path, atomic_file::kStatePrefix, bytes);
    };
    auto written = co_await async::run_blocking(std::move(job));
    if (written.ok()) dir->last_written_generation = generation;
    co_return written;
}

net::awaitable<Result<SavedFile, AgentStateError>> read_saved(fs::path path) {
    auto job = [path = std::move(path)] { return atomic_file::read_optional(path); };
    co_return co_await async::run_blocking(std::move(job));
}

// Puts the endpoint file back as it was (absent or `saved`).
net::awaitable<StateResult> restore_endpoint(DataDirectoryRef dir, fs::path path, SavedFile saved) {
    auto current = co_await read_saved(path);
    if (!current.ok()) co_return Err(std::move(current).error());
    if (*current == saved) co_return StateResult{};
    auto job = [dir, path, saved = std::move(saved)]() -> StateResult {
        if (saved) return atomic_file::write(dir->dir, path, atomic_file::kEndpointPrefix, *saved);
        return atomic_file::remove_durably(path);
    };
    co_return co_await async::run_blocking(std::move(job));
}

// Puts the state file back as it was, under the write lock with a fresh generation, so that no
// older write still queued can later overwrite the restored file.
net::awaitable<StateResult> restore_state(DataDirectoryRef dir, SavedFile saved) {
    auto guard = co_await dir->write_lock.lock();
    const std::uint64_t generation = dir->draw_generation();
    auto current = co_await read_saved(dir->state_path);
    if (!current.ok()) co_return Err(std::move(current).error());
    if (*current == saved) co_return StateResult{};
    auto job = [dir, saved = std::move(saved)]() -> StateResult {
        if (saved) return atomic_file::write(dir->dir, dir->state_path, atomic_file::kStatePrefix, *saved);
        return atomic_file::remove_durably(dir->state_path);
    };
    auto restored = co_await async::run_blocking(std::move(job));
    if (restored.ok()) dir->last_written_generation = generation;
    co_return restored;
}

std::string name_of(const fs::path& path) {
    return path.filename().string();
}

// One UTF-8 encoded character: its scalar value and its bytes. Bytes that do not start a valid
// sequence count as one character each, so nothing is ever read past the end.
struct Utf8Char {
    char32_t value;
    std::string_view bytes;
};

std::vector<Utf8Char> utf8_chars(std::string_view text) {
    std::vector<Utf8Char> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        if (i + length > text.size()) length = 1;
        char32_t value = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                length = 1;
                value = lead;
                break;
            }
            value = (value << 6) | (next & 0x3F);
        }
        out.push_back({value, text.substr(i, length)});
        i += length;
    }
    return out;
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_usable_device_name(std::string_view name) {
    const std::size_t chars = utf8_chars(name).size();
    return chars >= 1 && chars <= kDeviceNameMaxChars && name != kFallbackDeviceName;
}

std::string chosen_device_name(const CompletionSources& sources) {
    for (const auto& candidate : sources.name_candidates) {
        if (!candidate) continue;
        if (auto raw = candidate()) {
            if (auto cleaned = clean_device_name(*raw)) return std::move(*cleaned);
        }
    }
    return std::string(kFallbackDeviceName);
}

bool is_corrupt_backup_name(std::string_view name) {
    return name.size() >= kCorruptBackupPrefix.size() && name.starts_with(kCorruptBackupPrefix) &&
           name.ends_with(kCorruptBackupSuffix);
}

}  // namespace

AgentStateStore::AgentStateStore(AgentState state, DataDirectoryRef dir)
    : shared_(std::make_shared<Shared>(std::move(state))), dir_(std::move(dir)) {}

net::awaitable<AgentStateLock> AgentStateStore::lock() const {
    auto shared = shared_;
    auto guard = co_await shared->mutex.lock();
    auto* state = &shared->state;
    co_return AgentStateLock(std::move(shared), std::move(guard), state);
}

Result<std::string, AgentStateError> serialize_state(const AgentState& state) {
    std::string out;
    out.reserve(128);
    state.write_json(out);
    return out;
}

net::awaitable<StateResult> AgentStateStore::persist() const {
    auto shared = shared_;
    auto dir = dir_;
    std::string bytes;
    std::uint64_t generation = 0;
    {
        auto guard = co_await shared->mutex.lock();
        auto serialized = serialize_state(shared->state);
        if (!serialized.ok()) co_return Err(std::move(serialized).error());
        bytes = std::move(*serialized);
        // Drawn under the state lock: generation order is the order in which states were taken.
        generation = dir->draw_generation();
    }
    co_return co_await write_generation(std::move(dir), std::move(bytes), generation);
}

net::awaitable<StateResult> AgentStateStore::persist_snapshot(DataDirectoryRef dir, const AgentState& state) {
    auto serialized = serialize_state(state);
    if (!serialized.ok()) co_return Err(std::move(serialized).error());
    const std::uint64_t generation = dir->draw_generation();
    co_return co_await write_generation(std::move(dir), std::move(*serialized), generation);
}

net::awaitable<StateResult> AgentStateStore::write_generation(DataDirectoryRef dir, std::string bytes,
                                                              std::uint64_t generation) {
    co_return co_await write_locked(std::move(dir), std::move(bytes), generation, true);
}

net::awaitable<StateResult> AgentStateStore::persist_gateway_change(fs::path endpoint_dir,
                                                                    const AgentState& state,
                                                                    const ListenAddress& address_ref) const {
    auto dir = dir_;
    // Copied before the first suspension; taken by reference because g++ 12 destroys an aggregate
    // passed as a prvalue argument to a coroutine inside co_await twice.
    const ListenAddress address = address_ref;
    const fs::path endpoint_path = endpoint_dir / state::paths::kGatewayEndpointFile;

    auto saved_state = co_await read_saved(dir->state_path);
    if (!saved_state.ok()) co_return Err(std::move(saved_state).error());
    auto saved_endpoint = co_await read_saved(endpoint_path);
    if (!saved_endpoint.ok()) co_return Err(std::move(saved_endpoint).error());

    auto write_endpoint = [dir, endpoint_dir, address] {
        return GatewayEndpointFile::write(dir->dir, endpoint_dir, address);
    };
    StateResult changed = co_await async::run_blocking(std::move(write_endpoint));
    if (changed.ok()) changed = co_await persist_snapshot(dir, state);
    if (changed.ok()) co_return StateResult{};

    const AgentStateError failure = std::move(changed).error();
    std::optional<AgentStateError> first_rollback_failure;
    auto note = [&](StateResult restored) {
        if (restored.ok()) return;
        kLog.error("gateway persistence rollback failed", {{"error", failure}, {"rollback", restored.error()}});
        if (!first_rollback_failure) first_rollback_failure = std::move(restored).error();
    };
    note(co_await restore_endpoint(dir, endpoint_path, std::move(*saved_endpoint)));
    note(co_await restore_state(dir, std::move(*saved_state)));

    if (!first_rollback_failure) co_return Err(failure);
    co_return Err(AgentStateError(AgentStateErrc::Io,
                                  {failure.display() + "; gateway rollback failed: " + first_rollback_failure->display()}));
}

// ---- Reading the file at start ----

fs::path corrupt_backup_path(const fs::path& dir, std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    const auto ms = since_epoch.count() < 0
                        ? std::uint64_t{0}
                        : static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    char digits[32];
    std::snprintf(digits, sizeof digits, "%020" PRIu64, ms);
    return dir / (std::string(kCorruptBackupPrefix) + digits + std::string(kCorruptBackupSuffix));
}

void prune_corrupt_backups(const fs::path& dir, std::size_t keep) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        kLog.warn("could not list corrupt agent state backups", {{"path", dir.string()}, {"error", ec}});
        return;
    }
    std::vector<fs::path> backups;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (is_corrupt_backup_name(name_of(it->path()))) backups.push_back(it->path());
    }
    if (ec) kLog.warn("could not enumerate corrupt agent state backups", {{"path", dir.string()}, {"error", ec}});
    if (backups.size() <= keep) return;
    std::sort(backups.begin(), backups.end());
    for (std::size_t i = 0; i + keep < backups.size(); ++i) {
        std::error_code removal;
        if (!fs::remove(backups[i], removal) && removal && removal != std::errc::no_such_file_or_directory) {
            kLog.warn("could not prune old corrupt agent state backup",
                      {{"path", backups[i].string()}, {"error", removal}});
        }
    }
}

Result<LoadedState, AgentStateError> load_state_file(const DataDirectory& dir,
                                                     std::chrono::system_clock::time_point now) {
    auto bytes = atomic_file::read_optional(dir.state_path);
    if (!bytes.ok()) return Err(std::move(bytes).error());
    if (!bytes->has_value()) return LoadedState{};

    auto parsed = AgentState::from_json(**bytes);
    if (parsed.ok()) return LoadedState{std::move(*parsed), std::nullopt};

    const fs::path backup = corrupt_backup_path(dir.dir, now);
    std::error_code ec;
    fs::rename(dir.state_path, backup, ec);
    if (ec) return Err(io_error(ec));
    prune_corrupt_backups(dir.dir);
    kLog.error("agent state file is corrupt; started with default state (backup kept)",
               {{"error", parsed.error().display()}, {"backup", backup.string()}});
    return LoadedState{AgentState{}, backup};
}

// ---- Settling identity, credentials and account after loading ----

std::optional<std::string> clean_device_name(std::string_view raw) {
    // A name from outside (a system tool, a legacy file) may hold any bytes; the state file must
    // read back, so invalid UTF-8 becomes U+FFFD before anything is kept.
    const std::string repaired = text::to_valid_utf8(raw);
    std::vector<Utf8Char> kept;
    for (const auto& c : utf8_chars(repaired)) {
        if (kept.size() == kDeviceNameMaxChars) break;
        if (!is_control(c.value)) kept.push_back(c);
    }
    auto first = kept.begin();
    auto last = kept.end();
    while (first != last && text::is_white_space(first->value)) ++first;
    while (last != first && text::is_white_space((last - 1)->value)) --last;
    if (first == last) return std::nullopt;
    std::string out;
    for (auto it = first; it != last; ++it) out.append(it->bytes);
    return out;
}

bool complete_state(AgentState& state, bool tray_mode, const CompletionSources& sources) {
    bool changed = false;

    if (state.device_id.empty()) {
        std::optional<LegacyIdentity> legacy;
        if (sources.legacy_identity) legacy = sources.legacy_identity();
        if (legacy) {
            state.device_id = std::move(legacy->device_id);
            if (legacy->device_name) state.device_name = std::move(*legacy->device_name);
        } else {
            state.device_id = Uuid::new_v4().hyphenated();
        }
        changed = true;
        // A first start of the desktop agent enables the browser takeover and JSON-RPC endpoints.
        if (tray_mode) {
            state.gateway.takeover_enabled = true;
            state.gateway.jsonrpc_enabled = true;
        }
    }

    if (!is_usable_device_name(state.device_name)) {
        std::string name = chosen_device_name(sources);
        if (name != state.device_name) {
            state.device_name = std::move(name);
            changed = true;
        }
    }

    if (state.platform.empty()) {
        state.platform = std::string(kPlatformName);
        changed = true;
    }

    // Credentials that cannot refresh or name their account sign the user out.
    if (const auto& credentials = state.credentials;
        credentials && (credentials->access_token.empty() || credentials->refresh_token.empty() ||
                        !credentials->session.has_value())) {
        state.credentials.reset();
        state.switch_account(std::nullopt);
        changed = true;
    }

    const auto account_before = state.account_uid;
    if (!state.account_uid && state.credentials && state.credentials->session) {
        state.account_uid = state.credentials->session->user.id;
    }
    if (state.account_uid != account_before) changed = true;

    return changed;
}

}  // namespace quorvale::agent::state
