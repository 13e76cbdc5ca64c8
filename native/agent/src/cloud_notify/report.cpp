// report.cpp: the report task sends queued notices in batches of up to 50 until the queue is
// empty. A batch that fails for a passing reason is sent again after 2, 4 and 8 s; a batch is
// never put back, so no notice goes out twice.
#include <chrono>
#include <utility>

#include "async/wait_any.hpp"
#include "base/log.hpp"
#include "cloud_notify/log_target.hpp"
#include "cloud_notify/service.hpp"

namespace quorvale::agent::cloud_notify {

namespace {

constexpr unsigned kNotifyRetries = 3;

// The next batch, or nothing when the queue is empty (the report-pending flag is then cleared,
// so the next queued notice starts a new report task).
std::vector<NotifyReportEvent> notify_take_batch(CloudNotifyService& service) {
    return service.with_guarded([](CloudNotifyService::Guarded& guarded) {
        auto& queue = guarded.queue ? *guarded.queue : guarded.queue.emplace();
        std::vector<NotifyReportEvent> batch;
        const std::size_t count = std::min(queue.size(), kBatchLimit);
        if (count == 0) {
            guarded.report_pending = false;
            return batch;
        }
        batch.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            batch.push_back(std::move(queue.front()));
            queue.pop_front();
        }
        return batch;
    });
}

// Waits `delay` unless the shutdown comes first (then false).
net::awaitable<bool> notify_pause(CloudNotifyService& service, async::Clock::duration delay) {
    auto& clock = service.clock();
    co_return co_await async::wait_any_until(clock, clock.now() + delay, service.shutdown().cancelled_source()) == 1;
}

net::awaitable<void> notify_apply_answer(std::shared_ptr<CloudNotifyService> service, const protocol::NotifyReportResponse& answer,
                                  std::uint64_t generation) {
    if (answer.usage) {
        auto held = co_await service->cloud().session_guard(generation);
        if (held.ok()) {
            service->update_state([&](protocol::CloudNotifyStateDto& state) {
                if (state.overview) state.overview->usage = *answer.usage;
            });
        }
    }
    const bool stale_overview = std::any_of(answer.results.begin(), answer.results.end(), [](const auto& result) {
        return result.outcome == "disabled" || result.outcome == "no_channel";
    });
    if (stale_overview) service->wake_overview();
}

}  // namespace

net::awaitable<void> report_task(std::shared_ptr<CloudNotifyService> service) {
    const bool waited = co_await notify_pause(*service, kFirstReportWait);
    if (!waited) co_return;
    for (;;) {
        std::vector<NotifyReportEvent> batch = notify_take_batch(*service);
        if (batch.empty()) co_return;
        const json::value body = report_body(batch);
        for (unsigned attempt = 0;; ++attempt) {
            const std::uint64_t generation = service->cloud().generation();
            Result<protocol::NotifyReportResponse, CloudError> outcome = read_answer_text<protocol::NotifyReportResponse>(
                co_await service->cloud().request_text("POST", "/api/v1/notifications/events", body, generation));
            if (outcome.ok()) {
                co_await notify_apply_answer(service, outcome.value(), generation);
                break;
            }
            const CloudError& error = outcome.error();
            if ((error.retryable || error.unreachable) && attempt < kNotifyRetries) {
                const bool backed_off = co_await notify_pause(*service, std::chrono::seconds(2u << attempt));
                if (!backed_off) co_return;
                continue;
            }
            kLog.warn("cloud notify report failed; batch dropped",
                      {{"error", error.display()}, {"events", std::to_string(batch.size())}});
            if (error.code == "notify_disabled") service->wake_overview();
            break;
        }
    }
}

}  // namespace quorvale::agent::cloud_notify
