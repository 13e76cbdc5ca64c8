// worker.cpp: the CDN worker's loop and its three jobs.
#include "cdn_worker/worker.hpp"

#include <array>
#include <random>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "async/ready_choice.hpp"
#include "async/task.hpp"
#include "async/wait_any.hpp"
#include "daemon_client/engine_calls.hpp"
#include "protocol/json_writer.hpp"

namespace quorvale::agent::cdn_worker {

namespace {

// Carries CDN configuration from the cloud to the engine and CDN samples from the engine to the
// cloud. The run loop starts a refresh or an upload when its time is due, and watches the hub for
// finished downloads. Such a download starts a detached, delayed upload, and an atomic flag shared
// with the loop keeps it to one at a time. Waiting and due times go through the context's clock,
// so a replacement clock governs them all.
async::Clock& cdn_clock_of(const CdnWorkerContext& context) {
    return context.clock != nullptr ? *context.clock : async::system_clock();
}

// The first spelling wins whenever it is present, even with a null value; an empty second name
// means there is no other spelling.
const json::value* cdn_first_member(const json::object& object, std::string_view first, std::string_view second) {
    if (const auto* value = object.if_contains(first)) return value;
    return second.empty() ? nullptr : object.if_contains(second);
}

// A completed download that is not seeding: its samples are worth sending soon.
bool cdn_is_completion(const protocol::EventFrame& frame) {
    const protocol::DaemonEvent* daemon_event = std::get_if<protocol::DaemonEvent>(&frame.event.event);
    // A daemon event arrives either directly in the frame or wrapped in an agent event; both end
    // in the same pointer, which stays null for other events.
    if (const auto* agent_event = std::get_if<protocol::AgentEvent>(&frame.event.event)) {
        daemon_event = agent_event->get_if<protocol::AgentEventKind::daemon>();
    }
    if (daemon_event == nullptr) return false;
    const auto* engine = std::get_if<protocol::WsServerMsg>(&daemon_event->payload);
    if (engine == nullptr) return false;
    const auto* progress = std::get_if<protocol::WsServerMsg::TaskProgress>(&engine->message);
    return progress != nullptr && progress->status == 3 && progress->seeding_status == 0;
}

}  // namespace

// For example, {"resolvers": ["a", "b"], "hints_base": "x"} gives cdn_resolver_endpoints the text
// ["a","b"] and cdn_hints_base the text x without quotes. Absent members leave no entry.
std::map<std::string, std::string> config_values(const json::value& answer) {
    std::map<std::string, std::string> values;
    if (!answer.is_object()) return values;
    const auto& object = answer.as_object();
    struct Source {
        std::string_view first, second, key;
        bool plain_string;
    };
    constexpr std::array<Source, 3> kSources = {{{"resolvers", "", "cdn_resolver_endpoints", false},
                                                 {"ecs_subnets", "ecsSubnets", "cdn_ecs_subnets", false},
                                                 {"hints_base", "hintsBase", "cdn_hints_base", true}}};
    for (const auto& source : kSources) {
        const json::value* value = cdn_first_member(object, source.first, source.second);
        if (value == nullptr) continue;
        // A hints base that is not a string falls through and is written as JSON like the others.
        if (source.plain_string && value->is_string()) {
            values[std::string(source.key)] = std::string(value->as_string());
            continue;
        }
        std::string text;
        protocol::json_writer::value(text, *value);
        values[std::string(source.key)] = std::move(text);
    }
    return values;
}

Result<std::optional<CdnReportLease>, std::string> read_lease(const json::value& result) {
    if (result.is_null()) return std::optional<CdnReportLease>();
    const json::value* batch = nullptr;
    const json::value* samples = nullptr;
    if (result.is_object()) {
        batch = result.as_object().if_contains("batchId");
        samples = result.as_object().if_contains("samples");
    } else if (result.is_array() && result.as_array().size() == 2) {
        batch = &result.as_array()[0];
        samples = &result.as_array()[1];
    } else {
        return Err(std::string("a CDN report lease is an object or a two-element array"));
    }
    // Both accepted forms end in these two pointers, and a missing object member leaves its
    // pointer null, so one pair of checks serves both.
    if (batch == nullptr || !batch->is_string()) return Err(std::string("a CDN report lease needs the string batchId"));
    if (samples == nullptr || !samples->is_array()) return Err(std::string("a CDN report lease needs the array samples"));
    CdnReportLease lease{.batch_id = std::string(batch->as_string()), .samples = {}};
    lease.samples.assign(samples->as_array().begin(), samples->as_array().end());
    return std::optional<CdnReportLease>(std::move(lease));
}

net::awaitable<Result<void, CdnWorkerError>> refresh_config(const CdnWorkerContext& context) {
    auto answer = co_await context.cloud.request("GET", "/api/v1/cdn/config");
    if (!answer.ok()) co_return Err(CdnWorkerError::from_cloud(std::move(answer).error()));
    auto values = config_values(answer.value());
    // An answer without known members is a success and makes no daemon call.
    if (values.empty()) co_return Result<void, CdnWorkerError>{};
    json::object members;
    for (auto& [key, value] : values) members[key] = value;  // std::map: ascending byte order
    json::value params = json::object{{"values", std::move(members)}};
    auto applied =
        co_await daemon_client::call_reduced<json::value>(*context.daemon, "daemon.cdnConfig.apply", std::move(params));
    if (!applied.ok()) co_return Err(CdnWorkerError::from_daemon(std::move(applied).error()));
    co_return Result<void, CdnWorkerError>{};
}

net::awaitable<Result<void, CdnWorkerError>> upload_reports(const CdnWorkerContext& context) {
    // Asked before the peek, so that a signed-out pass ends as a success without taking a batch it
    // could not send.
    const bool signed_in = co_await context.cloud.is_signed_in();
    if (!signed_in) co_return Result<void, CdnWorkerError>{};
    auto peeked = co_await daemon_client::call_reduced<json::value>(*context.daemon, "daemon.cdnReports.peek");
    if (!peeked.ok()) co_return Err(CdnWorkerError::from_daemon(std::move(peeked).error()));
    auto lease = read_lease(peeked.value());
    // A lease of the wrong shape is reported as an invalid daemon result; the text from read_lease
    // is not passed on.
    if (!lease.ok()) co_return Err(CdnWorkerError::from_daemon(daemon_client::error_data_of(daemon_client::invalid_result_error())));
    if (!lease.value()) co_return Result<void, CdnWorkerError>{};
    const CdnReportLease& batch = *lease.value();
    async::Clock& clock = cdn_clock_of(context);
    // 150 samples go out as 64, 64 and 22, with at being 0, 64 and 128 and a pause of 1.2 s before
    // the second and third chunk. An empty batch sends nothing but is still acknowledged below.
    for (std::size_t at = 0; at < batch.samples.size(); at += kChunkSize) {
        if (at > 0) co_await clock.sleep_for(kChunkSpacing);
        json::array chunk;
        const std::size_t end = std::min(batch.samples.size(), at + kChunkSize);
        for (std::size_t i = at; i < end; ++i) chunk.push_back(batch.samples[i]);
        json::value body = json::object{{"samples", std::move(chunk)}};
        auto sent = co_await context.cloud.request("POST", "/api/v1/cdn/report", std::move(body));
        // Returning here skips the acknowledgement, so the engine keeps the whole batch, including
        // chunks already sent.
        if (!sent.ok()) co_return Err(CdnWorkerError::from_cloud(std::move(sent).error()));
    }
    // Must stay after the loop: the acknowledgement ends the lease, so every chunk has to be
    // accepted by the cloud first.
    json::value ack = json::object{{"batchId", batch.batch_id}};
    auto acked =
        co_await daemon_client::call_reduced<json::value>(*context.daemon, "daemon.cdnReports.ack", std::move(ack));
    if (!acked.ok()) co_return Err(CdnWorkerError::from_daemon(std::move(acked).error()));
    co_return Result<void, CdnWorkerError>{};
}

// The context and the flag are taken by value because this coroutine runs detached and may outlive
// the loop that started it.
net::awaitable<void> completion_upload(CdnWorkerContext context, std::shared_ptr<std::atomic<bool>> flag) {
    auto& clock = cdn_clock_of(context);
    const auto deadline = clock.now() + kCompletionDelay;
    const auto first = co_await async::wait_any_until(clock, deadline, context.shutdown.cancelled_source());
    // Shutdown is the only source beside the deadline, and 1 stands for the deadline; a shutdown
    // during the wait skips the upload.
    if (first == 1) {
        auto uploaded = co_await upload_reports(context);
        if (!uploaded.ok()) report_outcome("completion CDN report upload", uploaded.error());
    }
    // Cleared only after the upload, so a download finishing during the wait or the upload does
    // not start a second one.
    flag->store(false);
}

net::awaitable<void> run(CdnWorkerContext context) {
    async::Clock& clock = cdn_clock_of(context);
    auto executor = co_await net::this_coro::executor;
    // Both due times start at the present moment, which makes both jobs due in the first turns of
    // the loop.
    auto next_config = clock.now();
    auto next_report = next_config;
    auto receiver = context.hub.subscribe();
    bool hub_open = true;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::minstd_rand rng(std::random_device{}());
    for (;;) {
        if (context.shutdown.is_cancelled()) co_return;
        // Read once per turn, so both due times are judged against the same moment.
        const auto now = clock.now();
        // Ready sources in the order: configuration tick, report tick, hub.
        const std::array<bool, 3> ready = {now >= next_config, now >= next_report, hub_open && receiver.pending() > 0};
        if (!ready[0] && !ready[1] && !ready[2]) {
            const auto due = std::min(next_config, next_report);
            // A closed hub is left out of the wait, since its source would answer at once each
            // time and the loop would spin until the next due time.
            if (hub_open) {
                (void)co_await async::wait_any_until(clock, due, context.shutdown.cancelled_source(),
                                                     receiver.readable_source());
            } else {
                (void)co_await async::wait_any_until(clock, due, context.shutdown.cancelled_source());
            }
            // The hub is gone once readable answers with nothing pending.
            if (hub_open && receiver.pending() == 0 && clock.now() < due && !context.shutdown.is_cancelled()) {
                // The wake-up alone does not prove closure; only the closed error from the
                // receiver switches the hub off.
                auto probe = receiver.try_recv();
                if (!probe.ok() && probe.error().kind == async::ChannelErrc::closed) hub_open = false;
            }
            continue;
        }
        // One source is served per turn. The others stay ready for the next turn, because their
        // due time or pending event has not been touched.
        const std::size_t branch = async::pick_ready(ready, rng);
        if (branch == 0) {
            // Moved on before the job runs, so a failed refresh waits for the next period instead
            // of being retried at once. Counting from the old due time also keeps the job's own
            // duration out of the schedule: a refresh taking 20 s does not shift the next one by
            // 20 s.
            next_config += kConfigPeriod;
            auto done = co_await refresh_config(context);
            if (!done.ok()) report_outcome("CDN config refresh", done.error());
        } else if (branch == 1) {
            next_report += kReportPeriod;
            auto done = co_await upload_reports(context);
            if (!done.ok()) report_outcome("CDN report upload", done.error());
        } else {
            auto next = receiver.try_recv();
            if (!next.ok()) {
                // Lost envelopes are passed over; a closed hub sends nothing more.
                if (next.error().kind == async::ChannelErrc::closed) hub_open = false;
                continue;
            }
            // The exchange sets the flag and tells whether it was set before. With downloads
            // finishing at 0 s and 4 s, the first starts the upload for 10 s and the second finds
            // the flag set. Other events do not reach the exchange.
            if (cdn_is_completion(*next.value()) && !flag->exchange(true)) {
                // Detached because awaiting it would hold up the loop for the delay and the
                // upload.
                async::spawn_detached(executor, completion_upload(context, flag));
            }
        }
    }
}

}  // namespace quorvale::agent::cdn_worker
