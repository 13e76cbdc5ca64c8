// pasteboard.hpp: the system clipboard as the watch sees it: a change count and the plain text.
// This build has no system pasteboard of its own: it reads through a clipboard tool found on the
// PATH (xclip or wl-paste), or reports the clipboard unavailable; tests feed a stand-in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.hpp"
#include "base/result.hpp"

namespace quorvale::agent::clipboard_watch {

// What an absent system pasteboard reports.
inline constexpr std::string_view kClipboardUnsupported =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr std::string_view kClipboardReadFailed = "Unknown error while interacting with the clipboard: ";

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // Moves whenever the content changes; negative when it cannot be told.
    virtual std::int64_t change_count() = 0;
    // The plain text on the clipboard; none when it holds no text; an error text when reading failed.
    virtual Result<std::optional<std::string>, std::string> read_text() = 0;
};

// StandInPasteboard: a clipboard that tests fill; safe to use from any thread.
class StandInPasteboard final : public Pasteboard {
public:
    // Puts text (or no text) on the clipboard and moves the change count on by one.
    void copy(std::optional<std::string> text);
    // Sets the count as a system pasteboard could report it, leaving the content.
    void set_change_count(std::int64_t count);
    // The next read fails with this text.
    void fail_next_read(std::string error);
    // How often the text was read.
    std::size_t reads() const;

    std::int64_t change_count() override;
    Result<std::optional<std::string>, std::string> read_text() override;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
    std::int64_t count_ = 0;
    std::optional<std::string> failure_;
    std::size_t reads_ = 0;
};

// The clipboard tool: program and arguments that print the clipboard's text.
struct ClipboardTool {
    std::filesystem::path program;
    std::vector<std::string> args;
};

// xclip, then wl-paste, as found through the PATH.
std::optional<ClipboardTool> find_clipboard_tool(const Environment& env);

// ToolPasteboard: reads the clipboard by running the tool; the change count is derived from the
// text, so copying the same text again is no change. Each change_count() runs the tool once and
// read_text() hands out what that run printed.
class ToolPasteboard final : public Pasteboard {
public:
    // A tool that prints more than this is cut off there; one that runs longer is killed.
    static constexpr std::size_t kMaxOutput = 4 * 1024 * 1024;
    static constexpr std::chrono::milliseconds kTimeout{2000};

    explicit ToolPasteboard(ClipboardTool tool) : tool_(std::move(tool)) {}

    std::int64_t change_count() override;
    Result<std::optional<std::string>, std::string> read_text() override;

private:
    ClipboardTool tool_;
    std::optional<Result<std::optional<std::string>, std::string>> last_;
};

// The general pasteboard of this system, or the error text of an unsupported clipboard.
Result<std::unique_ptr<Pasteboard>, std::string> open_general_pasteboard(const Environment& env);

// The output of `tool` (up to kMaxOutput bytes); none when it ends with a failure status (the
// clipboard holds no text); an error text when it cannot be started, hangs or is killed.
Result<std::optional<std::string>, std::string> run_clipboard_tool(const ClipboardTool& tool,
                                                                   std::chrono::milliseconds timeout,
                                                                   std::size_t max_output);

}  // namespace quorvale::agent::clipboard_watch
