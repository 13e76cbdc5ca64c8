// clipboard_watch.cpp: the clipboard watch.
// There is no pasteboard to watch in this build; the watch holds its references until the shutdown.
#include "services/clipboard_watch.hpp"

namespace quorvale::agent::services::clipboard_watch {

namespace {
boost::asio::awaitable<void> watch(runtime::EventHub hub, std::shared_ptr<const runtime::AgentContext> context,
                                   async::ShutdownToken shutdown) {
    (void)hub;
    (void)context;
    co_await shutdown.cancelled();
}
}  // namespace

void start(const async::Executor& executor, runtime::EventHub hub, std::shared_ptr<const runtime::AgentContext> context,
           async::ShutdownToken shutdown) {
    (void)async::spawn(executor, watch(std::move(hub), std::move(context), std::move(shutdown)));
}

}  // namespace quorvale::agent::services::clipboard_watch
