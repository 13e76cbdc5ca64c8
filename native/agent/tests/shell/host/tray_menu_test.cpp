// The tray menu over the recording tray toolkit: its layout, clicks and menu choices as tray
// actions, models applied to it, and the failures that leave the agent without a tray.
#include "shell/host/tray_menu.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "platform/png.hpp"
#include "shell/host/tray_icon.hpp"

namespace quorvale::agent::shell::host {
namespace {

using platform::ButtonState;
using platform::MouseButton;

// Top to bottom while no shutdown is armed, with "-" for a separator. An armed cancel item goes in
// at index 4, between "Resume All" and the second separator.
const std::vector<std::string> kMenuWithoutCancel = {"Show Window", "-",        "Pause All", "Resume All",
                                                     "-",           "Settings", "Restart",   "Exit"};

// The fixed labels equal the ones in kMenuWithoutCancel, so applying model() leaves those texts as
// they are. An empty cancel means no cancel item is wanted. The fields are filled by position, so
// their order here must follow TrayModel.
TrayModel model(std::optional<std::string> cancel = std::nullopt, bool visible = true) {
    return {"Show Window", "Settings", "Pause All", "Resume All", "Restart", "Exit", std::move(cancel), visible};
}

// The members are destroyed in reverse order, so handles goes first, while the toolkit it removes
// its status item from still exists. Keep handles declared last.
struct TrayMenuFixture {
    TrayMenuFixture() : channel(tray_action_channel()) {}

    // ASSERT_TRUE needs a function returning void, which is why the handles come out through the
    // member and not as a return value.
    void build() {
        auto built = TrayMenu::build(toolkit, channel.first, loop.create_proxy());
        ASSERT_TRUE(built.ok());
        handles = std::move(built).value();
    }

    // Drains what is queued without waiting, in sending order, and stops at the first empty
    // receive. A second call returns only what was sent in between.
    std::vector<TrayAction> actions() {
        std::vector<TrayAction> out;
        for (;;) {
            auto next = channel.second.try_recv();
            if (!next) return out;
            out.push_back(std::move(*next));
        }
    }

    // Runs the loop until a marker posted behind everything else arrives, and ends it.
    std::vector<TrayLoopEvent> loop_events() {
        // The marker itself is left out of the result. Any RuntimeCompletion ends the loop, so a
        // test cannot use this to look for one of its own.
        std::vector<TrayLoopEvent> events;
        EXPECT_TRUE(loop.create_proxy().send_event(RuntimeCompletion{}).ok());
        // Events that are not user events are skipped. The handler copies each tray event out
        // before the marker stops the loop, so everything posted earlier is in the result.
        loop.run_return([&](HostLoopEvent event, platform::ControlFlow& control) {
            auto* user = std::get_if<platform::UserEvent<TrayLoopEvent>>(&event);
            if (user == nullptr) return;
            if (std::holds_alternative<RuntimeCompletion>(user->event)) {
                control.set_exit();
            } else {
                events.push_back(user->event);
            }
        });
        return events;
    }

    platform::StandinTrayToolkit toolkit;
    TrayEventLoop loop;
    std::pair<TrayActionSender, TrayActionReceiver> channel;
    std::unique_ptr<TrayHandles> handles;
};

TEST(TrayMenu, BuildsTheMenuAndAHiddenTemplateIcon) {
    TrayMenuFixture f;
    f.build();
    EXPECT_EQ(f.toolkit.menu_texts(), kMenuWithoutCancel);
    // The cancel item exists and has an id and a text from the start, although menu_texts() does
    // not show it yet. Later models only insert and remove it.
    EXPECT_EQ(f.toolkit.item_text(f.handles->id(TrayItem::CancelShutdown)), "Cancel Shutdown");
    ASSERT_TRUE(f.toolkit.status_item().has_value());
    const auto& item = *f.toolkit.status_item();
    EXPECT_EQ(item.identifier, "quorvale");
    EXPECT_TRUE(item.icon_is_template);
    // A left click must arrive as an event, because it shows the window. The menu is popped up on
    // request instead.
    EXPECT_FALSE(item.menu_on_left_click);
    EXPECT_FALSE(item.tooltip.has_value());
    EXPECT_FALSE(item.title.has_value());
    // The same 36 by 36 pixels that the stored icon's test uses to index its rows.
    EXPECT_EQ(item.icon.width, 36u);
    EXPECT_EQ(item.icon.height, 36u);
    EXPECT_FALSE(f.toolkit.status_item_visible());  // hidden until a model says visible
    EXPECT_FALSE(f.toolkit.menu_attached());
    EXPECT_TRUE(f.toolkit.has_handlers());

    // Dropping the handles removes the status item.
    f.handles.reset();
    EXPECT_EQ(f.toolkit.status_item_removals(), 1);
}

TEST(TrayMenu, TheStoredIconIsABlackShapeInAlpha) {
    const auto png = tray_icon_png();
    EXPECT_EQ(png.size(), 400u);
    auto image = platform::decode_png_rgba(png);
    ASSERT_TRUE(image.ok()) << image.error();
    // Four bytes per pixel, 36 pixels per row, alpha last. For (6, 18) that is (18 * 36 + 6) * 4 +
    // 3 = 2619.
    const auto alpha = [&](int x, int y) { return image->rgba[(static_cast<std::size_t>(y) * 36 + x) * 4 + 3]; };
    for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
        // The OR of red, green and blue is 0 only if all three are 0, so one comparison covers the
        // pixel. The message divides the byte offset by 4 to name the pixel.
        ASSERT_EQ(image->rgba[i] | image->rgba[i + 1] | image->rgba[i + 2], 0) << "pixel " << i / 4 << " is not black";
    }
    EXPECT_EQ(alpha(0, 0), 0);     // the margin
    EXPECT_EQ(alpha(2, 2), 0);     // a rounded corner
    EXPECT_EQ(alpha(6, 18), 255);  // the square
    EXPECT_EQ(alpha(18, 10), 0);   // the arrow's shaft
    EXPECT_EQ(alpha(18, 22), 0);   // the arrow's head
    bool antialiased = false;
    // Walks the alpha bytes alone, starting at offset 3. One value strictly between 0 and 255 is
    // enough to show that the edges are smoothed and not cut hard.
    for (std::size_t i = 3; i < image->rgba.size(); i += 4) antialiased |= image->rgba[i] != 0 && image->rgba[i] != 255;
    EXPECT_TRUE(antialiased);
}

TEST(TrayMenu, ClicksAndMenuChoicesBecomeTrayActions) {
    TrayMenuFixture f;
    f.build();
    // Left click: one ShowWindow, on release. Right or middle: a menu request on press only.
    f.toolkit.click(MouseButton::left, ButtonState::pressed);
    f.toolkit.click(MouseButton::left, ButtonState::released);
    f.toolkit.click(MouseButton::right, ButtonState::pressed);
    f.toolkit.click(MouseButton::right, ButtonState::released);
    f.toolkit.click(MouseButton::middle, ButtonState::pressed);
    // These two carry the same button and state as a real left click, so only their kind tells
    // them apart. If the handler ignored the kind, two more ShowWindow actions would turn up
    // below.
    f.toolkit.click(MouseButton::left, ButtonState::released, platform::TrayEvent::Kind::double_click);
    f.toolkit.click(MouseButton::left, ButtonState::released, platform::TrayEvent::Kind::enter);

    struct Row {
        TrayItem item;
        TrayAction::Kind action;
    };
    // No model has been applied, so the cancel item is not in the menu. It is still chosen by its
    // id here, which checks the mapping for every row alike.
    const Row rows[] = {{TrayItem::ShowWindow, TrayAction::Kind::ShowWindow}, {TrayItem::Settings, TrayAction::Kind::OpenSettings},
                        {TrayItem::PauseAll, TrayAction::Kind::PauseAll},     {TrayItem::ResumeAll, TrayAction::Kind::ResumeAll},
                        {TrayItem::CancelShutdown, TrayAction::Kind::CancelShutdown}, {TrayItem::Restart, TrayAction::Kind::Restart},
                        {TrayItem::Exit, TrayAction::Kind::Exit}};
    // This first entry comes from the single left release above. The seven menu choices follow it
    // in row order, which makes eight actions in all.
    std::vector<TrayAction> expected = {TrayAction::of(TrayAction::Kind::ShowWindow)};
    for (const auto& row : rows) {
        f.toolkit.choose(f.handles->id(row.item));
        expected.push_back(TrayAction::of(row.action));
    }
    // An id that belongs to no item must add nothing, so the comparison below covers it without an
    // entry of its own.
    f.toolkit.choose("no-such-item");
    EXPECT_EQ(f.actions(), expected);

    const auto events = f.loop_events();
    // One from the right press and one from the middle press. The right release and the left
    // clicks post nothing to the loop.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<MenuRequest>(events[0]));
    EXPECT_TRUE(std::holds_alternative<MenuRequest>(events[1]));
}

TEST(TrayMenu, ClosedChannelsOnlyLog) {
    log::ScopedCapture capture;
    TrayMenuFixture f;
    f.build();
    { auto gone = std::move(f.channel.second); }
    // The receiver was moved into a block and destroyed at its end, so from here on the handlers'
    // sends find a closed channel. They must log that and return.
    f.toolkit.click(MouseButton::left, ButtonState::released);
    f.toolkit.choose(f.handles->id(TrayItem::Exit));
    f.loop_events();  // ends the loop
    // The loop has finished, so its proxy refuses the menu request. This path logs a message of
    // its own, apart from the two for the action channel.
    f.toolkit.click(MouseButton::right, ButtonState::pressed);
    EXPECT_EQ(capture.count("agent runtime closed before tray click action"), 1u);
    EXPECT_EQ(capture.count("agent runtime closed before tray menu action"), 1u);
    EXPECT_EQ(capture.count("tray event loop closed before menu request"), 1u);
}

TEST(TrayMenu, PopUpAttachesTheMenuOnlyForTheClick) {
    TrayMenuFixture f;
    f.build();
    TrayMenu::pop_up_menu(*f.handles);
    // One pop-up was counted, yet the menu is detached again afterwards, as it was after build().
    // A menu left attached would fail the next check.
    EXPECT_EQ(f.toolkit.menu_pop_ups(), 1);
    EXPECT_FALSE(f.toolkit.menu_attached());
}

TEST(TrayMenu, ModelsRelabelInsertAndRemoveTheCancelItem) {
    TrayMenuFixture f;
    f.build();
    TrayMenu::apply_model(*f.handles, model(std::nullopt, false));
    EXPECT_FALSE(f.toolkit.status_item_visible());
    // The first model may set labels too, so the later checks compare against this count and not
    // against zero.
    const int sets_after_first = f.toolkit.label_sets();

    // The same model again changes nothing; one differing label sets all six again.
    TrayMenu::apply_model(*f.handles, model(std::nullopt, false));
    EXPECT_EQ(f.toolkit.label_sets(), sets_after_first);
    TrayModel relabelled = model(std::nullopt, true);
    relabelled.exit = "退出";
    TrayMenu::apply_model(*f.handles, relabelled);
    // Six is the number of fixed labels. The cancel text is not among them, and the change of
    // visibility adds nothing to the count.
    EXPECT_EQ(f.toolkit.label_sets(), sets_after_first + 6);
    EXPECT_EQ(f.toolkit.item_text(f.handles->id(TrayItem::Exit)), "退出");
    EXPECT_TRUE(f.toolkit.status_item_visible());

    // Armed: inserted once at position 4, then only relabelled; disarmed: removed again.
    TrayMenu::apply_model(*f.handles, model("Cancel Shutdown After Downloads"));
    TrayMenu::apply_model(*f.handles, model("Cancel Shutdown After Downloads (04:59)"));
    EXPECT_EQ(f.toolkit.menu_texts(), (std::vector<std::string>{"Show Window", "-", "Pause All", "Resume All",
                                                                "Cancel Shutdown After Downloads (04:59)", "-", "Settings",
                                                                "Restart", "Exit"}));
    TrayMenu::apply_model(*f.handles, model());
    EXPECT_EQ(f.toolkit.menu_texts(), kMenuWithoutCancel);
}

TEST(TrayMenu, ModelErrorsAreLoggedAndLaterStepsStillRun) {
    log::ScopedCapture capture;
    TrayMenuFixture f;
    f.build();
    f.toolkit.fail_insert = "menu is locked";
    TrayMenu::apply_model(*f.handles, model("Cancel"));
    EXPECT_EQ(capture.count("tray menu insert failed"), 1u);
    // The flag follows what the menu really holds. Were it set after a failed insert, the next
    // model would only relabel an item that is not there.
    EXPECT_FALSE(f.handles->cancel_shown);
    EXPECT_TRUE(f.toolkit.status_item_visible());  // visibility was still applied
    f.toolkit.fail_insert.reset();
    // The text differs from the last model's, so there is something to apply, and with
    // cancel_shown still false the item is inserted.
    TrayMenu::apply_model(*f.handles, model("Cancel (00:10)"));
    EXPECT_TRUE(f.handles->cancel_shown);

    // Both steps fail in the same call. Two log messages prove that the failed removal did not
    // stop the visibility step from being tried.
    f.toolkit.fail_remove = "item vanished";
    f.toolkit.fail_visibility = "status bar gone";
    TrayMenu::apply_model(*f.handles, model(std::nullopt, false));
    EXPECT_EQ(capture.count("tray menu remove failed"), 1u);
    EXPECT_EQ(capture.count("could not change tray visibility"), 1u);
    EXPECT_TRUE(f.handles->cancel_shown);  // still in the menu as far as anyone knows
    ASSERT_TRUE(f.handles->last_applied.has_value());
    EXPECT_FALSE(f.handles->last_applied->visible);  // the model counts as applied all the same
}

TEST(TrayMenu, BuildFailuresGiveInitFailed) {
    struct Row {
        const char* name;
        std::function<void(platform::StandinTrayToolkit&)> arrange;
        const char* message;
    };
    // The first three failures are reported by the toolkit and share one message. The last is an
    // exception, which build() must catch and turn into the same init_failed result.
    const Row rows[] = {
        {"status bar cannot be created", [](auto& t) { t.fail_status_item = "no status bar"; }, "could not create tray icon"},
        {"menu append fails", [](auto& t) { t.fail_append = "menu full"; }, "could not create tray icon"},
        {"hiding the new item fails", [](auto& t) { t.fail_visibility = "cannot hide"; }, "could not create tray icon"},
        {"the toolkit throws", [](auto& t) { t.throw_in_status_item = true; }, "tray icon backend panicked during initialisation"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new capture and fixture for each row keep the counts at one and stop one row's failure
        // switch from reaching the next.
        log::ScopedCapture capture;
        TrayMenuFixture f;
        row.arrange(f.toolkit);
        // Calls build() directly, because the fixture's own build() asserts success.
        auto built = TrayMenu::build(f.toolkit, f.channel.first, f.loop.create_proxy());
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error(), protocol::TrayUnavailableReason::init_failed);
        EXPECT_EQ(capture.count(row.message), 1u);
        // Holds for every row, including the one where the status item had already been created
        // when hiding it failed.
        EXPECT_FALSE(f.toolkit.has_handlers());
    }
}

}  // namespace
}  // namespace quorvale::agent::shell::host
