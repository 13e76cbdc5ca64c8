// start.cpp: the watch's own thread and its bridge to the runtime.
// The thread is detached: it notices the shutdown within one poll and spawns nothing after it.
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/environment.hpp"
#include "base/panic.hpp"
#include "clipboard_watch/log_target.hpp"
#include "clipboard_watch/probe.hpp"
#include "clipboard_watch/watcher.hpp"
#include "platform/thread.hpp"

namespace quorvale::agent::clipboard_watch {

namespace {

// The watcher's tasks on the agent runtime.
class RuntimeWatchTasks final : public WatchTasks {
public:
    RuntimeWatchTasks(async::Executor executor, std::shared_ptr<LocalDispatch> dispatch,
                      std::shared_ptr<RecentLinks> recent, async::ShutdownToken shutdown)
        : executor_(std::move(executor)),
          dispatch_(std::move(dispatch)),
          recent_(std::move(recent)),
          limiter_(std::make_shared<async::Semaphore>(kProbePermits)),
          shutdown_(std::move(shutdown)) {}

    void submit_direct(std::vector<std::string> links) override {
        // The runtime may be winding down; nothing new is started on it then.
        if (shutdown_.is_cancelled()) {
            for (const auto& link : links) recent_->released(link);
            return;
        }
        async::spawn_detached(executor_, clipboard_watch::submit_direct(dispatch_, std::move(links), recent_));
    }

    void probe(std::string link, classify::SharedExtensionSet extensions) override {
        if (shutdown_.is_cancelled()) {
            recent_->released(link);
            return;
        }
        async::spawn_detached(executor_, probe_link(std::move(link), limiter_, dispatch_, std::move(extensions), recent_,
                                                    async::system_clock()));
    }

private:
    async::Executor executor_;
    std::shared_ptr<LocalDispatch> dispatch_;
    std::shared_ptr<RecentLinks> recent_;
    std::shared_ptr<async::Semaphore> limiter_;
    async::ShutdownToken shutdown_;
};

void run_watch_thread(std::unique_ptr<Pasteboard> pasteboard, async::Executor executor, event_hub::EventHub hub,
                      std::shared_ptr<LocalDispatch> dispatch, async::ShutdownToken shutdown) {
    platform::set_current_thread_name("quorvale-clipboard-watch");
    auto recent = std::make_shared<RecentLinks>(async::system_clock());
    RuntimeWatchTasks tasks(std::move(executor), std::move(dispatch), recent, shutdown);
    Watcher watcher(std::move(hub), *pasteboard, tasks, std::move(recent));
    net::io_context io;
    net::co_spawn(io, watch_loop(watcher, async::system_clock(), shutdown), [](std::exception_ptr error) {
        if (error) kLog.error("clipboard watch ended", {{"error", report_panic(error)}});
    });
    io.run();
}

}  // namespace

void start(const async::Executor& executor, event_hub::EventHub hub, std::shared_ptr<LocalDispatch> dispatch,
           async::ShutdownToken shutdown) {
    // Looked for here, not on the thread: without a clipboard no thread starts, so none can still
    // hold the runtime's executor and the gateway's services once the runtime is gone.
    ProcessEnvironment env;
    auto pasteboard = open_general_pasteboard(env);
    if (!pasteboard.ok()) {
        kLog.info("clipboard unavailable; clipboard watch disabled", {{"error", pasteboard.error()}});
        return;
    }
    try {
        std::thread(run_watch_thread, std::move(pasteboard).value(), executor, std::move(hub), std::move(dispatch),
                    std::move(shutdown))
            .detach();
    } catch (const std::system_error& error) {
        kLog.warn("clipboard watcher thread unavailable", {{"error", error.code()}});
    }
}

}  // namespace quorvale::agent::clipboard_watch
