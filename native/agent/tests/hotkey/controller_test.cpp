// The hotkey controller channel: what the reporter posts, in order, and what happens once the
// shell task has dropped its end.
#include "hotkey/controller.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"

namespace quorvale::agent::hotkey {
namespace {

using protocol::GlobalShortcutBackend;
using protocol::GlobalShortcutState;

TEST(HotkeyControllerChannel, ActivationsAndReportsArriveInPostingOrder) {
    auto channel = hotkey_channel();
    channel.reporter->activate(7);
    channel.reporter->report(GlobalShortcutBackend::mac_os, {{7, GlobalShortcutState::active, std::nullopt},
                                                            {8, GlobalShortcutState::in_use, "held elsewhere"}});
    channel.reporter->activate(8);

    auto first = channel.receiver.try_recv();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(std::get<HotkeyActivation>(*first).id, 7u);
    auto second = channel.receiver.try_recv();
    ASSERT_TRUE(second.ok());
    const auto& report = std::get<HotkeyReport>(*second);
    EXPECT_EQ(report.backend, GlobalShortcutBackend::mac_os);
    ASSERT_EQ(report.results.size(), 2u);
    EXPECT_EQ(report.results[1].detail, "held elsewhere");
    auto third = channel.receiver.try_recv();
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(std::get<HotkeyActivation>(*third).id, 8u);
}

TEST(HotkeyControllerChannel, AfterTheShellEndedPostsOnlyLog) {
    log::ScopedCapture capture;
    auto channel = hotkey_channel();
    auto reporter = channel.reporter;
    { auto gone = std::move(channel.receiver); }
    reporter->activate(42);
    reporter->report(GlobalShortcutBackend::mac_os, {{1, GlobalShortcutState::active, std::nullopt}});
    ASSERT_EQ(capture.count("hotkey controller closed before hotkey activation"), 1u);
    EXPECT_EQ(capture.count("hotkey controller closed before backend report"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message == "hotkey controller closed before hotkey activation") {
            EXPECT_EQ(record.level, log::Level::debug);
            EXPECT_EQ(record.field("id"), "42");
            EXPECT_EQ(record.target, "quorvale_agent::hotkey::controller");
        }
    }
}

TEST(HotkeyControllerChannel, DroppingTheLastReporterEndsTheChannel) {
    auto channel = hotkey_channel();
    channel.reporter->activate(1);
    channel.reporter.reset();
    ASSERT_TRUE(channel.receiver.try_recv().ok());  // what was posted is still delivered
    auto end = channel.receiver.try_recv();
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error(), async::ChannelErrc::closed);
}

TEST(HotkeyControllerChannel, BindingsKeepTheRegistrationIdsAndTriggers) {
    const std::vector<HotkeyRegistration> registrations = {
        {"Show Window", protocol::ShortcutTrigger::chord("k", true, false, true, false), 10},
        {"Pause All", protocol::ShortcutTrigger::double_tap(protocol::ShortcutModifier::alt), 11},
    };
    const auto bindings = bindings_of(registrations);
    ASSERT_EQ(bindings.size(), 2u);
    EXPECT_EQ(bindings[0], (HotkeyBinding{10, registrations[0].trigger}));
    EXPECT_EQ(bindings[1], (HotkeyBinding{11, registrations[1].trigger}));
}

}  // namespace
}  // namespace quorvale::agent::hotkey
