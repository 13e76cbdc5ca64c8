// projection.cpp: the daemon event projection loop and the two non-waiting intakes.
// Waits only for the next message or the root token; a stalled sound or cloud service never delays events.
#include "event_hub/projection.hpp"

#include <vector>

#include "async/wait_any.hpp"
#include "base/log.hpp"
#include "event_hub/log_target.hpp"

namespace quorvale::agent::event_hub {

namespace net = boost::asio;

namespace {

constexpr log::Logger kCloudNotifyLog("quorvale_agent::cloud_notify");

using daemon_client::DaemonLinkEvent;

// The message is ours alone, so its contents move on to the hub without a copy.
void on_snapshot(EventHub& hub, protocol::Snapshot& snapshot) {
    auto* daemon = std::get_if<protocol::Box<protocol::DaemonSnapshot>>(&snapshot.body.snapshot);
    if (daemon == nullptr) return;  // an agent's snapshot has no place here
    hub.publish(protocol::AgentEvent::daemon_snapshot_replaced(std::move(**daemon)));
    hub.publish(protocol::AgentEvent::daemon_connection_changed(true));
}

void on_notice(const protocol::TaskNoticeDto& notice, const std::optional<sound::SoundIntake>& sound,
               const CloudNotifyIntake& cloud_notify) {
    if (sound) {
        if (auto event = notice_sound_event(notice.event)) sound->send(*event);
    }
    cloud_notify.offer(notice);
}

// The engine's events of one wake, published together once the wake's messages are taken or a
// message of another kind comes: each subscriber is then woken once for all of them.
using PendingEvents = std::vector<protocol::AgentEvent>;

void publish_pending(EventHub& hub, PendingEvents& pending) {
    if (pending.empty()) return;
    hub.publish_all(std::move(pending));
    pending.clear();
}

void on_frame(PendingEvents& pending, protocol::EventFrame& frame, const std::optional<sound::SoundIntake>& sound,
              const CloudNotifyIntake& cloud_notify) {
    auto* event = std::get_if<protocol::DaemonEvent>(&frame.event.event);
    if (event == nullptr) return;  // frames of the agent side are not the daemon's to republish
    if (const auto* notice = std::get_if<protocol::TaskNoticeDto>(&event->payload)) {
        on_notice(*notice, sound, cloud_notify);
        return;
    }
    pending.push_back(protocol::AgentEvent::daemon(std::move(*event)));
}

// Messages the projection takes per wake at most, so a shutdown is seen between batches.
constexpr std::size_t kProjectionBatch = 1024;

// Applies one message of the link; false once a fatal end leaves nothing more to project. The
// engine's events wait in `pending`; anything else is published after them.
bool project(DaemonLinkEvent message, EventHub& hub, PendingEvents& pending,
             const std::optional<sound::SoundIntake>& sound, const CloudNotifyIntake& cloud_notify,
             const async::ShutdownToken& root, const LinkEndHooks& hooks) {
    if (auto* frame = std::get_if<DaemonLinkEvent::Frame>(&message.value)) {
        on_frame(pending, *frame->frame, sound, cloud_notify);
        return true;
    }
    publish_pending(hub, pending);
    if (auto* connected = std::get_if<DaemonLinkEvent::Connected>(&message.value)) {
        on_snapshot(hub, *connected->snapshot);
    } else if (auto* ended = std::get_if<DaemonLinkEvent::Disconnected>(&message.value)) {
        hub.publish(protocol::AgentEvent::daemon_connection_changed(false));
        if (ended->quitting) {
            kLog.info("daemon connection closed for the quit");
        } else {
            kLog.warn("daemon connection is stale; commands are read-only until snapshot replacement");
        }
        if (hooks.lost) hooks.lost();
    } else if (auto* fatal = std::get_if<DaemonLinkEvent::Fatal>(&message.value)) {
        kLog.error("fatal daemon connection error", {{"code", protocol::debug_name(fatal->error.code)}});
        root.cancel();
        hub.publish(protocol::AgentEvent::daemon_connection_changed(false));
        if (hooks.lost) hooks.lost();
        if (hooks.fatal) hooks.fatal(fatal->error);
        return false;
    }
    return true;
}

}  // namespace

std::optional<sound::SoundEvent> notice_sound_event(std::string_view notice_event) {
    const auto sound = protocol::notice_sound(notice_event);
    if (!sound) return std::nullopt;
    switch (*sound) {
        case protocol::NoticeSound::task_started: return sound::SoundEvent::TaskStarted;
        case protocol::NoticeSound::task_completed: return sound::SoundEvent::TaskCompleted;
        case protocol::NoticeSound::task_failed: return sound::SoundEvent::TaskFailed;
        case protocol::NoticeSound::queue_started: return sound::SoundEvent::QueueStarted;
        case protocol::NoticeSound::queue_finished: return sound::SoundEvent::QueueFinished;
    }
    return std::nullopt;
}

void CloudNotifyIntake::offer(protocol::TaskNoticeDto notice) const {
    auto sent = sender_.try_send(std::move(notice));
    if (!sent.ok()) {
        kCloudNotifyLog.warn("cloud notify intake unavailable; dropped a task notice",
                             {{"error", sent.error().display()}});
    }
}

net::awaitable<void> daemon_event_projection(async::Receiver<DaemonLinkEvent> events, EventHub hub,
                                             std::optional<sound::SoundIntake> sound, CloudNotifyIntake cloud_notify,
                                             async::ShutdownToken root, LinkEndHooks hooks) {
    PendingEvents pending;
    pending.reserve(kProjectionBatch);
    for (;;) {
        // The token comes first so that a cancelled token wins over messages already queued;
        // messages still queued at shutdown are discarded.
        const std::size_t woken = co_await async::wait_any(root.cancelled_source(), events.readable_source());
        if (woken == 0) co_return;
        // What is queued is taken in one go: a wake is a trip through the runtime's queue, which
        // many busy sessions can make long, and one message per trip would fall behind the engine.
        for (std::size_t taken = 0; taken < kProjectionBatch && !root.is_cancelled(); ++taken) {
            auto next = events.try_recv();
            if (!next.ok()) {
                if (next.error() == async::ChannelErrc::closed) {  // every sender is gone
                    publish_pending(hub, pending);
                    co_return;
                }
                break;
            }
            if (!project(std::move(next).value(), hub, pending, sound, cloud_notify, root, hooks)) co_return;
        }
        publish_pending(hub, pending);
    }
}

}  // namespace quorvale::agent::event_hub
