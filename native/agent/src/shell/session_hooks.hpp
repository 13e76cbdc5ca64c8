// session_hooks.hpp: the shell's side of a desktop UI's gateway session: the client is counted
// while it is connected, the daemon selection subscription follows the count, and its first
// snapshot takes the pending task-window intents.
#pragma once

#include <memory>

#include "ports/shell_session.hpp"
#include "shell/context.hpp"

namespace quorvale::agent::shell {

// Holds the shell's record weakly: the record reaches the gateway's services, which hold these
// hooks, and a strong hold would keep both alive for ever. Once the shell task has ended, a
// session coming or going changes nothing.
class DesktopClientHooks final : public ports::ShellSessionHooks {
public:
    explicit DesktopClientHooks(const std::shared_ptr<ShellContext>& context) : context_(context) {}

    boost::asio::awaitable<void> selection_client_joined() override;
    void take_task_window_intents(const std::function<void(std::string task_id)>& publish) override;
    boost::asio::awaitable<void> selection_client_left(bool took_intents) override;

private:
    std::weak_ptr<ShellContext> context_;
};

}  // namespace quorvale::agent::shell
