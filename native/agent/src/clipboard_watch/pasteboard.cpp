// pasteboard.cpp: the clipboard through a clipboard tool, and the stand-in that tests fill.
// The tool is started without a shell through the process runner, with its output kept up to a
// limit and a deadline: a tool that hangs or floods is killed, so a poll never blocks for long.
#include "clipboard_watch/pasteboard.hpp"

#include <functional>

#include "base/error.hpp"
#include "platform/path_search.hpp"
#include "platform/process.hpp"

namespace quorvale::agent::clipboard_watch {

// ---- StandInPasteboard ----

void StandInPasteboard::copy(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    ++count_;
}

void StandInPasteboard::set_change_count(std::int64_t count) {
    std::lock_guard lock(mutex_);
    count_ = count;
}

void StandInPasteboard::fail_next_read(std::string error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

std::size_t StandInPasteboard::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

std::int64_t StandInPasteboard::change_count() {
    std::lock_guard lock(mutex_);
    return count_;
}

Result<std::optional<std::string>, std::string> StandInPasteboard::read_text() {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (failure_) {
        std::string error = std::move(*failure_);
        failure_.reset();
        return Err(std::move(error));
    }
    return text_;
}

// ---- The clipboard tool ----

std::optional<ClipboardTool> find_clipboard_tool(const Environment& env) {
    if (auto xclip = platform::find_on_path(env, "xclip")) {
        return ClipboardTool{*xclip, {"-selection", "clipboard", "-out"}};
    }
    if (auto wl_paste = platform::find_on_path(env, "wl-paste")) {
        return ClipboardTool{*wl_paste, {"--no-newline"}};
    }
    return std::nullopt;
}

Result<std::optional<std::string>, std::string> run_clipboard_tool(const ClipboardTool& tool,
                                                                   std::chrono::milliseconds timeout,
                                                                   std::size_t max_output) {
    auto output = platform::system_process_runner().run(
        platform::ProcessCommand{.program = tool.program,
                                 .args = tool.args,
                                 .standard_input = platform::Stdio::null(),
                                 .standard_output = platform::Stdio::capture(),
                                 .standard_error = platform::Stdio::null()},
        platform::RunLimits{.timeout = timeout, .kill_at_deadline = true, .max_output = max_output});
    if (!output.ok()) return Err(std::string(kClipboardReadFailed) + format_error_chain(output.error()));
    // A tool cut off at the limit has said enough. Otherwise the tools end with a failure status
    // when the clipboard holds no text.
    if (!output->truncated && !output->status.success()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(output->standard_output));
}

// ---- ToolPasteboard ----

std::int64_t ToolPasteboard::change_count() {
    last_ = run_clipboard_tool(tool_, kTimeout, kMaxOutput);
    if (!last_->ok()) return -1;
    const auto& text = last_->value();
    if (!text) return 0;
    // Non-negative and different from the "no text" count of 0.
    const std::size_t hash = std::hash<std::string>{}(*text);
    return static_cast<std::int64_t>(hash & 0x3FFF'FFFF'FFFF'FFFFull) + 1;
}

Result<std::optional<std::string>, std::string> ToolPasteboard::read_text() {
    if (!last_) last_ = run_clipboard_tool(tool_, kTimeout, kMaxOutput);
    auto result = std::move(*last_);
    last_.reset();
    return result;
}

Result<std::unique_ptr<Pasteboard>, std::string> open_general_pasteboard(const Environment& env) {
    auto tool = find_clipboard_tool(env);
    if (!tool) return Err(std::string(kClipboardUnsupported));
    return std::unique_ptr<Pasteboard>(std::make_unique<ToolPasteboard>(std::move(*tool)));
}

}  // namespace quorvale::agent::clipboard_watch
