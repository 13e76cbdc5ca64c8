// The double-tap detector fed with timed tables of global events.
#include "hotkey/double_tap.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"

namespace quorvale::agent::hotkey {
namespace {

using namespace std::chrono_literals;
using protocol::ShortcutModifier;

constexpr std::uint64_t kCtrl = kFlagControl;
constexpr std::uint64_t kAlt = kFlagOption;
constexpr std::uint64_t kShift = kFlagShift;
constexpr std::uint64_t kCmd = kFlagCommand;

// One row of a table: at `ms`, either a flags-changed event with `flags` or a key-down.
struct Step {
    int ms;
    std::uint64_t flags;
    bool key_down = false;
};

struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::uint32_t> activations;
};

const std::vector<DoubleTapTarget> kTargets = {
    {1, ShortcutModifier::super}, {2, ShortcutModifier::shift}, {3, ShortcutModifier::ctrl},
    {4, ShortcutModifier::super},  // a second Command target fires too, in target order
};

std::vector<std::uint32_t> play(const std::vector<Step>& steps, const std::vector<DoubleTapTarget>& targets = kTargets) {
    std::vector<std::uint32_t> fired;
    DoubleTapDetector detector([&](std::uint32_t id) { fired.push_back(id); });
    detector.set_targets(targets);
    const Instant start{};
    for (const auto& step : steps) {
        const GlobalEvent event{step.key_down ? GlobalEvent::Type::key_down : GlobalEvent::Type::flags_changed, step.flags};
        detector.handle(event, start + std::chrono::milliseconds(step.ms));
    }
    return fired;
}

TEST(DoubleTap, TimedTables) {
    const Row rows[] = {
        {"command tapped twice: press, release after 100 ms, press, release 300 ms after the first release",
         {{0, kCmd}, {100, 0}, {250, kCmd}, {400, 0}},
         {1, 4}},
        {"a third quick tap starts a new pair and does not fire",
         {{0, kCmd}, {100, 0}, {250, kCmd}, {400, 0}, {500, kCmd}, {550, 0}},
         {1, 4}},
        {"the third and fourth taps fire again",
         {{0, kCmd}, {100, 0}, {250, kCmd}, {400, 0}, {500, kCmd}, {550, 0}, {600, kCmd}, {650, 0}},
         {1, 4, 1, 4}},
        {"second release exactly 400 ms after the first still counts", {{0, kShift}, {50, 0}, {300, kShift}, {450, 0}}, {2}},
        {"second release 401 ms after the first is only a new first tap", {{0, kShift}, {50, 0}, {300, kShift}, {451, 0}}, {}},
        {"shift held 500 ms is no tap; the next quick tap is only a first tap",
         {{0, kShift}, {500, 0}, {600, kShift}, {650, 0}},
         {}},
        {"a long hold between two taps spoils the pair", {{0, kShift}, {50, 0}, {100, kShift}, {600, 0}, {650, kShift}, {700, 0}}, {}},
        {"control pressed while shift is held is a chord", {{0, kShift}, {20, kShift | kCtrl}, {40, kShift}, {60, 0}, {100, kShift}, {140, 0}}, {}},
        {"a letter typed between two shift taps spoils the pair",
         {{0, kShift}, {50, 0}, {100, 0, true}, {150, kShift}, {200, 0}},
         {}},
        {"a letter typed while shift is down spoils that tap", {{0, kShift}, {20, 0, true}, {50, 0}, {100, kShift}, {150, 0}}, {}},
        {"a double tap of option with no option target activates nothing", {{0, kAlt}, {50, 0}, {100, kAlt}, {150, 0}}, {}},
        {"taps of two different modifiers do not pair", {{0, kShift}, {50, 0}, {100, kCtrl}, {150, 0}}, {}},
        {"a repeated flags event for a held key is ignored", {{0, kCtrl}, {30, kCtrl}, {50, 0}, {100, kCtrl}, {150, 0}}, {3}},
        {"a clock that went backwards counts as within the window", {{1000, kCtrl}, {900, 0}, {950, kCtrl}, {800, 0}}, {3}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(play(row.steps), row.activations);
    }
}

TEST(DoubleTap, ReleasesAreTakenBeforePressesControlFirst) {
    // Control and Option both released in one event: Control's release sees Option still down
    // and is ignored; Option's release then has no clean press of its own.
    EXPECT_EQ(play({{0, kCtrl}, {10, kCtrl | kAlt}, {50, 0}, {100, kCtrl}, {150, 0}}), std::vector<std::uint32_t>{});
    // A release and a press in one event: Shift up, then Control down, in that order.
    EXPECT_EQ(play({{0, kShift}, {40, 0}, {80, kShift}, {120, kCtrl}, {160, 0}, {200, kCtrl}, {240, 0}}),
              (std::vector<std::uint32_t>{2, 3}));
}

TEST(DoubleTap, ResetTakesTheHeldModifiersAndForgetsTaps) {
    std::vector<std::uint32_t> fired;
    DoubleTapDetector detector([&](std::uint32_t id) { fired.push_back(id); });
    detector.set_targets({{7, ShortcutModifier::ctrl}});
    const Instant t0{};
    detector.handle({GlobalEvent::Type::flags_changed, kCtrl}, t0);
    detector.handle({GlobalEvent::Type::flags_changed, 0}, t0 + 50ms);  // first tap
    ASSERT_TRUE(detector.reset(modifiers_of_flags(kShift)));           // shift is held now
    detector.handle({GlobalEvent::Type::flags_changed, kShift | kCtrl}, t0 + 100ms);
    detector.handle({GlobalEvent::Type::flags_changed, kShift}, t0 + 150ms);
    EXPECT_TRUE(fired.empty());  // the tap before the reset is forgotten
    detector.handle({GlobalEvent::Type::flags_changed, 0}, t0 + 200ms);
    detector.handle({GlobalEvent::Type::flags_changed, kCtrl}, t0 + 250ms);
    detector.handle({GlobalEvent::Type::flags_changed, 0}, t0 + 300ms);
    detector.handle({GlobalEvent::Type::flags_changed, kCtrl}, t0 + 350ms);
    detector.handle({GlobalEvent::Type::flags_changed, 0}, t0 + 400ms);
    EXPECT_EQ(fired, std::vector<std::uint32_t>{7});
}

TEST(DoubleTap, ReentrantUseIsDroppedWithAWarning) {
    log::ScopedCapture capture;
    DoubleTapDetector* self = nullptr;
    std::vector<std::uint32_t> fired;
    DoubleTapDetector detector([&](std::uint32_t id) {
        fired.push_back(id);
        // An activation that comes back into the detector while it is busy.
        EXPECT_FALSE(self->set_targets({}));
        EXPECT_FALSE(self->reset({}));
        self->handle({GlobalEvent::Type::key_down, 0}, Instant{});
    });
    self = &detector;
    detector.set_targets({{9, ShortcutModifier::alt}});
    const Instant t0{};
    for (auto [ms, flags] : std::vector<std::pair<int, std::uint64_t>>{{0, kAlt}, {50, 0}, {100, kAlt}, {150, 0}}) {
        detector.handle({GlobalEvent::Type::flags_changed, flags}, t0 + std::chrono::milliseconds(ms));
    }
    EXPECT_EQ(fired, std::vector<std::uint32_t>{9});
    EXPECT_EQ(detector.targets().size(), 1u);  // the nested update was dropped
    EXPECT_EQ(capture.count("double-tap state busy; target update dropped"), 1u);
    EXPECT_EQ(capture.count("double-tap monitor re-entered; event dropped"), 1u);
    EXPECT_FALSE(detector.busy());
}

}  // namespace
}  // namespace quorvale::agent::hotkey
