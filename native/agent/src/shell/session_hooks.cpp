// session_hooks.cpp: desktop clients joining and leaving.
// The count changes before the subscription is updated, which reads it to decide what is wanted.
#include "shell/session_hooks.hpp"

#include "shell/selection.hpp"
#include "shell/task_windows.hpp"

namespace quorvale::agent::shell {

boost::asio::awaitable<void> DesktopClientHooks::selection_client_joined() {
    ++context_->desktop_clients;
    {
        // The launched desktop UI has arrived: the next show-window request may start one again.
        std::lock_guard lock(context_->show_window_mutex);
        context_->show_window_launch.in_flight = false;
    }
    co_await update_selection_subscription(context_, false);
    context_->wake_up.notify_one();
}

void DesktopClientHooks::take_task_window_intents(const std::function<void(std::string task_id)>& publish) {
    take_over_task_windows(context_, publish);
}

boost::asio::awaitable<void> DesktopClientHooks::selection_client_left(bool took_intents) {
    std::uint32_t clients = context_->desktop_clients.load();
    while (clients > 0 && !context_->desktop_clients.compare_exchange_weak(clients, clients - 1)) {
    }
    desktop_client_left(context_, took_intents);
    co_await update_selection_subscription(context_, false);
    context_->wake_up.notify_one();
}

}  // namespace quorvale::agent::shell
