// The whole desktop shell on its threads: the tray host on the event loop (this thread), the
// runtime thread with the shell task, the recording tray toolkit and hotkey services. A global
// hotkey is registered from the setting, its press pauses all tasks, and Exit in the menu ends
// the agent and the loop.
#include <gtest/gtest.h>

#include "hotkey/macos/carbon.hpp"
#include "shell/host/host.hpp"
#include "shell/shell_task.hpp"
#include "shell_fakes.hpp"

namespace quorvale::agent::shell {
namespace {

using namespace std::chrono_literals;
namespace macos = hotkey::macos;

TEST(DesktopShell, HotkeyPressAndMenuExitEndToEnd) {
    testing::FakeEventHub hub;
    hub.set_preference("desktop.shortcuts.global", R"({"pause_all":["ctrl-alt-p"]})");
    testing::FakeEngine daemon{testing::empty_reply()};
    testing::FakeGateway gateway;
    testing::FakePower power;
    testing::FakeRelaunch relaunch;
    async::ShutdownToken root;
    testing::FakeLifecycle lifecycle(root);
    testing::ReapedRunner runner;
    MapEnvironment environment{{"LANG", "en_US.UTF-8"}};

    // Runs the agent from the handles the tray host gives it and returns when the shell task has
    // ended. A failed join becomes an error result instead of being lost.
    host::RuntimeEntry runtime_entry = [&](host::ShellHostHandles handles) -> Result<void, Error> {
        // The tray reason is known only once the host has tried to set up the tray, so the context
        // is built here. It must be read before the handles are moved into the inputs below.
        auto context = std::make_shared<ShellContext>(hub, daemon, async::system_clock(), handles.tray_unavailable_reason,
                                                      DesktopLauncherConfig{&runner, [] { return std::nullopt; }});
        auto runtime = testing::make_runtime(2);
        ShellTaskInputs inputs{std::move(handles), context, lifecycle, power, gateway, relaunch, root.child()};
        inputs.environment = &environment;
        auto joined = runtime->block_on(run(std::move(inputs)));
        runtime->shutdown();
        if (!joined.ok()) return Err(Error::message(joined.error().display()));
        return {};
    };

    platform::StandinTrayToolkit toolkit;
    macos::StandinMacHotkeyApi api;
    api.main_thread = true;
    host::TrayEventLoop loop;
    auto [sender, receiver] = tray_action_channel();
    host::TrayHost tray_host(host::TrayHostServices{toolkit, api, async::system_clock(), runtime_entry}, sender,
                             std::move(receiver), loop.create_proxy(), false);

    // Each step waits for the visible effect of the one before, since registration and the pause
    // request happen on other threads.
    enum class Stage { wait_for_registration, wait_for_pause, exiting } stage = Stage::wait_for_registration;
    // Measured in real time, because a step that never completes would otherwise keep the loop
    // running forever.
    const auto give_up_at = std::chrono::steady_clock::now() + 20s;
    const auto script = [&] {
        if (std::chrono::steady_clock::now() > give_up_at) {
            ADD_FAILURE() << "the desktop shell did not get through its script in time";
            loop.terminate();
            return;
        }
        const auto methods = daemon.methods();
        switch (stage) {
            case Stage::wait_for_registration:
                // Waits for the icon as well as the hotkey, because the Exit step later needs a
                // built tray to look up its menu id.
                if (api.registered().size() == 1 && toolkit.status_item_visible()) {
                    EXPECT_EQ(api.press_hot_key(api.registered()[0].id), macos::kNoErr);
                    stage = Stage::wait_for_pause;
                }
                break;
            case Stage::wait_for_pause:
                if (std::find(methods.begin(), methods.end(), "daemon.task.pauseAll") != methods.end()) {
                    toolkit.choose(tray_host.tray()->id(host::TrayItem::Exit));
                    stage = Stage::exiting;
                }
                break;
            case Stage::exiting: break;
        }
    };
    // The host handles each event first, and once it has asked to exit the script no longer runs
    // or alters the control.
    loop.run_return([&](host::HostLoopEvent event, platform::ControlFlow& control) {
        tray_host.handle_loop_event(std::move(event), control);
        if (control.is_exit()) return;
        script();
        // Without an event the loop would sleep on and the script would not see progress made on
        // other threads, so a plain wait becomes a 5 ms one. A deadline chosen by the host is left
        // alone.
        if (control.kind == platform::ControlFlow::Kind::wait) control.set_wait_until(async::system_clock().now() + 5ms);
    });
    ASSERT_TRUE(tray_host.finish().ok());

    // A run that gave up after 20 s would have stopped in an earlier stage.
    EXPECT_EQ(stage, Stage::exiting);
    EXPECT_TRUE(lifecycle.quit_requested());
    ASSERT_EQ(api.registered().size(), 1u);
    // The setting's "ctrl-alt" arrives at the hotkey service as the control and option keys.
    EXPECT_EQ(api.registered()[0].modifiers, macos::kControlKey | macos::kOptionKey);
    const auto shortcuts = hub.shell().global_shortcuts;
    EXPECT_EQ(shortcuts.backend, protocol::GlobalShortcutBackend::mac_os);
    EXPECT_EQ(shortcuts.entries, (std::vector<protocol::GlobalShortcutStatusDto>{
                                     {"pause_all", "ctrl-alt-p", protocol::GlobalShortcutState::active, std::nullopt}}));
    EXPECT_EQ(toolkit.status_item_removals(), 1);  // the tray went away with the runtime
}

}  // namespace
}  // namespace quorvale::agent::shell
