// context.cpp: the remote-task error's forms and the recent command ids.
#include "remote/context.hpp"

#include <utility>

#include "base/text.hpp"

namespace quorvale::agent::remote {

namespace {

// Kinds that carry their detail in another field, or need none, leave `text` empty.
RemoteError of_kind(RemoteError::Kind kind, std::string text = {}) {
    RemoteError out;
    out.kind = kind;
    out.text = std::move(text);
    return out;
}

}  // namespace

RemoteError cloud_failure(CloudError error) {
    // The display text has to be taken before the next line moves the error away.
    RemoteError out = of_kind(RemoteError::Kind::cloud, error.display());
    out.cloud = std::move(error);
    return out;
}

RemoteError daemon_failure(protocol::RpcErrorData error) {
    RemoteError out = of_kind(RemoteError::Kind::daemon);
    out.daemon = std::move(error);
    return out;
}

RemoteError offline_failure() { return of_kind(RemoteError::Kind::taken_offline); }

RemoteError response_failure(std::string message, std::size_t line, std::size_t column) {
    if (line != 0) message += " at line " + std::to_string(line) + " column " + std::to_string(column);
    return of_kind(RemoteError::Kind::json, std::move(message));
}

RemoteError state_failure(const state::AgentStateError& error) {
    return of_kind(RemoteError::Kind::agent_state, error.display());
}

RemoteError unknown_action(std::string action) { return of_kind(RemoteError::Kind::invalid_action, std::move(action)); }

RemoteError protocol_failure(std::string message) { return of_kind(RemoteError::Kind::protocol, std::move(message)); }

RemoteError task_not_found(std::string task_id) { return of_kind(RemoteError::Kind::not_found, std::move(task_id)); }

// Here `text` holds the bare task id, not a sentence, as it does for a task that was not found.
RemoteError state_conflict(std::string task_id) {
    return of_kind(RemoteError::Kind::uncontrollable, std::move(task_id));
}

RemoteError argument_rejected(std::string message, std::string field, std::optional<protocol::ErrorReason> reason) {
    RemoteError out = of_kind(RemoteError::Kind::invalid_argument, std::move(message));
    out.field = std::move(field);
    out.reason = reason;
    return out;
}

// Keeps `order` and `ids` holding the same set. A known id returns early and keeps its old place,
// so repeats neither refresh its age nor enter `order` twice.
void remember_command_id(RecentCommandIds& recent, std::string id) {
    if (recent.ids.contains(id)) return;
    // Copies the id into the set first, because the next line moves it.
    recent.ids.insert(id);
    recent.order.push_back(std::move(id));
    // With 512 ids held, a new one makes 513 and the front one is dropped. It leaves the set
    // before the pop, which destroys the string used as the key.
    while (recent.order.size() > kRecentCommandLimit) {
        recent.ids.erase(recent.order.front());
        recent.order.pop_front();
    }
}

}  // namespace quorvale::agent::remote
