// service.cpp: the update state machine, the gateway's update methods and the check run.
#include "update/service.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/log.hpp"
#include "update/log_target.hpp"
#include "base/text.hpp"
#include "protocol/agent_event.hpp"
#include "async/blocking.hpp"
#include "update/download.hpp"
#include "update/install/staged.hpp"
#include "update/release_lookup.hpp"
#include "update/update_records.hpp"
#include "update/version.hpp"

namespace quorvale::agent::update {

namespace {


using protocol::UpdatePhase;

}  // namespace

// Moves a single update status through check, download and install, changing it under mutex_ and
// telling the hub when it differs from what was last published. A check runs the lookup and stores
// the installable candidate; a download or install request then goes through ensure_candidate to
// start_download, which picks the next phase under the lock and spawns the task after releasing
// it. The download task ends at ready, or goes straight on to the install when install_pending is
// set. check_lock_ admits one lookup and download_lock_ one download task at a time, and the
// coroutines hold a shared pointer so the service outlives their waits.
protocol::UpdateStatusDto initial_status(std::string_view version, const InstallContext& context,
                                         std::string_view changelog_page) {
    protocol::UpdateStatusDto status;
    status.current_version = std::string(version);
    status.install_kind = context.kind;
    status.manual_reason = context.preset_reason;
    status.release_page_url = std::string(changelog_page);
    return status;
}

// The match is case sensitive: " frontier " gives "frontier", while "Frontier" is refused, with
// the trimmed text carried in the error.
Result<std::string, UpdateError> normalize_channel(std::string_view channel) {
    const std::string_view trimmed = text::trim_white_space(channel);
    if (trimmed == "frontier") return std::string("frontier");
    if (trimmed.empty() || trimmed == "stable") return std::string("stable");
    return Err(UpdateError::unknown_channel(std::string(trimmed)));
}

UpdateService::UpdateService(UpdateServiceConfig config) : config_(std::move(config)) {
    config_.deployment.sites = normalized_sites(std::move(config_.deployment.sites));
    // The client name and the running version.
    check_cell_ = std::make_shared<egress::EgressClientCell>(
        http_client::update_check_factory("quorvale-agent/" + config_.running_version));
    download_cell_ = std::make_shared<egress::EgressClientCell>(
        http_client::update_download_factory("quorvale-agent/" + config_.running_version));
    // The defaults fill only functions the caller left empty; the later code calls both without
    // testing them.
    if (!config_.lookup) config_.lookup = check_release;
    if (!config_.replace_target) config_.replace_target = [](protocol::InstallKind kind) { return install::replace_target(kind); };
    state_.status = initial_status(config_.running_version, config_.install_context, config_.deployment.changelog_page);
    // Starting with equal copies means the initial status is not announced: the first event comes
    // with the first real change.
    state_.published = state_.status;
}

std::shared_ptr<UpdateService> UpdateService::create(UpdateServiceConfig config) {
    // The constructor is private, so std::make_shared cannot reach it. The object must be owned by
    // a shared_ptr from the start, because its coroutines call shared_from_this.
    return std::shared_ptr<UpdateService>(new UpdateService(std::move(config)));
}

std::size_t UpdateService::preferred_index() const {
    const auto& sites = config_.deployment.sites;
    // Without this test, size() - 1 would wrap around for an empty list. The 0 returned here is
    // then no valid index, so a caller must still look at the list's size.
    if (sites.empty()) return 0;
    return std::min(preferred_site_.load(), sites.size() - 1);
}

void UpdateService::set_preferred(std::size_t index) {
    // An index past the end is ignored and the earlier preference stays: with two sites, 0 and 1
    // are stored and 2 is dropped.
    if (index < config_.deployment.sites.size()) preferred_site_.store(index);
}

std::string UpdateService::preferred_base() const {
    const auto& sites = config_.deployment.sites;
    if (sites.empty()) return {};
    const std::size_t index = preferred_site_.load();
    return index < sites.size() ? sites[index] : sites.front();
}

protocol::UpdateStatusDto UpdateService::status_snapshot() const {
    std::lock_guard lock(mutex_);
    return state_.status;
}

void UpdateService::publish_if_changed() {
    // The comparison is with the last published status, not the previous one, so several changes
    // made under one lock give one event and a change that was undone gives none. Publishing with
    // the mutex still held keeps the events in the order of the changes.
    if (state_.status == state_.published) return;
    state_.published = state_.status;
    config_.hub.publish(protocol::AgentEvent::update_changed(state_.status));
}

std::optional<boost::json::value> UpdateService::read_preference(std::string_view key) const {
    // The guard stays until the return, since `found` points into the hub's tables; the caller
    // gets a copy that no longer depends on the lock.
    auto guard = config_.hub.lock();
    const auto& values = guard.tables().view().preferences.values;
    const auto found = values.find(std::string(key));
    if (found == values.end()) return std::nullopt;
    return found->second;
}

// ---- the gateway's methods ----

boost::asio::awaitable<Result<protocol::UpdateStatusDto, UpdateError>> UpdateService::check_rpc(
    std::optional<std::string> channel) {
    auto self = shared_from_this();
    // A channel named by the caller wins. Otherwise stored_channel decides if it is configured,
    // and the preference is read only when it is not; a missing or non-text value means "stable"
    // either way.
    if (!channel) {
        if (config_.stored_channel) {
            auto stored = co_await config_.stored_channel();
            channel = stored.value_or("stable");
        } else {
            const auto value = read_preference("general.update_channel");
            channel = value && value->is_string() ? std::string(value->as_string()) : std::string("stable");
        }
    }
    // Passing false for `background` makes a failed lookup visible as the failed phase instead of
    // quietly restoring the earlier status.
    co_return co_await run_check(std::move(*channel), false);
}

boost::asio::awaitable<Result<void, UpdateError>> UpdateService::ensure_candidate() {
    auto self = shared_from_this();
    bool needed = false;
    std::string channel;
    {
        std::lock_guard lock(mutex_);
        // Only a failed status that still promises an update but has no candidate needs a new
        // check; start_download would answer it with no_update. The values are copied out so that
        // the mutex is free before the lookup is awaited.
        needed = !state_.candidate && state_.status.has_update && state_.status.phase == UpdatePhase::failed;
        channel = state_.status.channel;
    }
    if (!needed) co_return Result<void, UpdateError>{};
    if (channel.empty()) {
        const auto value = read_preference("general.update_channel");
        channel = value && value->is_string() ? std::string(value->as_string()) : std::string("stable");
    }
    auto checked = co_await run_check(std::move(channel), false);
    // Only the check's error matters here. What it found is in the state, and start_download
    // judges that afresh under its own lock.
    if (!checked) co_return Err(std::move(checked).error());
    co_return Result<void, UpdateError>{};
}

boost::asio::awaitable<Result<protocol::UpdateStatusDto, UpdateError>> UpdateService::download_rpc() {
    auto self = shared_from_this();
    auto ensured = co_await ensure_candidate();
    if (!ensured) co_return Err(std::move(ensured).error());
    co_return start_download(false);
}

boost::asio::awaitable<Result<protocol::UpdateStatusDto, UpdateError>> UpdateService::install_rpc() {
    auto self = shared_from_this();
    auto ensured = co_await ensure_candidate();
    if (!ensured) co_return Err(std::move(ensured).error());
    co_return start_download(true);
}

Result<protocol::UpdateStatusDto, UpdateError> UpdateService::start_download(bool install) {
    // These two carry the decision out of the locked block. At most one of them is filled, and if
    // both stay empty the call only reports the status.
    std::optional<std::pair<UpdateCandidate, std::pair<async::ShutdownToken, std::uint64_t>>> spawn_args;
    std::optional<UpdateCandidate> install_args;
    protocol::UpdateStatusDto answer;
    {
        std::lock_guard lock(mutex_);
        auto& status = state_.status;
        if (!status.has_update) return Err(UpdateError::no_update());
        // This comes before the phase is looked at, so an installation that must be updated by
        // hand never starts a task, even with a candidate present.
        if (status.manual_reason) return Err(UpdateError::in_app_unavailable(*status.manual_reason));
        switch (status.phase) {
            case UpdatePhase::idle:
            case UpdatePhase::checking:
            case UpdatePhase::up_to_date: return Err(UpdateError::no_update());
            case UpdatePhase::available:
            case UpdatePhase::failed: {
                if (!state_.candidate) return Err(UpdateError::no_update());
                // Numbers start at 1 and are not reused. If download 1 is cancelled and another
                // starts as 2, a late result of 1 no longer matches download_generation and is
                // dropped.
                const std::uint64_t generation = ++state_.next_generation;
                async::ShutdownToken cancel;
                // The state keeps one copy of the token for cancel_rpc and the task gets the
                // other. Its presence here also marks the download as still wanted: whoever ends
                // the download clears it.
                state_.download_cancel = cancel;
                state_.download_generation = generation;
                state_.last_progress_at.reset();
                status.phase = UpdatePhase::downloading;
                status.failure.reset();
                status.downloaded_bytes = 0;
                status.install_pending = install;
                status.error_detail.clear();
                publish_if_changed();
                spawn_args.emplace(*state_.candidate, std::pair{cancel, generation});
                break;
            }
            case UpdatePhase::downloading:
                // An install request during a download starts nothing new; the running task reads
                // the flag when it finishes. A plain download request leaves the flag alone, so it
                // does not withdraw an earlier install request.
                if (install) {
                    status.install_pending = true;
                    publish_if_changed();
                }
                break;
            case UpdatePhase::ready:
                if (install && state_.candidate) {
                    // The phase changes under the lock, so a second install request lands in the
                    // installing case and cannot spawn a second install.
                    status.phase = UpdatePhase::installing;
                    publish_if_changed();
                    install_args = *state_.candidate;
                }
                break;
            case UpdatePhase::installing: break;
        }
        answer = status;
    }
    // Spawning waits until the mutex is released, because the tasks take the same non-recursive
    // mutex to report their results.
    if (spawn_args) spawn_download(std::move(spawn_args->first), spawn_args->second.first, spawn_args->second.second);
    if (install_args) spawn_install(std::move(*install_args));
    return answer;
}

protocol::UpdateStatusDto UpdateService::cancel_rpc() {
    std::optional<async::ShutdownToken> fired;
    protocol::UpdateStatusDto answer;
    {
        std::lock_guard lock(mutex_);
        if (state_.status.phase == UpdatePhase::downloading && state_.download_cancel) {
            // Taking the token out of the state is what makes the running task discard its
            // outcome, even if the package arrives complete after the cancel. The candidate stays,
            // so the same version can be downloaded again from the available phase.
            fired = std::exchange(state_.download_cancel, std::nullopt);
            fired->cancel();
            state_.dismissed_version =
                state_.candidate ? std::optional(state_.candidate->version) : std::nullopt;
            state_.status.downloaded_bytes = 0;
            state_.status.install_pending = false;
            state_.status.phase = UpdatePhase::available;
        }
        publish_if_changed();
        answer = state_.status;
    }
    return answer;
}

void UpdateService::finish_download_cancelled(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    // Both tests are needed: after cancel_rpc the generation is still the same but the token is
    // gone, and after a newer start a token is present but the generation differs.
    if (!state_.download_cancel || state_.download_generation != generation) return;
    state_.download_cancel.reset();
    state_.status.install_pending = false;
    state_.status.phase = UpdatePhase::available;
    publish_if_changed();
}

void UpdateService::spawn_download(UpdateCandidate candidate, async::ShutdownToken cancel, std::uint64_t generation) {
    auto self = shared_from_this();
    // The lambda captures nothing and takes everything as parameters, because parameters are moved
    // into the coroutine frame, while captures would die with the lambda object when this function
    // returns.
    auto task = [](std::shared_ptr<UpdateService> service, UpdateCandidate candidate, async::ShutdownToken cancel,
                   std::uint64_t generation) -> boost::asio::awaitable<void> {
        auto downloading = service->download_task(std::move(candidate), std::move(cancel), generation);
        co_await std::move(downloading);
    };
    async::spawn_detached(config_.executor, task(std::move(self), std::move(candidate), std::move(cancel), generation));
}

namespace {

// Removes the folders of other versions under `updates`; files and `keep` stay.
void remove_stale_versions(const std::filesystem::path& updates, const std::string& keep) {
    std::error_code listed;
    std::filesystem::directory_iterator entries(updates, listed);
    if (listed) {
        // A missing folder is normal before the first download, so it is not logged.
        if (listed != std::errc::no_such_file_or_directory) {
            kLog.debug("cannot list updates dir", {{"error", listed.message()}});
        }
        return;
    }
    for (; entries != std::filesystem::directory_iterator(); ) {
        const auto& entry = *entries;
        std::error_code typed;
        // is_directory follows links, so the second test is what keeps a link to a folder from
        // being treated as a version folder. If the first call fails, the short circuit leaves its
        // error in `typed` for the check below.
        const bool folder = entry.is_directory(typed) && !entry.is_symlink(typed);
        if (typed) {
            kLog.debug("cannot read updates dir entry", {{"error", typed.message()}});
            return;
        }
        if (folder && text::to_valid_utf8(entry.path().filename().string()) != keep) {
            std::error_code removed;
            std::filesystem::remove_all(entry.path(), removed);
            // A folder that cannot be removed is logged and the loop goes on to the next one,
            // whereas an error in reading the listing ends the cleaning.
            if (removed) {
                kLog.debug("cannot remove stale update dir",
                                  {{"error", removed.message()}, {"path", entry.path().string()}});
            }
        }
        std::error_code advanced;
        // increment reports through the error code, where ++ would throw.
        entries.increment(advanced);
        if (advanced) {
            kLog.debug("cannot read updates dir entry", {{"error", advanced.message()}});
            return;
        }
    }
}

}  // namespace

boost::asio::awaitable<void> UpdateService::download_task(UpdateCandidate candidate, async::ShutdownToken cancel,
                                                          std::uint64_t generation) {
    auto self = shared_from_this();
    // A cancelled task may still be winding down when its successor starts. The lock makes the
    // successor wait, so two tasks do not clean and fill the updates folder at once.
    auto held = co_await download_lock_.lock();
    // The cancel may have come during the wait for the lock; nothing has been touched by then, and
    // cancel_rpc has already set the status.
    if (cancel.is_cancelled()) co_return;
    try {
        auto cleaning = async::run_blocking([dir = updates_dir(), keep = candidate.version] { remove_stale_versions(dir, keep); });
        co_await std::move(cleaning);
    } catch (const std::exception& failure) {
        // A failed cleaning does not stop the download, but a cancellation must pass through, or
        // the task would carry on after being told to end.
        if (async::is_cancellation(std::current_exception())) throw;
        kLog.debug("cannot list updates dir", {{"error", std::string("background task failed: ") + failure.what()}});
    }
    auto downloading = download::download_package(self, candidate, generation, cancel);
    auto outcome = co_await std::move(downloading);

    std::optional<UpdateCandidate> install;
    {
        std::lock_guard lock(mutex_);
        // The state may have changed during the download, so ownership is checked again under the
        // lock before anything is written.
        if (!state_.download_cancel || state_.download_generation != generation) co_return;
        state_.download_cancel.reset();
        auto& status = state_.status;
        if (outcome) {
            // Progress may lag behind the end: with a size of 500 and 480 last reported, the
            // status shows 500, and a higher count is kept.
            status.downloaded_bytes = std::max(status.downloaded_bytes, candidate.size);
            // The flag is read only now, so an install request that arrived at any time during the
            // download is honoured.
            if (status.install_pending) {
                status.install_pending = false;
                status.phase = UpdatePhase::installing;
                install = candidate;
            } else {
                status.phase = UpdatePhase::ready;
            }
        } else if (const auto failure = outcome.error().failure_kind()) {
            kLog.warn("update download failed", {{"error", outcome.error().display()}});
            status.install_pending = false;
            status.phase = UpdatePhase::failed;
            status.failure = *failure;
            status.error_detail = outcome.error().display();
        } else {
            // An error without a failure kind is not shown as a failure: the update simply becomes
            // available again.
            status.install_pending = false;
            status.phase = UpdatePhase::available;
        }
        publish_if_changed();
    }
    if (install) spawn_install(std::move(*install));
}

void UpdateService::spawn_install(UpdateCandidate candidate) {
    auto task = [](std::shared_ptr<UpdateService> service, UpdateCandidate candidate) -> boost::asio::awaitable<void> {
        auto installing = install::install_staged(std::move(service), std::move(candidate));
        co_await std::move(installing);
    };
    async::spawn_detached(config_.executor, task(shared_from_this(), std::move(candidate)));
}

void UpdateService::fail_install(protocol::UpdateFailureKind kind, std::string detail) {
    std::lock_guard lock(mutex_);
    // has_update and the candidate are left as they are, so a later request can start a new
    // download from the failed phase.
    state_.download_cancel.reset();
    state_.status.install_pending = false;
    state_.status.phase = UpdatePhase::failed;
    state_.status.failure = kind;
    state_.status.error_detail = std::move(detail);
    publish_if_changed();
}

// ---- the check run ----

boost::asio::awaitable<Result<protocol::UpdateStatusDto, UpdateError>> UpdateService::run_check(std::string channel,
                                                                                                bool background) {
    auto self = shared_from_this();
    // The channel is checked before any lock or status change, so an unknown one leaves the status
    // untouched.
    auto normalized = normalize_channel(channel);
    if (!normalized) co_return Err(std::move(normalized).error());
    const std::string checked = std::move(normalized).value();

    auto held = check_lock_.try_lock();
    if (!held.owns_lock()) {
        // Another run makes the lookup: its result is this caller's too.
        { auto waited = co_await check_lock_.lock(); }
        // The inner braces release the lock at once, since it was needed only for waiting. This
        // caller gets a status in any case: a failure of the other run shows in its phase, not as
        // an error.
        co_return status_snapshot();
    }

    std::optional<std::string> ready_version;
    protocol::UpdateStatusDto before;
    {
        std::lock_guard lock(mutex_);
        const auto phase = state_.status.phase;
        // A check must not overwrite the phase of a running download or install, so it answers
        // with the current status and makes no lookup.
        if (phase == UpdatePhase::downloading || phase == UpdatePhase::installing) co_return state_.status;
        before = state_.status;
        if (phase == UpdatePhase::ready) {
            // With a package ready, the status keeps saying ready during the lookup, and this
            // version is what the result is compared with.
            ready_version = state_.status.latest_version;
        } else {
            state_.status.phase = UpdatePhase::checking;
            state_.status.channel = checked;
            state_.status.failure.reset();
            state_.status.error_detail.clear();
            publish_if_changed();
        }
    }

    // A run dropped during its lookup (its caller gone, the agent stopping) leaves no status
    // stuck at checking: the status before the run comes back.
    struct RestoreUnlessFinished {
        UpdateService* service;
        const protocol::UpdateStatusDto* before;
        bool finished = false;
        ~RestoreUnlessFinished() {
            if (finished) return;
            service->with_state([this](UpdateState& state) {
                // Restores only a status still at checking, so a phase set by someone else
                // meanwhile survives. with_state locks mutex_, which is free when the lookup is
                // abandoned or throws. For a ready package `finished` starts as true, as there is
                // nothing to undo.
                if (state.status.phase == UpdatePhase::checking) state.status = *before;
            });
        }
    } restore{this, &before, ready_version.has_value()};
    auto looking = config_.lookup(self, checked);
    auto outcome = co_await std::move(looking);
    restore.finished = true;

    std::lock_guard lock(mutex_);
    if (!outcome) {
        // A failed lookup does not cost the user the downloaded package: the caller gets the ready
        // status and no error.
        if (ready_version) {
            kLog.debug("update check while ready failed; keeping ready package", {{"error", outcome.error().display()}});
            co_return state_.status;
        }
        if (background) {
            // A background check leaves no trace of its failure in the status; the error is still
            // returned below.
            state_.status = before;
        } else {
            state_.status.phase = UpdatePhase::failed;
            state_.status.failure = outcome.error().failure_kind();
            state_.status.error_detail = outcome.error().display();
        }
        publish_if_changed();
        co_return Err(std::move(outcome).error());
    }
    if (ready_version) {
        bool newer = false;
        // The phase is tested again because an install may have begun during the lookup. With
        // 1.4.0 ready, a latest 1.5.0 replaces it and the phase returns to available, while 1.4.0
        // changes nothing. Versions that cannot be compared count as not newer.
        if (state_.status.phase == UpdatePhase::ready && outcome->latest) {
            const auto compared = version::compare(outcome->latest->version, *ready_version);
            newer = compared.ok() && compared.value();
        }
        if (newer) {
            state_.status.channel = checked;
            apply_outcome(*outcome);
        }
    } else {
        // The status was at checking during the lookup, a phase in which start_download refuses,
        // so the outcome does not overwrite a download started meanwhile.
        apply_outcome(*outcome);
    }
    publish_if_changed();
    co_return state_.status;
}

void UpdateService::apply_outcome(const CheckOutcome& outcome) {
    auto& status = state_.status;
    // The base is read after the lookup, so a preference set during it already counts for this
    // page.
    status.release_page_url = preferred_base() + "/changelog";
    status.has_update = outcome.has_update;
    status.phase = outcome.has_update ? UpdatePhase::available : UpdatePhase::up_to_date;
    status.install_kind = config_.install_context.kind;
    status.manual_reason = outcome.manual_reason;
    status.latest_version = outcome.latest ? outcome.latest->version : std::string();
    // The asset is shown only when there is an update; a latest release equal to the running one
    // gives its version but an empty name and size 0.
    if (outcome.latest && outcome.latest->asset && outcome.has_update) {
        status.asset_name = outcome.latest->asset->name;
        status.asset_size = outcome.latest->asset->size;
    } else {
        status.asset_name.clear();
        status.asset_size = 0;
    }
    status.downloaded_bytes = 0;
    status.install_pending = false;
    status.failure.reset();
    status.error_detail.clear();
    status.download_url = outcome.download_url;
    status.notes.clear();
    for (const auto& note : outcome.notes) status.notes.push_back({note.version, note.published_at, note.body});
    status.checked_at_ms = unix_millis(config_.clock->system_now());
    // Assigned even when the outcome has none, so a candidate from an earlier check cannot be
    // installed under the new status.
    state_.candidate = outcome.candidate;
}

}  // namespace quorvale::agent::update
