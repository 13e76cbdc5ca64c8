// watcher.cpp: one poll of the clipboard watch and the loop around it.
// The hub's lock is held only to copy the settings or the task addresses; normalising and
// matching happen after it is let go.
#include "clipboard_watch/watcher.hpp"

#include <unordered_set>

#include "async/wait_any.hpp"
#include "clipboard_watch/extract.hpp"
#include "clipboard_watch/log_target.hpp"

namespace quorvale::agent::clipboard_watch {

namespace {

// Turns clipboard changes into download links for capture, one poll at a time. watch_loop waits
// and calls poll, which reads the settings afresh, then the pasteboard's change count, then its
// text, and stops at the first sign that nothing new was copied. Text that passes goes to
// process_text, which drops links that are ignored, already tasks or already claimed, and gives
// the rest to WatchTasks. The count, text and on/off state kept from the previous poll decide what
// is new.
const boost::json::value* preference(const event_hub::AgentStateTables& tables, std::string_view key) {
    const auto& values = tables.view().preferences.values;
    const auto found = values.find(std::string(key));
    return found == values.end() ? nullptr : &found->second;
}

}  // namespace

WatchSettings read_settings(const event_hub::AgentStateTables& tables) {
    WatchSettings settings;
    if (const auto* on = preference(tables, kWatchKey); on && on->is_bool()) settings.enabled = on->as_bool();
    if (const auto* text = preference(tables, kExtensionsKey); text && text->is_string()) {
        settings.extensions = std::string(text->as_string());
    }
    if (const auto* probe = preference(tables, kProbeKey); probe && probe->is_bool()) settings.probe = probe->as_bool();
    return settings;
}

Watcher::Watcher(event_hub::EventHub hub, Pasteboard& pasteboard, WatchTasks& tasks, std::shared_ptr<RecentLinks> recent)
    : hub_(std::move(hub)),
      pasteboard_(pasteboard),
      tasks_(tasks),
      recent_(std::move(recent)),
      extensions_(std::make_shared<const classify::ExtensionSet>()) {}

void Watcher::poll() {
    WatchSettings settings;
    {
        auto guard = hub_.lock();
        settings = read_settings(guard.tables());
    }
    // The extension text is parsed only when it differs from the text parsed last. A change builds
    // a new set instead of altering the old one, so a probe still holding the old pointer keeps a
    // steady set.
    if (settings.extensions != extensions_source_) {
        extensions_ = std::make_shared<const classify::ExtensionSet>(classify::parse_extension_set(settings.extensions));
        extensions_source_ = settings.extensions;
    }
    if (!settings.enabled) {
        // Makes the next enabled poll a first poll again: it reads the text even if the count
        // stood still, and takes it as the baseline.
        previous_poll_on_ = false;
        return;
    }

    const std::int64_t count = pasteboard_.change_count();
    // A negative count is never recorded as valid, so it cannot skip the read; the text comparison
    // below then decides. With 7 recorded and 7 read again, the poll ends here.
    if (count >= 0 && recorded_count_valid_ && count == recorded_count_ && previous_poll_on_) return;

    auto text = pasteboard_.read_text();
    // The count was taken before the text. A copy made between the two leaves an older count on
    // record, so the next poll sees a difference and reads again.
    recorded_count_ = count;
    recorded_count_valid_ = count >= 0;
    const bool was_on = previous_poll_on_;
    previous_poll_on_ = true;

    if (!text.ok()) {
        kLog.debug("clipboard text unavailable", {{"error", text.error()}});
        last_text_.reset();
        return;
    }
    if (!text.value()) {
        // Forgetting the text lets the same text count as new after something else: A, no text, A
        // reaches process_text twice.
        last_text_.reset();
        return;
    }
    std::string current = std::move(*text.value());
    // Whatever was on the clipboard when the watch began is the baseline, never captured.
    if (!was_on) {
        last_text_ = std::move(current);
        return;
    }
    if (last_text_ && *last_text_ == current) return;
    // Must come before the move below, because process_text works on a view of `current`.
    process_text(current, settings);
    last_text_ = std::move(current);
}

void Watcher::process_text(std::string_view text, const WatchSettings& settings) {
    const auto links = extract::extract_links(text);
    if (links.empty()) return;

    std::vector<std::string> task_addresses;
    {
        auto guard = hub_.lock();
        for (const auto& task : guard.tables().daemon().tasks) {
            if (!task.url.empty()) task_addresses.push_back(task.url);
            if (!task.origin_url.empty()) task_addresses.push_back(task.origin_url);
        }
    }
    std::unordered_set<std::string> known;
    for (const auto& address : task_addresses) known.insert(classify::normalize_link(address));

    std::vector<std::string> direct;
    std::vector<std::string> probes;
    for (const auto& link : links) {
        const auto kind = classify::classify_link(link, *extensions_);
        if (kind == classify::LinkClass::ignore) continue;
        if (kind == classify::LinkClass::probe && !settings.probe) continue;
        std::string resolved = classify::unwrap_link(link);
        if (known.contains(classify::normalize_link(resolved))) continue;
        // Claimed last, so a link dropped by the checks above does not use up a claim.
        if (!recent_->claim(resolved)) continue;
        (kind == classify::LinkClass::download ? direct : probes).push_back(std::move(resolved));
    }
    if (!direct.empty()) tasks_.submit_direct(std::move(direct));
    for (auto& link : probes) tasks_.probe(std::move(link), extensions_);
}

boost::asio::awaitable<void> watch_loop(Watcher& watcher, async::Clock& clock, async::ShutdownToken shutdown) {
    for (;;) {
        if (shutdown.is_cancelled()) co_return;
        // One wait on both: in a race, every poll would end the shutdown's side by cancelling it,
        // which unwinds an exception.
        const auto deadline = clock.now() + kPollInterval;
        // Index 0 is the shutdown source; any other result is the deadline, which leads to a poll.
        const auto first = co_await async::wait_any_until(clock, deadline, shutdown.cancelled_source());
        if (first == 0) co_return;
        watcher.poll();
    }
}

}  // namespace quorvale::agent::clipboard_watch
