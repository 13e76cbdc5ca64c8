// tray_action.hpp: what the main thread asks of the agent runtime: the tray's menu items and
// clicks, re-opening the application, opened links, and the end of the user's session.
// Sent over one unbounded channel: a send never waits and fails only when the runtime's end is gone.
#pragma once

#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/channel.hpp"

namespace quorvale::agent::shell {

struct TrayAction {
    enum class Kind { ShowWindow, OpenSettings, NewDownload, PauseAll, ResumeAll, CancelShutdown, Exit, Restart, OpenUrls, SessionEnd };

    Kind kind = Kind::ShowWindow;
    std::vector<std::string> urls;  // OpenUrls only

    static TrayAction of(Kind kind) { return {kind, {}}; }
    static TrayAction open_urls(std::vector<std::string> urls) { return {Kind::OpenUrls, std::move(urls)}; }

    bool operator==(const TrayAction&) const = default;
};

std::string_view action_name(TrayAction::Kind kind);

using TrayActionSender = async::Sender<TrayAction>;
using TrayActionReceiver = async::Receiver<TrayAction>;

inline std::pair<TrayActionSender, TrayActionReceiver> tray_action_channel() {
    return async::channel<TrayAction>(std::numeric_limits<std::size_t>::max());
}

}  // namespace quorvale::agent::shell
