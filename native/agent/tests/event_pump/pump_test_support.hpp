// pump_test_support.hpp: the events the coalescer's and the session pump's tests both feed in.
#pragma once

#include "protocol/agent_event.hpp"

namespace quorvale::agent::event_pump::test_events {

inline protocol::AgentEvent connection(bool up) { return protocol::AgentEvent::daemon_connection_changed(up); }
// An agent event the coalescer never merges or keeps apart.
inline protocol::AgentEvent plain_event() { return protocol::AgentEvent::capture_tasks_started({"t"}); }

}  // namespace quorvale::agent::event_pump::test_events
