// refresh.cpp: bringing the notification state up to date with the cloud: the full refresh
// (overview, first deliveries page, catalog), the refresh tasks and the merge of pushed deliveries.
// Results of a session that ended meanwhile are dropped, never stored for another account.
#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.hpp"
#include "cloud_notify/log_target.hpp"
#include "cloud/account.hpp"
#include "cloud_notify/service.hpp"

namespace quorvale::agent::cloud_notify {

using namespace boost::asio::experimental::awaitable_operators;

namespace {


using NotifyPage = protocol::CloudNotifyDeliveriesPage;

// The answers are read from their text, as the catalog is, so that a repeated member is refused.
net::awaitable<Result<NotifyPage, CloudError>> notify_first_page(CloudNotifyService& service, std::uint64_t generation) {
    // The generation ties the request to one session: an answer that comes after that session
    // ended is read as an error. kBatchLimit (50) is both the size of this page and the cap on a
    // report batch, so changing it alters both.
    const std::string path = cloud::deliveries::page_path(protocol::CloudNotifyDeliveriesParams{.limit = kBatchLimit, .before = {}});
    co_return read_answer_text<NotifyPage>(co_await service.cloud().request_text("GET", path, std::nullopt, generation));
}

// Takes the service by reference, so the awaiting coroutine must keep it alive until the answer is
// in; refresh does so through its shared_ptr parameter.
net::awaitable<Result<protocol::CloudNotifyOverviewDto, CloudError>> notify_fetch_overview(CloudNotifyService& service,
                                                                                     std::uint64_t generation) {
    co_return read_answer_text<protocol::CloudNotifyOverviewDto>(
        co_await service.cloud().request_text("GET", "/api/v1/notifications/overview", std::nullopt, generation));
}

// Milliseconds since the Unix epoch of the wall clock; 0 before the epoch.
std::int64_t notify_unix_ms_now(const async::Clock& clock) {
    const auto since = clock.system_now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// One refresh ended: the in-flight count goes down (never below 0); true while others still run.
bool notify_end_overview_refresh(CloudNotifyService& service, bool succeeded) {
    const auto now = service.clock().now();
    return service.with_guarded([&](CloudNotifyService::Guarded& guarded) {
        // The count is unsigned: taking one from 0 would wrap to a huge number and keep `loading`
        // set. With two refreshes running, the first to end leaves 1 and returns true, the second
        // leaves 0 and returns false.
        if (guarded.overview_in_flight > 0) --guarded.overview_in_flight;
        // A failed refresh keeps the time of the last good overview.
        if (succeeded) guarded.last_overview = now;
        return guarded.overview_in_flight > 0;
    });
}

}  // namespace

// The id settles equal times, so the order does not depend on how entries arrived: with the same
// created_at, id "b" comes before id "a".
void sort_recent(std::vector<protocol::CloudNotifyDeliveryDto>& items) {
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        if (a.created_at != b.created_at) return a.created_at > b.created_at;
        return a.id > b.id;
    });
}

// Refreshes may overlap, since the trigger loop starts one without waiting for the last. The
// overview decides the result: its error is returned, while a failed catalog or deliveries page is
// only logged and leaves the earlier values in place.
net::awaitable<Result<protocol::CloudNotifyStateDto, CloudError>> refresh(std::shared_ptr<CloudNotifyService> service) {
    const bool signed_in = co_await service->cloud().is_signed_in();
    // The catalog needs no session, so it is still fetched when signed out.
    if (!signed_in) {
        reset_signed_out(*service);
        co_await refresh_catalog(service);
        co_return service->current_state();
    }
    // Read before the requests and given to session_guard after them; the same number must serve
    // both, or results could land in the state of another account.
    const std::uint64_t generation = service->cloud().generation();
    // Each refresh that ends sets `loading` from this count, so the flag stays true until the last
    // one is done.
    service->with_guarded([](CloudNotifyService::Guarded& guarded) { ++guarded.overview_in_flight; });
    service->update_state([](protocol::CloudNotifyStateDto& state) { state.loading = true; });

    // The three requests run side by side. refresh_catalog yields no value, so the tuple holds the
    // overview at 0 and the page at 1. A failed request comes back as a Result, not an exception,
    // and so does not cancel the others.
    auto fetched_all = co_await ((refresh_catalog(service) && notify_fetch_overview(*service, generation)) &&
                                 notify_first_page(*service, generation));
    auto& overview = std::get<0>(fetched_all);
    auto& page = std::get<1>(fetched_all);
    std::optional<NotifyPage> fetched;
    if (page.ok()) {
        fetched = std::move(page).value();
    } else {
        kLog.debug("cloud notify deliveries refresh failed", {{"error", page.error().display()}});
    }

    // The hold is kept across the update below, so the session cannot change between this check
    // and the store.
    auto held = co_await service->cloud().session_guard(generation);
    if (!held.ok()) {
        // Nothing fetched is stored here, but the count and `loading` must still be settled, or
        // clients would go on seeing a refresh in progress.
        const bool still = notify_end_overview_refresh(*service, false);
        service->update_state([&](protocol::CloudNotifyStateDto& state) { state.loading = still; });
        co_return Err(std::move(held).error());
    }
    const bool still = notify_end_overview_refresh(*service, overview.ok());
    const std::int64_t now_ms = notify_unix_ms_now(service->clock());
    service->update_state([&](protocol::CloudNotifyStateDto& state) {
        if (overview.ok()) {
            state.overview = overview.value();
            state.last_error_reason.reset();
            state.updated_at_unix_ms = now_ms;
        } else {
            // The earlier overview and its update time stay in the state beside the new reason.
            state.last_error_reason = overview.error().rpc_reason();
        }
        // A page that arrived is stored even when the overview failed.
        if (fetched) protocol::cloud_notify::sort_deliveries(state, *fetched);
        state.loading = still;
    });
    held.value().reset();
    if (!overview.ok()) co_return Err(std::move(overview).error());
    co_return service->current_state();
}

// The catalog belongs to no account, so there is no generation to check before storing it. On
// failure the earlier catalog and its time stay, and the caller is not told.
net::awaitable<void> refresh_catalog(std::shared_ptr<CloudNotifyService> service) {
    service->with_guarded([](CloudNotifyService::Guarded& guarded) { ++guarded.catalog_in_flight; });
    Result<protocol::CloudNotifyCatalog, CloudError> catalog = read_answer_text<protocol::CloudNotifyCatalog>(
        co_await service->cloud().public_request_text("GET", "/api/v1/notifications/catalog"));
    const auto now = service->clock().now();
    service->with_guarded([&](CloudNotifyService::Guarded& guarded) {
        if (guarded.catalog_in_flight > 0) --guarded.catalog_in_flight;
        if (catalog.ok()) guarded.last_catalog = now;
    });
    if (!catalog.ok()) {
        kLog.debug("cloud notify catalog refresh failed", {{"error", catalog.error().display()}});
        co_return;
    }
    service->update_state([&](protocol::CloudNotifyStateDto& state) { state.catalog = catalog.value().kinds; });
}

// Nobody reads the result of this spawned task, so the error ends in the log; if the overview
// request failed, refresh has already put the reason in the state.
net::awaitable<void> overview_refresh_task(std::shared_ptr<CloudNotifyService> service) {
    auto refreshed = co_await refresh(service);
    if (!refreshed.ok()) kLog.debug("cloud notify overview refresh failed", {{"error", refreshed.error().display()}});
}

net::awaitable<void> catalog_refresh_task(std::shared_ptr<CloudNotifyService> service) { co_await refresh_catalog(service); }

// Brings only the recent list up to date: `loading` and the in-flight count are not touched, and a
// failure leaves the state as it was.
net::awaitable<void> deliveries_refresh_task(std::shared_ptr<CloudNotifyService> service) {
    const bool signed_in = co_await service->cloud().is_signed_in();
    if (!signed_in) co_return;
    const std::uint64_t generation = service->cloud().generation();
    auto page = co_await notify_first_page(*service, generation);
    if (!page.ok()) {
        kLog.debug("cloud notify deliveries refresh failed", {{"error", page.error().display()}});
        co_return;
    }
    // `held` lives until the coroutine ends and so covers the update.
    auto held = co_await service->cloud().session_guard(generation);
    if (!held.ok()) co_return;
    service->update_state([&](protocol::CloudNotifyStateDto& state) {
        protocol::cloud_notify::sort_deliveries(state, std::move(page).value());
    });
}

// Returns nothing, so a failed refresh cannot be taken for a failure of the change that came
// before it.
net::awaitable<void> refresh_after_change(std::shared_ptr<CloudNotifyService> service) {
    auto refreshed = co_await refresh(service);
    if (!refreshed.ok()) kLog.debug("cloud notify refresh after change failed", {{"error", refreshed.error().display()}});
}

// `generation` is the session the items came in under, not the one current now; if it has ended,
// the whole batch is dropped.
net::awaitable<void> merge_feed_deliveries(std::shared_ptr<CloudNotifyService> service,
                                           std::vector<protocol::CloudNotifyDeliveryDto> items, std::uint64_t generation) {
    auto held = co_await service->cloud().session_guard(generation);
    if (!held.ok()) co_return;
    bool cut = false;
    service->update_state([&](protocol::CloudNotifyStateDto& state) {
        auto& list = state.recent_deliveries;
        for (auto& item : items) {
            // The search covers entries added earlier in this loop, so an id that occurs twice in
            // `items` ends as one entry with the later content.
            auto same = std::find_if(list.begin(), list.end(), [&](const auto& listed) { return listed.id == item.id; });
            if (same != list.end()) {
                *same = std::move(item);
            } else {
                list.push_back(std::move(item));
            }
        }
        // Sorting must come before the cut, so that the entries last in order are the ones lost.
        // One new id in a full list makes one entry too many, and the entry dropped may be the new
        // one itself.
        sort_recent(list);
        if (list.size() > protocol::cloud_notify::kRecentDeliveriesLimit) {
            list.resize(protocol::cloud_notify::kRecentDeliveriesLimit);
            cut = true;
        }
    });
    held.value().reset();
    // The cut entries took the cursor's place: fetch the list and its cursor afresh.
    if (cut) service->wake_deliveries();
}

}  // namespace quorvale::agent::cloud_notify
