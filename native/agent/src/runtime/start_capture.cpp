// start_capture.cpp: the capture entry, the revocation check and the clipboard watch.
#include "runtime/start_capture.hpp"

#include <utility>

#include "clipboard_watch/watcher.hpp"
#include "plugin_revocation/plugin_revocation.hpp"

namespace quorvale::agent::runtime {

namespace {

// The clipboard watch reaches capture through the gateway's own dispatcher, as the shell does.
class GatewayLocalDispatch final : public clipboard_watch::LocalDispatch {
public:
    explicit GatewayLocalDispatch(std::shared_ptr<const gateway::GatewayServices> services)
        : services_(std::move(services)) {}

    // The returned awaitable reads services_ through this object, so the object must stay alive
    // until the call completes, and services_ must not be null.
    boost::asio::awaitable<gateway::RpcOutcome> dispatch_local(std::string method, boost::json::value params) override {
        // Wrapping makes the optional engaged whatever the value is: a JSON null arrives as
        // parameters that are present and null, not as absent ones.
        std::optional<boost::json::value> value(std::move(params));
        co_return co_await gateway::dispatch_local(*services_, std::move(method), std::move(value));
    }

private:
    std::shared_ptr<const gateway::GatewayServices> services_;
};

}  // namespace

std::shared_ptr<capture::CaptureService> start_capture(const async::Executor& executor,
                                                                 std::shared_ptr<daemon_client::EngineClient> daemon,
                                                                 event_hub::EventHub hub, async::ShutdownToken shutdown) {
    // The daemon handle is copied here because the revocation check on the next line takes it by
    // move; swapping the two moves would leave capture with a null client.
    auto capture = capture::create(daemon, std::move(hub));
    (void)plugin_revocation::spawn(executor, std::move(daemon), std::move(shutdown));
    return capture;
}

void start_clipboard_watch(const async::Executor& executor, event_hub::EventHub hub,
                           std::shared_ptr<const gateway::GatewayServices> gateway, async::ShutdownToken shutdown) {
    // The adapter is held by shared pointer and in turn shares the gateway's services, so they
    // live at least as long as the adapter does.
    clipboard_watch::start(executor, std::move(hub), std::make_shared<GatewayLocalDispatch>(std::move(gateway)),
                           std::move(shutdown));
}

}  // namespace quorvale::agent::runtime
