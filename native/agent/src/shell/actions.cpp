// actions.cpp: the tray actions, opened links and the restart plan.
// An opened text never reaches the file system unless it is a local path: links that merely end
// in ".torrent" are downloads like any other link.
#include "shell/actions.hpp"

#include <algorithm>
#include <iterator>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/deep_link.hpp"
#include "platform/desktop.hpp"
#include "platform/executable.hpp"
#include "shell/launcher.hpp"
#include "shell/log_target.hpp"

namespace quorvale::agent::shell {

namespace {

constexpr log::Logger kRestartLog("quorvale_agent::update::restart");

namespace json = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kTorrentSuffix = ".torrent";
// Compared with lower-cased text, so entries must be lower case. Text that is neither a local
// torrent path nor starts with one of these is not submitted at all.
constexpr std::string_view kLinkPrefixes[] = {"magnet:", "ed2k://", "thunder://", "quorvale:",
                                              "http://", "https://", "ftp://",  "ftps://"};

// The local path an opened text names: the rest of a "file://" URL, or an absolute path; both decoded.
std::optional<std::string> local_path_of(std::string_view text) {
    constexpr std::string_view kFileScheme = "file://";
    std::string decoded;
    if (text.starts_with(kFileScheme)) {
        decoded = platform::deep_link::percent_decode(text.substr(kFileScheme.size()));
    } else if (text.starts_with('/')) {
        decoded = platform::deep_link::percent_decode(text);
    } else {
        return std::nullopt;
    }
    // "file://host/x" names a file on another machine; it is not a local path.
    if (!decoded.starts_with('/')) return std::nullopt;
    return decoded;
}

// Takes the name from the link's "filename" parameter. Every reason to refuse it gives an empty
// string, so a bad name never stops the link itself from being submitted.
std::string suggested_file_name(std::string_view text) {
    const auto rest = platform::deep_link::strip_scheme(text);
    if (!rest) return {};
    auto value = platform::deep_link::query_param(*rest, "filename");
    // Checked before the text is trimmed and put into JSON, since a decoded parameter can hold
    // arbitrary bytes.
    if (!value || !text::is_valid_utf8(*value)) return {};
    std::string name(text::trim_white_space(*value));
    if (name.empty()) return {};
    if (!is_safe_file_name(name)) {
        // The name comes from a web page: a path in it could place the download anywhere.
        kLog.debug("ignored unsafe file name from opened link");
        return {};
    }
    return name;
}

std::string error_code_name(const protocol::RpcErrorObject& error) {
    // An error without data has no code of its own and is logged as internal.
    return std::string(protocol::wire_name(error.data ? error.data->code : protocol::RpcErrorCode::internal));
}

// Submits the texts one after another, in order. A text that is no submission is skipped and a
// refused one is only logged, so neither holds up the rest. Both references must stay valid across
// the awaits; handle_action keeps the action in its own frame for that.
boost::asio::awaitable<void> submit_opened(ActionContext& context, const std::vector<std::string>& urls) {
    for (const auto& text : urls) {
        auto submission = opened_submission(text);
        if (!submission) continue;
        std::string method = submission->method;
        auto result = co_await context.gateway.dispatch_local(std::move(method), std::move(submission->params));
        if (!result) kLog.warn("could not submit opened link", {{"code", error_code_name(result.error())}});
    }
    // Reached after the loop whatever became of the texts. The window opens only if the shell is
    // not resident and no desktop client is connected.
    if (!context.shell->resident.load() && context.shell->desktop_clients.load() == 0) show_window(context.shell);
}

// Chooses what to start again, stores it as the relaunch plan and then asks for a full quit;
// nothing is started here. The choices, in order: the app bundle around the agent, the desktop
// program, the agent alone.
void restart(ActionContext& context) {
    // A quit already under way wins, so that a late restart cannot bring back an agent the user is
    // closing.
    if (context.lifecycle.quit_requested()) {
        kLog.debug("restart ignored: a full quit is already in progress");
        return;
    }
    const std::optional<fs::path> own = context.agent_executable ? context.agent_executable() : [] {
        auto exe = platform::current_executable();
        return exe ? std::optional<fs::path>(*exe) : std::nullopt;
    }();
    std::optional<fs::path> outer_bundle;
    if (own) {
        // Two levels up from the MacOS directory is the bundle:
        // "/Applications/A.app/Contents/MacOS" leads to "/Applications/A.app".
        if (auto macos = platform::outer_bundle_macos_dir(*own)) outer_bundle = macos->parent_path().parent_path();
    }
    const auto& locate = context.shell->launcher.locate;
    // A locator that is set has the last word: when it finds nothing, the platform lookup is not
    // tried.
    const std::optional<fs::path> desktop = locate ? locate() : platform::desktop_executable();

    RelaunchPlan plan;
    if (desktop && outer_bundle) {
        // On macOS `open -n` starts a new instance even while one is running, and what follows
        // --args goes to the application, not to `open`.
        plan = {"/usr/bin/open", {"-n", outer_bundle->string(), "--args", "--relaunch"}, false};
    } else if (desktop) {
        plan = {*desktop, {"--relaunch"}, false};
    } else {
        kRestartLog.warn("quorvale-desktop not found; restarting the agent on its own");
        // Returning before the quit is requested keeps the agent running; quitting with no plan
        // would leave nothing to come back.
        if (!own) {
            kLog.error("restart unavailable: cannot locate a program to start; keeping running");
            return;
        }
        plan = {*own, context.agent_args, false};
    }
    // The plan and the restart mark are set before the quit is requested, so the shutdown cannot
    // begin without them.
    context.relaunch.store(std::move(plan));
    context.lifecycle.set_restart_requested();
    context.lifecycle.request_full_quit();
}

}  // namespace

// Accepts only a single path component. Both slashes are refused on every platform; dots inside a
// longer name, as in "a..b.zip", pass because they cannot climb without a separator.
bool is_safe_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find_first_of("/\\") != std::string_view::npos) return false;
    return !text::contains_control(name);
}

// Tries the local torrent file first, then the link prefixes; nullopt means there is nothing to
// submit. A local path with another ending falls through and matches no prefix, so it is dropped.
std::optional<OpenedSubmission> opened_submission(std::string_view text) {
    if (auto path = local_path_of(text)) {
        const std::string lower = text::to_ascii_lower(*path);
        if (lower.size() >= 8 && lower.ends_with(kTorrentSuffix)) {
            json::object params;
            // The lower-cased copy serves only the comparison: "/tmp/A.TORRENT" matches, yet is
            // sent with its own spelling.
            params["path"] = *path;
            params["silent"] = true;
            params["association"] = "torrent";
            return OpenedSubmission{"agent.capture.submitTorrentFile", std::move(params)};
        }
    }
    const std::string lower = text::to_ascii_lower(text);
    const bool is_link = std::any_of(std::begin(kLinkPrefixes), std::end(kLinkPrefixes),
                                     [&](std::string_view prefix) { return lower.starts_with(prefix); });
    if (!is_link) return std::nullopt;

    json::object request;
    // Resolved from the original text, not from `lower`, because paths and queries can depend on
    // case.
    request["url"] = platform::deep_link::resolve(text);
    request["filename"] = suggested_file_name(text);
    json::object params;
    params["request"] = std::move(request);
    params["silent"] = true;
    if (lower.starts_with("magnet:")) {
        params["association"] = "magnet";
    } else if (lower.starts_with("ed2k://")) {
        params["association"] = "ed2k";
    } else {
        params["association"] = nullptr;
    }
    return OpenedSubmission{"agent.capture.submit", std::move(params)};
}

// A failure is logged and not passed on. `daemon` is a reference and has to outlive the await;
// `method` is not moved into the call because the log line still needs it.
boost::asio::awaitable<void> tray_daemon_action(daemon_client::EngineClient& daemon, std::string method) {
    std::optional<boost::json::value> no_params;
    auto reply = co_await daemon.call(method, std::move(no_params));
    if (!reply) {
        kLog.warn("tray daemon action failed", {{"code", protocol::wire_name(reply.error().code)}, {"method_name", method}});
    }
}

// `action` is taken by value so that its urls live in this frame while submit_opened is suspended.
// Failures of launches and daemon calls end in the log; the caller gets no result.
boost::asio::awaitable<void> handle_action(ActionContext& context, TrayAction action) {
    using Kind = TrayAction::Kind;
    switch (action.kind) {
        case Kind::ShowWindow: show_window(context.shell); break;
        case Kind::OpenSettings:
            if (auto launched = launch_desktop(*context.shell, {"--settings"}); !launched) {
                kLog.warn("could not launch desktop settings", {{"error", launched.error()}});
            }
            break;
        case Kind::NewDownload:
            if (auto launched = launch_desktop(*context.shell, {"--new-download"}); !launched) {
                kLog.warn("could not launch desktop new-download window", {{"error", launched.error()}});
            }
            break;
        case Kind::PauseAll:
        case Kind::ResumeAll: {
            // The two kinds differ only in the method name and share the rest of the path.
            std::string method = action.kind == Kind::PauseAll ? "daemon.task.pauseAll" : "daemon.task.resumeAll";
            co_await tray_daemon_action(context.shell->daemon, std::move(method));
            break;
        }
        case Kind::CancelShutdown: context.power.disarm(); break;
        case Kind::Exit:
        // The end of the session takes the same full quit as Exit and, unlike Restart, stores no
        // relaunch plan.
        case Kind::SessionEnd: context.lifecycle.request_full_quit(); break;
        case Kind::Restart: restart(context); break;
        case Kind::OpenUrls: co_await submit_opened(context, action.urls); break;
    }
}

std::string_view action_name(TrayAction::Kind kind) {
    // Without a default label, compilers that check enum switches can point out a newly added
    // kind.
    switch (kind) {
        case TrayAction::Kind::ShowWindow: return "ShowWindow";
        case TrayAction::Kind::OpenSettings: return "OpenSettings";
        case TrayAction::Kind::NewDownload: return "NewDownload";
        case TrayAction::Kind::PauseAll: return "PauseAll";
        case TrayAction::Kind::ResumeAll: return "ResumeAll";
        case TrayAction::Kind::CancelShutdown: return "CancelShutdown";
        case TrayAction::Kind::Exit: return "Exit";
        case TrayAction::Kind::Restart: return "Restart";
        case TrayAction::Kind::OpenUrls: return "OpenUrls";
        case TrayAction::Kind::SessionEnd: return "SessionEnd";
    }
    // Reached only by a value outside the kinds listed above.
    return "unknown";
}

}  // namespace quorvale::agent::shell
