// worker.hpp: the CDN worker passes the cloud's CDN configuration to the engine and the engine's
// CDN samples to the cloud. The contents go through untouched: neither side's format is ours.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/clock.hpp"
#include "async/shutdown_token.hpp"
#include "base/result.hpp"
#include "cdn_worker/outcome.hpp"
#include "cloud/client.hpp"
#include "daemon_client/engine_client.hpp"
#include "event_hub/event_hub.hpp"

namespace quorvale::agent::cdn_worker {

namespace net = boost::asio;
namespace json = boost::json;

inline constexpr std::chrono::seconds kConfigPeriod{43'200};
inline constexpr std::chrono::seconds kReportPeriod{1'800};
inline constexpr std::chrono::seconds kCompletionDelay{10};
inline constexpr std::chrono::milliseconds kChunkSpacing{1'200};
inline constexpr std::size_t kChunkSize = 64;

struct CdnWorkerContext {
    cloud::CloudApiClient cloud;
    std::shared_ptr<daemon_client::EngineClient> daemon;
    event_hub::EventHub hub;
    async::ShutdownToken shutdown;
    async::Clock* clock = nullptr;  // the system clock when null
};

// A batch of samples the engine lends until it is acknowledged.
struct CdnReportLease {
    std::string batch_id;
    std::vector<json::value> samples;
};

// The engine's configuration values of a configuration answer, by key: texts, JSON written
// compactly but for a string hints base, which goes as it is. Not an object: no values.
// Values come from a parsed answer, so each can be written.
std::map<std::string, std::string> config_values(const json::value& answer);

// null: nothing waiting. An object {batchId, samples} or the array [batchId, samples].
Result<std::optional<CdnReportLease>, std::string> read_lease(const json::value& result);

net::awaitable<Result<void, CdnWorkerError>> refresh_config(const CdnWorkerContext& context);
net::awaitable<Result<void, CdnWorkerError>> upload_reports(const CdnWorkerContext& context);
// Waits 10 s, uploads, and clears the flag whatever happened.
net::awaitable<void> completion_upload(CdnWorkerContext context, std::shared_ptr<std::atomic<bool>> flag);

// Both jobs at once at start, then every period; one completion upload after a finished download.
net::awaitable<void> run(CdnWorkerContext context);

}  // namespace quorvale::agent::cdn_worker
