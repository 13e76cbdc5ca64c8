// context.cpp: the task-window intent queue and the shell's tray-reason test.
// The queue keeps the newest ids: a full queue drops its oldest.
#include "shell/context.hpp"

namespace quorvale::agent::shell {

std::optional<std::string> TaskWindowIntents::push_back(std::string id) {
    std::optional<std::string> dropped;
    if (ids_.size() >= kCapacity) {
        dropped = std::move(ids_.front());
        ids_.pop_front();
    }
    ids_.push_back(std::move(id));
    return dropped;
}

bool tray_never_usable(const std::optional<protocol::TrayUnavailableReason>& reason) {
    return reason == protocol::TrayUnavailableReason::not_built || reason == protocol::TrayUnavailableReason::no_display;
}

}  // namespace quorvale::agent::shell
