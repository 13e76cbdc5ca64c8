// shell_session.hpp: what a gateway session of a selection client (the desktop UI) changes in the
// shell's shared record. The shell provides it; the gateway's sessions call it.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quorvale::agent::ports {

// ShellSessionHooks: what a selection client (the desktop UI) changes in the shell's shared record.
class ShellSessionHooks {
public:
    virtual ~ShellSessionHooks() = default;
    // Its hello was accepted: it counts as a desktop client, a show-window launch is no longer
    // held back as in flight, the daemon selection subscription follows and the shell task wakes.
    virtual boost::asio::awaitable<void> selection_client_joined() = 0;
    // Its first snapshot succeeded: under the prompt-launch lock it counts as holding the task
    // windows and the pending task-window intents go to `publish` in queue order (with task
    // windows switched off the queue is emptied instead).
    virtual void take_task_window_intents(const std::function<void(std::string task_id)>& publish) = 0;
    // It left: the counts go down, no desktop launch starts within a second of the last one
    // leaving, the subscription follows and the shell task wakes.
    virtual boost::asio::awaitable<void> selection_client_left(bool took_intents) = 0;
};

}  // namespace quorvale::agent::ports
