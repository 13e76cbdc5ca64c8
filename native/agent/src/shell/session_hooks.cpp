// session_hooks.cpp: desktop clients joining and leaving.
// The count changes before the subscription is updated, which reads it to decide what is wanted.
#include "shell/session_hooks.hpp"

#include "shell/selection.hpp"
#include "shell/task_windows.hpp"

namespace quorvale::agent::shell {

boost::asio::awaitable<void> DesktopClientHooks::selection_client_joined() {
    auto context = context_.lock();
    if (!context) co_return;
    ++context->desktop_clients;
    {
        // The launched desktop UI has arrived: the next show-window request may start one again.
        std::lock_guard lock(context->show_window_mutex);
        context->show_window_launch.in_flight = false;
    }
    co_await update_selection_subscription(context, false);
    context->wake_up.notify_one();
}

void DesktopClientHooks::take_task_window_intents(const std::function<void(std::string task_id)>& publish) {
    if (auto context = context_.lock()) take_over_task_windows(context, publish);
}

boost::asio::awaitable<void> DesktopClientHooks::selection_client_left(bool took_intents) {
    auto context = context_.lock();
    if (!context) co_return;
    desktop_client_left(context, took_intents);
    co_await update_selection_subscription(context, false);
    context->wake_up.notify_one();
}

}  // namespace quorvale::agent::shell
