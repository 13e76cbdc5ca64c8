// watcher.hpp: the clipboard watch of the desktop agent: a thread of its own that polls the
// clipboard four times a second and hands the download links of newly copied text to capture.
// Text already on the clipboard when the watch is switched on is never captured; a link queued
// once is not taken again for 30 minutes (RecentLinks).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/clock.hpp"
#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "clipboard_watch/classify.hpp"
#include "clipboard_watch/pasteboard.hpp"
#include "clipboard_watch/probe.hpp"
#include "clipboard_watch/recent_links.hpp"
#include "event_hub/event_hub.hpp"

namespace quorvale::agent::clipboard_watch {

inline constexpr std::string_view kWatchKey = "general.clipboard_watch";
inline constexpr std::string_view kExtensionsKey = "general.clipboard_watch_extensions";
inline constexpr std::string_view kProbeKey = "general.clipboard_watch_probe";

inline constexpr std::chrono::milliseconds kPollInterval{250};

struct WatchSettings {
    bool enabled = false;
    std::string extensions;
    bool probe = true;
};

// The three settings; a missing key or another JSON type gives the default.
WatchSettings read_settings(const event_hub::AgentStateTables& tables);

// Where the watcher's asynchronous work goes. Every link handed over was claimed in the watch's
// RecentLinks; the work tells it whether capture queued the link.
class WatchTasks {
public:
    virtual ~WatchTasks() = default;
    virtual void submit_direct(std::vector<std::string> links) = 0;
    virtual void probe(std::string link, classify::SharedExtensionSet extensions) = 0;
};

// Watcher: the state of one watch and its poll; used by one thread only.
class Watcher {
public:
    Watcher(event_hub::EventHub hub, Pasteboard& pasteboard, WatchTasks& tasks, std::shared_ptr<RecentLinks> recent);

    // One poll after the sleep: settings, change count, text, links.
    void poll();
    // The links of a newly copied text that are handed on.
    void process_text(std::string_view text, const WatchSettings& settings);

private:
    event_hub::EventHub hub_;
    Pasteboard& pasteboard_;
    WatchTasks& tasks_;
    std::shared_ptr<RecentLinks> recent_;
    classify::SharedExtensionSet extensions_;
    std::string extensions_source_;
    std::optional<std::string> last_text_;
    std::int64_t recorded_count_ = 0;
    bool recorded_count_valid_ = false;
    bool previous_poll_on_ = false;
};

// The thread body: polls every 250 ms until `shutdown` is cancelled.
boost::asio::awaitable<void> watch_loop(Watcher& watcher, async::Clock& clock, async::ShutdownToken shutdown);

// Starts the thread "quorvale-clipboard-watch" and returns at once. Its tasks run on `executor`
// and reach capture through `dispatch`, the gateway's in-process dispatch.
void start(const async::Executor& executor, event_hub::EventHub hub, std::shared_ptr<LocalDispatch> dispatch,
           async::ShutdownToken shutdown);

}  // namespace quorvale::agent::clipboard_watch
