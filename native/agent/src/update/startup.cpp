// startup.cpp: the update task of the process: at start it clears what earlier installs left and
// reads the pending-install record; then it checks every six hours (when the preference allows)
// and starts the download of an available release by itself.
#include <chrono>
#include <filesystem>
#include <exception>

#include "async/blocking.hpp"
#include "async/wait_any.hpp"
#include "base/log.hpp"
#include "update/log_target.hpp"
#include "update/install/app_folder.hpp"
#include "update/service.hpp"
#include "update/update_records.hpp"

namespace quorvale::agent::update {

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;


constexpr std::chrono::seconds kFirstCheck{30};
constexpr std::chrono::seconds kCheckInterval{21600};
constexpr std::chrono::seconds kLongestSleep{600};

net::awaitable<void> clean_leftovers(std::filesystem::path updates) {
    try {
        auto cleaning = async::run_blocking([updates = std::move(updates)] {
            install::cleanup_leftovers_task();
            // What an install cut short left unpacked; the packages themselves stay for a retry.
            install::sweep_staging(updates);
        });
        co_await std::move(cleaning);
    } catch (const std::exception& failure) {
        if (async::is_cancellation(std::current_exception())) throw;
        kLog.debug("update leftover cleanup task failed", {{"error", failure.what()}});
    }
}

// An install that did not take effect turns an idle status into the failed one.
net::awaitable<void> judge_pending_record(const std::shared_ptr<UpdateService>& service) {
    protocol::UpdateStatusDto found = service->status_snapshot();
    found.phase = protocol::UpdatePhase::idle;
    // Named before the wait: g++ 12 destroys temporaries of a co_await operand twice.
    auto job = [dir = service->updates_dir(), running = service->running_version(), &found] {
        return check_pending_record(dir, running, found);
    };
    auto judging = async::run_blocking(std::move(job));
    const bool incomplete = co_await std::move(judging);
    if (!incomplete) co_return;
    service->with_state([&found](UpdateState& state) {
        if (state.status.phase != protocol::UpdatePhase::idle) return;
        state.status.phase = found.phase;
        state.status.has_update = found.has_update;
        state.status.latest_version = found.latest_version;
        state.status.channel = found.channel;
        state.status.failure = found.failure;
        state.status.error_detail = found.error_detail;
    });
}

std::string channel_preference(const UpdateService& service) {
    const auto value = service.read_preference("general.update_channel");
    return value && value->is_string() ? std::string(value->as_string()) : std::string("stable");
}

// One wake-up past the deadline: the check, and the download it may lead to.
net::awaitable<void> periodic_check(const std::shared_ptr<UpdateService>& service) {
    const auto allowed = service->read_preference("general.auto_check_update");
    if (allowed && allowed->is_bool() && !allowed->as_bool()) co_return;
    auto checked = co_await service->run_check(channel_preference(*service), true);
    if (!checked) {
        kLog.debug("periodic update check failed", {{"error", checked.error().display()}});
        co_return;
    }
    const auto& status = checked.value();
    const bool dismissed = service->with_state([&status](UpdateState& state) {
        return state.dismissed_version && *state.dismissed_version == status.latest_version;
    });
    const auto skipped_value = service->read_preference("desktop.update_skipped_version");
    const bool skipped = skipped_value && skipped_value->is_string() && skipped_value->as_string() == status.latest_version;
    if (status.phase != protocol::UpdatePhase::available || !status.has_update || status.manual_reason || dismissed ||
        skipped) {
        co_return;
    }
    auto started = co_await service->download_rpc();
    if (!started) kLog.debug("automatic update download not started", {{"error", started.error().display()}});
}

net::awaitable<void> run_pending_check(std::shared_ptr<UpdateService> service, async::ShutdownToken shutdown) {
    co_await clean_leftovers(service->updates_dir());
    co_await judge_pending_record(service);

    async::Clock& clock = service->clock();
    auto deadline = clock.now() + kFirstCheck;
    for (;;) {
        const auto now = clock.now();
        const auto wait = deadline > now ? std::min<async::Clock::duration>(deadline - now, kLongestSleep)
                                         : async::Clock::duration::zero();
        const auto first = co_await async::wait_any_until(clock, now + wait, shutdown.cancelled_source());
        if (first == 0) co_return;
        const auto after = clock.now();
        if (deadline > after) {
            if (deadline - after > kCheckInterval) deadline = after + kCheckInterval;
            continue;
        }
        deadline = after + kCheckInterval;
        co_await periodic_check(service);
    }
}

}  // namespace

void spawn(std::shared_ptr<UpdateService> service, async::ShutdownToken shutdown, const async::Executor& executor) {
    async::spawn_detached(executor, run_pending_check(std::move(service), std::move(shutdown)));
}

}  // namespace quorvale::agent::update
