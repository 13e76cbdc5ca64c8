// double_tap.cpp: the double-tap state machine of the global event monitor.
// A flags-changed event may change several modifiers at once: releases are taken before presses,
// each in the order Control, Option, Shift, Command.
#include "hotkey/double_tap.hpp"

#include <utility>

#include "base/log.hpp"

namespace quorvale::agent::hotkey {

namespace {

constexpr log::Logger kDoubleTapLog("quorvale_agent::hotkey::double_tap");

using protocol::ShortcutModifier;

constexpr std::array<ShortcutModifier, 4> kOrder = {ShortcutModifier::ctrl, ShortcutModifier::alt,
                                                    ShortcutModifier::shift, ShortcutModifier::super};

std::size_t slot(ShortcutModifier m) { return static_cast<std::size_t>(m); }

// Whether `later` is at most 400 ms after `earlier`; a clock that went backwards counts as within.
bool within_window(Instant earlier, Instant later) {
    if (later < earlier) return true;
    return later - earlier <= kTapWindow;
}

// Raises the flag for the duration of one operation, so a nested use is noticed.
class BusyScope {
public:
    explicit BusyScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~BusyScope() { flag_ = false; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    bool& flag_;
};

}  // namespace

ModifierSet modifiers_of_flags(std::uint64_t flags) {
    return {(flags & kFlagControl) != 0, (flags & kFlagOption) != 0, (flags & kFlagShift) != 0,
            (flags & kFlagCommand) != 0};
}

bool DoubleTapDetector::set_targets(std::vector<DoubleTapTarget> targets) {
    if (busy_) {
        kDoubleTapLog.warn("double-tap state busy; target update dropped");
        return false;
    }
    targets_ = std::move(targets);
    return true;
}

bool DoubleTapDetector::reset(ModifierSet held) {
    if (busy_) return false;
    pending_press_.reset();
    clean_ = false;
    previous_tap_.reset();
    down_ = {};
    held_ = held;
    return true;
}

void DoubleTapDetector::handle(const GlobalEvent& event, Instant t) {
    if (busy_) {
        kDoubleTapLog.warn("double-tap monitor re-entered; event dropped");
        return;
    }
    BusyScope scope(busy_);
    if (event.type == GlobalEvent::Type::key_down) {
        clean_ = false;
        previous_tap_.reset();
        return;
    }
    if (event.type != GlobalEvent::Type::flags_changed) return;
    const ModifierSet now_held = modifiers_of_flags(event.modifier_flags);
    for (ShortcutModifier m : kOrder) {
        if (held_[slot(m)] && !now_held[slot(m)]) release(m, t);
    }
    for (ShortcutModifier m : kOrder) {
        if (!held_[slot(m)] && now_held[slot(m)]) press(m, t);
    }
    held_ = now_held;
}

bool DoubleTapDetector::any_other_down(ShortcutModifier m) const {
    for (ShortcutModifier other : kOrder) {
        if (other != m && down_[slot(other)]) return true;
    }
    return false;
}

void DoubleTapDetector::press(ShortcutModifier m, Instant t) {
    if (down_[slot(m)]) return;
    if (any_other_down(m)) {
        // A chord: neither key counts as a tap.
        previous_tap_.reset();
        clean_ = false;
    } else {
        pending_press_ = Mark{m, t};
        clean_ = true;
    }
    down_[slot(m)] = true;
}

void DoubleTapDetector::release(ShortcutModifier m, Instant t) {
    down_[slot(m)] = false;
    if (any_other_down(m)) return;
    const std::optional<Mark> press = std::exchange(pending_press_, std::nullopt);
    const bool was_clean = std::exchange(clean_, false);
    if (!press || !was_clean || press->modifier != m || !within_window(press->at, t)) {
        previous_tap_.reset();
        return;
    }
    const std::optional<Mark> previous = std::exchange(previous_tap_, std::nullopt);
    if (previous && previous->modifier == m && within_window(previous->at, t)) {
        for (const auto& target : targets_) {
            if (target.modifier == m && activate_) activate_(target.id);
        }
        return;
    }
    previous_tap_ = Mark{m, t};
}

}  // namespace quorvale::agent::hotkey
