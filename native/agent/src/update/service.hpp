// service.hpp: the update service, the one owner of the agent's self-update state. Every change
// of the status goes through it and is published as `updateChanged` when some member differs
// from what was published last. Checks run one lookup at a time; callers arriving meanwhile share
// its result. A download carries a generation, and only the task of the current generation may
// change the state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/clock.hpp"
#include "async/mutex.hpp"
#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "base/result.hpp"
#include "egress/egress.hpp"
#include "event_hub/event_hub.hpp"
#include "protocol/update_feed.hpp"
#include "protocol/update_status.hpp"
#include "update/deployment.hpp"
#include "update/install/detect.hpp"
#include "update/update_error.hpp"

namespace quorvale::agent::update {

// A release that can be installed in-app.
struct UpdateCandidate {
    std::string version;
    std::string tag;
    std::string asset_name;
    std::string sha256;  // 64 lower-case hex digits
    std::uint64_t size = 0;

    bool operator==(const UpdateCandidate&) const = default;
};

struct ReleaseAsset {
    std::string name;
    std::string download_url;  // empty when the site gave none that may be used
    std::uint64_t size = 0;    // 0 when unknown
    bool operator==(const ReleaseAsset&) const = default;
};

struct LatestRelease {
    std::string version;
    std::string tag;
    std::optional<ReleaseAsset> asset;
    bool operator==(const LatestRelease&) const = default;
};

// What one release lookup found.
struct CheckOutcome {
    std::vector<protocol::ChangelogRelease> notes;
    std::string download_url;
    std::optional<LatestRelease> latest;
    std::optional<UpdateCandidate> candidate;
    bool has_update = false;
    std::optional<protocol::ManualUpdateReason> manual_reason;
};

struct UpdateState {
    protocol::UpdateStatusDto status;
    protocol::UpdateStatusDto published;
    std::optional<UpdateCandidate> candidate;
    std::optional<std::string> dismissed_version;  // a cancelled download's version
    std::optional<async::Clock::time_point> last_progress_at;
    std::optional<async::ShutdownToken> download_cancel;
    std::uint64_t download_generation = 0;
    std::uint64_t next_generation = 0;
};

class UpdateService;

// The release lookup; a seam so the state machine can be driven without a site.
using ReleaseLookup = std::function<boost::asio::awaitable<Result<CheckOutcome, UpdateError>>(
    std::shared_ptr<UpdateService>, std::string channel)>;

struct UpdateServiceConfig {
    async::Executor executor;  // where the service's tasks run
    std::filesystem::path agent_data_dir;
    InstallContext install_context;
    UpdateDeployment deployment;
    event_hub::EventHub hub;
    egress::EgressPlanSource planner;
    std::function<void()> quit_requester;
    async::Clock* clock = &async::system_clock();
    std::string running_version;
    std::chrono::milliseconds lookup_timeout{3000};
    // The folder an install of a kind replaces (the executable's by default).
    std::function<std::optional<std::filesystem::path>(protocol::InstallKind)> replace_target;
    // The channel the agent state stores, for a check without one; none when it stores no text.
    std::function<boost::asio::awaitable<std::optional<std::string>>()> stored_channel;
    // The release lookup (the update site's by default).
    ReleaseLookup lookup;
};

class UpdateService : public std::enable_shared_from_this<UpdateService> {
public:
    static std::shared_ptr<UpdateService> create(UpdateServiceConfig config);

    const UpdateServiceConfig& config() const noexcept { return config_; }
    const std::string& running_version() const noexcept { return config_.running_version; }
    const std::vector<std::string>& update_sites() const noexcept { return config_.deployment.sites; }
    std::filesystem::path updates_dir() const { return config_.agent_data_dir / "updates"; }
    async::Clock& clock() const { return *config_.clock; }
    // The index of the base that answered last, capped to the list.
    std::size_t preferred_index() const;
    void set_preferred(std::size_t index);
    // The base at the preferred index, or the first; empty when there is none.
    std::string preferred_base() const;
    egress::EgressClientCell& check_cell() { return *check_cell_; }
    egress::EgressClientCell& download_cell() { return *download_cell_; }

    // A copy of the status.
    protocol::UpdateStatusDto status_snapshot() const;
    // Runs `change` on the state under the state mutex, then publishes on change.
    template <typename F>
    auto with_state(F change) {
        std::lock_guard lock(mutex_);
        if constexpr (std::is_void_v<decltype(change(state_))>) {
            change(state_);
            publish_if_changed();
        } else {
            auto result = change(state_);
            publish_if_changed();
            return result;
        }
    }
    // Runs `change` on the state under the state mutex; publishes on change when it answers true.
    template <typename F>
    void with_state_publish_if(F change) {
        std::lock_guard lock(mutex_);
        if (change(state_)) publish_if_changed();
    }
    // A preference value as the hub holds it.
    std::optional<boost::json::value> read_preference(std::string_view key) const;

    // The gateway's methods.
    boost::asio::awaitable<Result<protocol::UpdateStatusDto, UpdateError>> check_rpc(std::optional<std::string> channel);
    boost::asio::awaitable<Result<protocol::UpdateStatusDto, UpdateError>> download_rpc();
    boost::asio::awaitable<Result<protocol::UpdateStatusDto, UpdateError>> install_rpc();
    protocol::UpdateStatusDto cancel_rpc();

    // One check: validates the channel, serialises lookups and applies the outcome.
    boost::asio::awaitable<Result<protocol::UpdateStatusDto, UpdateError>> run_check(std::string channel, bool background);
    Result<protocol::UpdateStatusDto, UpdateError> start_download(bool install);

    // The download task's end: what it found applies only while its generation is the current one.
    void finish_download_cancelled(std::uint64_t generation);

    // The download task: removes other versions' folders, fetches and verifies the package, then
    // applies the outcome unless a cancel or a newer download came first.
    boost::asio::awaitable<void> download_task(UpdateCandidate candidate, async::ShutdownToken cancel,
                                               std::uint64_t generation);
    // A failed install: the status becomes failed with `kind` and `detail`.
    void fail_install(protocol::UpdateFailureKind kind, std::string detail);

private:
    explicit UpdateService(UpdateServiceConfig config);
    void publish_if_changed();  // under mutex_
    boost::asio::awaitable<Result<void, UpdateError>> ensure_candidate();
    void apply_outcome(const CheckOutcome& outcome);  // under mutex_
    void spawn_download(UpdateCandidate candidate, async::ShutdownToken cancel, std::uint64_t generation);
    void spawn_install(UpdateCandidate candidate);

    UpdateServiceConfig config_;
    std::atomic<std::size_t> preferred_site_{0};
    std::shared_ptr<egress::EgressClientCell> check_cell_;
    std::shared_ptr<egress::EgressClientCell> download_cell_;
    mutable std::mutex mutex_;
    UpdateState state_;
    async::AsyncMutex check_lock_;
    async::AsyncMutex download_lock_;
};

// The initial status: the version, the preset reason, the kind and the changelog page.
protocol::UpdateStatusDto initial_status(std::string_view version, const InstallContext& context,
                                         std::string_view changelog_page);

// The channel as checked: trimmed; "" and "stable" are stable, "frontier" stays; else UnknownChannel.
[[nodiscard]] Result<std::string, UpdateError> normalize_channel(std::string_view channel);

// The start-up task: leftovers, the pending-install record, then the six-hourly check.
void spawn(std::shared_ptr<UpdateService> service, async::ShutdownToken shutdown, const async::Executor& executor);

}  // namespace quorvale::agent::update
