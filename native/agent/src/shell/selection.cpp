// selection.cpp: subscribing and unsubscribing the daemon's selection questions.
// What is wanted is read before waiting for the lock, so a later call corrects an earlier one.
#include "shell/selection.hpp"

#include <boost/json/object.hpp>

#include "base/log.hpp"
#include "shell/log_target.hpp"

namespace quorvale::agent::shell {

boost::asio::awaitable<void> update_selection_subscription(std::shared_ptr<ShellContext> context, bool force) {
    const bool wanted = context->desktop_clients.load() > 0 || context->resident_in_tray.load();
    auto guard = co_await context->selection_mutex.lock();
    if (wanted == context->selection_subscribed && !(wanted && force)) co_return;
    if (!context->daemon.is_linked()) {
        context->selection_subscribed = false;
        co_return;
    }
    const std::string method = wanted ? "daemon.selection.subscribe" : "daemon.selection.unsubscribe";
    std::optional<boost::json::value> params = boost::json::value(boost::json::object());
    auto reply = co_await context->daemon.call(method, std::move(params));
    if (reply) {
        context->selection_subscribed = wanted;
    } else {
        kLog.debug("selection subscription deferred",
                   {{"code", protocol::wire_name(reply.error().code)}, {"method_name", method}});
        context->selection_subscribed = false;
    }
}

}  // namespace quorvale::agent::shell
