// start_shell_test.cpp: how hub frames reach the desktop shell: the events it acts on are told
// apart, and everything else reads as "other".
#include <gtest/gtest.h>

#include "runtime/start_shell.hpp"
#include "runtime_test_support.hpp"

namespace quorvale::agent::runtime {
namespace {

using protocol::AgentEvent;
using protocol::DaemonEvent;
using shell::HubEventKind;

// The kind is read from the event's content as well as its type: a connection change is
// daemon_connected when its flag is true and other when it is false.
TEST(ShellEventKindTest, SortsTheFramesTheShellActsOn) {
    protocol::SelectionRequestDto pending;
    pending.request_id = "r1";
    struct Case {
        const char* name;
        AgentEvent event;
        HubEventKind kind;
    };
    // A selection that appears and one that is resolved give the same kind, so the shell treats
    // both as a change of the selection. The deleted task stands for daemon events that the shell
    // does not act on.
    const std::vector<Case> cases = {
        {"selection pending", AgentEvent::daemon(DaemonEvent{pending}), HubEventKind::selection_changed},
        {"selection resolved", AgentEvent::daemon(DaemonEvent{DaemonEvent::SelectionResolved{"r1"}}),
         HubEventKind::selection_changed},
        {"other daemon event", AgentEvent::daemon(DaemonEvent{DaemonEvent::TaskDeleted{"t1"}}), HubEventKind::other},
        {"captures", AgentEvent::pending_captures_changed({}), HubEventKind::pending_captures_changed},
        {"snapshot", AgentEvent::daemon_snapshot_replaced({}), HubEventKind::daemon_snapshot_replaced},
        {"connected", AgentEvent::daemon_connection_changed(true), HubEventKind::daemon_connected},
        {"disconnected", AgentEvent::daemon_connection_changed(false), HubEventKind::other},
        {"shell status", AgentEvent::shell_changed({}), HubEventKind::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The function takes a hub frame, so the event is first wrapped in one with sequence
        // number 1.
        EXPECT_EQ(shell_event_kind(*testing::frame(1, c.event)), c.kind);
    }
}

}  // namespace
}  // namespace quorvale::agent::runtime
