// actions.hpp: carries out one tray action (menu items, clicks, hotkeys, re-open, opened links,
// session end) on the runtime. Failures are only logged; nothing goes back to the tray.
// Opened links are submitted through the agent's own capture methods, in-process, one at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "shell/agent_port.hpp"
#include "shell/context.hpp"
#include "shell/tray_action.hpp"

namespace quorvale::agent::shell {

// ActionContext: what the action handler works with, handed over by the shell task.
struct ActionContext {
    std::shared_ptr<ShellContext> shell;
    Lifecycle& lifecycle;
    PowerState& power;
    LocalGateway& gateway;
    RelaunchPlanSlot& relaunch;
    // The agent's own program file (for Restart); null: read from the system.
    std::function<std::optional<std::filesystem::path>()> agent_executable;
    // The agent's own command-line arguments, without the program name.
    std::vector<std::string> agent_args;
};

// An opened text as a submission: a torrent file by path, or a link, or nothing.
struct OpenedSubmission {
    std::string method;         // "agent.capture.submitTorrentFile" or "agent.capture.submit"
    boost::json::object params;

    bool operator==(const OpenedSubmission&) const = default;
};

// What an opened text asks for. Only "file://" URLs and absolute paths can name a torrent file;
// an own-scheme link's "filename" is kept only when it is one safe name component.
std::optional<OpenedSubmission> opened_submission(std::string_view text);

// Whether a file name suggested from outside is a single plain name: not empty, no "/" or "\",
// not "." or "..", no control characters.
bool is_safe_file_name(std::string_view name);

boost::asio::awaitable<void> handle_action(ActionContext& context, TrayAction action);

// Calls a daemon method without params; a failure is logged with its code.
boost::asio::awaitable<void> tray_daemon_action(daemon_client::EngineClient& daemon, std::string method);

}  // namespace quorvale::agent::shell
