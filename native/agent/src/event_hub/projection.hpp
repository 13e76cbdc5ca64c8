// projection.hpp: the task carrying the daemon's snapshots, events and link state onto the hub, notices to intakes.
// The only reader of the daemon event queue; a fatal link error cancels the root token.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "async/shutdown_token.hpp"
#include "daemon_client/link_event.hpp"
#include "protocol/rpc_error.hpp"
#include "protocol/task_notice.hpp"
#include "event_hub/event_hub.hpp"
#include "sound/service.hpp"

namespace quorvale::agent::event_hub {

// Cloud-notification queue size.
inline constexpr std::size_t kCloudNotifyIntakeCapacity = 1024;

// The cloud-notification service's input. Offers never wait: a full or closed queue drops the
// notice (WARN log).
class CloudNotifyIntake {
public:
    explicit CloudNotifyIntake(async::Sender<protocol::TaskNoticeDto> sender) : sender_(std::move(sender)) {}
    void offer(protocol::TaskNoticeDto notice) const;

private:
    mutable async::Sender<protocol::TaskNoticeDto> sender_;
};

// The sound a task notice raises: the five notice events that have one, compared exactly.
std::optional<sound::SoundEvent> notice_sound_event(std::string_view notice_event);

// What the rest of the agent learns of the link's ends, each after the hub has been told.
struct LinkEndHooks {
    // Each time the link ends, dropped or given up.
    std::function<void()> lost;
    // Once, when the connection task has given up on the daemon for good.
    std::function<void(const protocol::RpcErrorData&)> fatal;
};

// Runs until the root token is cancelled, the queue's senders are all gone, or a Fatal message
// arrives. `sound` is absent in server mode. Holds no state of its own.
boost::asio::awaitable<void> daemon_event_projection(async::Receiver<daemon_client::DaemonLinkEvent> events,
                                                     EventHub hub, std::optional<sound::SoundIntake> sound,
                                                     CloudNotifyIntake cloud_notify, async::ShutdownToken root,
                                                     LinkEndHooks hooks = {});

}  // namespace quorvale::agent::event_hub
