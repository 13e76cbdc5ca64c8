// double_tap.hpp: recognises a modifier key (Control, Option, Shift, Command) pressed and released
// twice within 400 ms each, from the global stream of key-down and modifier-change events.
// Not re-entrant: a use while another is under way is logged and skipped, never blocked.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "protocol/shortcuts.hpp"

namespace quorvale::agent::hotkey {

using Instant = std::chrono::steady_clock::time_point;

// The modifier flag bits of a global event (AppKit's NSEventModifierFlag values).
inline constexpr std::uint64_t kFlagShift = 1u << 17;
inline constexpr std::uint64_t kFlagControl = 1u << 18;
inline constexpr std::uint64_t kFlagOption = 1u << 19;
inline constexpr std::uint64_t kFlagCommand = 1u << 20;

// The modifier set as four booleans: Control, Option, Shift, Command (the order of
// protocol::ShortcutModifier: ctrl, alt, shift, super).
using ModifierSet = std::array<bool, 4>;

ModifierSet modifiers_of_flags(std::uint64_t flags);

// GlobalEvent: one event of the global monitor.
struct GlobalEvent {
    enum class Type { key_down, flags_changed, other };
    Type type = Type::other;
    std::uint64_t modifier_flags = 0;
};

struct DoubleTapTarget {
    std::uint32_t id = 0;
    protocol::ShortcutModifier modifier = protocol::ShortcutModifier::ctrl;

    bool operator==(const DoubleTapTarget&) const = default;
};

// The longest a tap may be held, and the longest gap between the two taps of a double tap.
inline constexpr std::chrono::milliseconds kTapWindow{400};

class DoubleTapDetector {
public:
    // Where activations of target ids go (the backend's reporter).
    using ActivationSink = std::function<void(std::uint32_t id)>;

    explicit DoubleTapDetector(ActivationSink activate) : activate_(std::move(activate)) {}

    // Replaces the targets; false (and a WARN) when the detector is busy.
    bool set_targets(std::vector<DoubleTapTarget> targets);
    // Forgets every press and tap and takes `held` as the current modifier state; false when busy
    // (the caller logs).
    bool reset(ModifierSet held);
    // Feeds one global event seen at monotonic time `t`.
    void handle(const GlobalEvent& event, Instant t);

    const std::vector<DoubleTapTarget>& targets() const noexcept { return targets_; }
    bool busy() const noexcept { return busy_; }

private:
    struct Mark {
        protocol::ShortcutModifier modifier;
        Instant at;
    };

    void press(protocol::ShortcutModifier m, Instant t);
    void release(protocol::ShortcutModifier m, Instant t);
    bool any_other_down(protocol::ShortcutModifier m) const;

    ActivationSink activate_;
    std::vector<DoubleTapTarget> targets_;
    ModifierSet held_{};
    ModifierSet down_{};
    std::optional<Mark> pending_press_;
    bool clean_ = false;
    std::optional<Mark> previous_tap_;
    bool busy_ = false;
};

}  // namespace quorvale::agent::hotkey
