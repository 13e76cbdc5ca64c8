// tray_menu.cpp: building the tray, applying models and the two event handlers.
// The menu is attached to the status item only while it pops up, so no click opens it by itself.
#include "shell/host/tray_menu.hpp"

#include <mutex>

#include "base/log.hpp"
#include "platform/png.hpp"
#include "shell/host/tray_icon.hpp"
#include "shell/host/log_target.hpp"

namespace quorvale::agent::shell::host {

namespace {

// Creates the menu items, the menu and a hidden status item, then connects clicks to the rest of
// the agent. Menu choices and left clicks go to the runtime as actions, while other buttons post a
// request to the event loop, which can then have the menu popped up. The handles keep the item
// ids, the last model and whether Cancel Shutdown is in the menu, so later models change only an
// existing tray. Labels, actions and ids share the index order of `TrayItem`, so a change to one
// must be made in all.
constexpr std::array<std::string_view, kTrayItemCount> kEnglishLabels = {
    "Show Window", "Settings", "Pause All", "Resume All", "Cancel Shutdown", "Restart", "Exit"};

// Looked up by the position of the clicked id: index 1 is the Settings item and gives
// OpenSettings.
constexpr std::array<TrayAction::Kind, kTrayItemCount> kItemActions = {
    TrayAction::Kind::ShowWindow,     TrayAction::Kind::OpenSettings, TrayAction::Kind::PauseAll,
    TrayAction::Kind::ResumeAll,      TrayAction::Kind::CancelShutdown, TrayAction::Kind::Restart,
    TrayAction::Kind::Exit};

// The menu's entries in order; the Cancel Shutdown item is left out until a model asks for it.
enum class Entry { item, separator };
// For a separator `item` is ignored; the layout below merely fills it with ShowWindow.
struct MenuEntry {
    Entry kind;
    TrayItem item;
};
// `kCancelShutdownPosition` depends on the first four entries. Counting from 0, Resume All is at 3
// and the second separator at 4, so inserting at 4 puts Cancel Shutdown between them and moves the
// separator to 5.
constexpr std::array<MenuEntry, 8> kMenuLayout = {{
    {Entry::item, TrayItem::ShowWindow},
    {Entry::separator, TrayItem::ShowWindow},
    {Entry::item, TrayItem::PauseAll},
    {Entry::item, TrayItem::ResumeAll},
    {Entry::separator, TrayItem::ShowWindow},
    {Entry::item, TrayItem::Settings},
    {Entry::item, TrayItem::Restart},
    {Entry::item, TrayItem::Exit},
}};

// Stops at the first append that fails and passes its error on; entries already appended stay in
// the menu.
Result<void, std::string> fill_menu(TrayHandles& handles) {
    for (const auto& entry : kMenuLayout) {
        auto appended = entry.kind == Entry::separator ? handles.toolkit.menu_append_separator()
                                                       : handles.toolkit.menu_append_item(handles.id(entry.item));
        if (!appended) return appended;
    }
    return {};
}

Result<void, std::string> create_status_item(platform::TrayToolkit& toolkit) {
    auto icon = platform::decode_png_rgba(tray_icon_png());
    if (!icon) return Err(std::move(icon).error());
    auto created = toolkit.create_status_item({.identifier = "quorvale",
                                               .icon = std::move(icon).value(),
                                               .icon_is_template = true,
                                               .menu_on_left_click = false,
                                               .tooltip = std::nullopt,
                                               .title = std::nullopt});
    if (!created) return created;
    // Hidden until a model says otherwise.
    return toolkit.set_status_item_visible(false);
}

// Must run after the item ids are filled in, because the menu handler takes a copy of them.
// Neither handler refers to the handles, so both can still be called after those are destroyed.
void install_handlers(TrayHandles& handles, const TrayActionSender& actions, TrayLoopProxy loop_proxy) {
    handles.toolkit.set_menu_handler([ids = handles.items, actions = TrayActionSender(actions)](const platform::MenuEvent& event) mutable {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // An id that matches no item falls out of the loop and sends nothing.
            if (ids[i] != event.id) continue;
            if (!actions.try_send(TrayAction::of(kItemActions[i]))) kLog.debug("agent runtime closed before tray menu action");
            return;
        }
    });
    // Copies of the handler share this one proxy and its mutex.
    auto proxy = std::make_shared<SharedProxy>(std::move(loop_proxy));
    handles.toolkit.set_tray_handler([actions = TrayActionSender(actions), proxy](const platform::TrayEvent& event) mutable {
        if (event.kind != platform::TrayEvent::Kind::click) return;
        if (event.button == platform::MouseButton::left) {
            // One click arrives as a press and a release, and acting on just one of them gives one
            // action per click. The left button acts on release, the others on press.
            if (event.state != platform::ButtonState::released) return;
            if (!actions.try_send(TrayAction::of(TrayAction::Kind::ShowWindow))) {
                kLog.trace("agent runtime closed before tray click action");
            }
            return;
        }
        if (event.state != platform::ButtonState::pressed) return;
        std::lock_guard lock(proxy->mutex);
        if (!proxy->proxy.send_event(MenuRequest{})) kLog.trace("tray event loop closed before menu request");
    });
}

}  // namespace

// On a failed return the handles are destroyed, and their destructor calls `remove_status_item`
// even if no status item was created. The handlers come last, so a failed menu or status item
// installs none.
Result<std::unique_ptr<TrayHandles>, protocol::TrayUnavailableReason> TrayMenu::build(platform::TrayToolkit& toolkit,
                                                                                      TrayActionSender actions,
                                                                                      TrayLoopProxy loop_proxy) {
    try {
        auto handles = std::make_unique<TrayHandles>(toolkit);
        // Cancel Shutdown gets its item here too, although the layout leaves it out, so a later
        // model only has to insert it.
        for (std::size_t i = 0; i < kTrayItemCount; ++i) handles->items[i] = toolkit.create_menu_item(kEnglishLabels[i], true);
        auto built = fill_menu(*handles);
        if (built) built = create_status_item(toolkit);
        if (!built) {
            kLog.warn("could not create tray icon", {{"error", built.error()}});
            return Err(protocol::TrayUnavailableReason::init_failed);
        }
        install_handlers(*handles, actions, std::move(loop_proxy));
        return handles;
    } catch (...) {
        kLog.warn("tray icon backend panicked during initialisation");
        return Err(protocol::TrayUnavailableReason::init_failed);
    }
}

// An unchanged model returns before any toolkit call. Otherwise all labels are set again,
// whichever of them changed.
void TrayMenu::apply_model(TrayHandles& handles, const TrayModel& model) {
    if (handles.last_applied && *handles.last_applied == model) return;
    platform::TrayToolkit& toolkit = handles.toolkit;
    toolkit.set_menu_item_text(handles.id(TrayItem::ShowWindow), model.show_window);
    toolkit.set_menu_item_text(handles.id(TrayItem::Settings), model.settings);
    toolkit.set_menu_item_text(handles.id(TrayItem::PauseAll), model.pause_all);
    toolkit.set_menu_item_text(handles.id(TrayItem::ResumeAll), model.resume_all);
    toolkit.set_menu_item_text(handles.id(TrayItem::Restart), model.restart);
    toolkit.set_menu_item_text(handles.id(TrayItem::Exit), model.exit);
    const std::string& cancel_id = handles.id(TrayItem::CancelShutdown);
    if (model.cancel_shutdown) {
        // The text is set before the insert, so the item does not appear with its English or an
        // older label.
        toolkit.set_menu_item_text(cancel_id, *model.cancel_shutdown);
        // Keeps a model that only changes the label from inserting the item twice. The flag
        // follows the real menu: it changes only when the insert or removal succeeds, so after a
        // failure the next differing model tries again.
        if (!handles.cancel_shown) {
            if (auto inserted = toolkit.menu_insert_item(cancel_id, kCancelShutdownPosition); inserted) {
                handles.cancel_shown = true;
            } else {
                kLog.warn("tray menu insert failed", {{"error", inserted.error()}});
            }
        }
    } else if (handles.cancel_shown) {
        if (auto removed = toolkit.menu_remove_item(cancel_id); removed) {
            handles.cancel_shown = false;
        } else {
            kLog.warn("tray menu remove failed", {{"error", removed.error()}});
        }
    }
    if (auto shown = toolkit.set_status_item_visible(model.visible); !shown) {
        kLog.warn("could not change tray visibility", {{"error", shown.error()}});
    }
    handles.last_applied = model;
}

void TrayMenu::pop_up_menu(TrayHandles& handles) {
    // The click opens the menu only while one is attached. Without the detach afterwards, a later
    // left click would open the menu instead of showing the window.
    handles.toolkit.attach_menu();
    handles.toolkit.click_status_button();
    handles.toolkit.detach_menu();
}

}  // namespace quorvale::agent::shell::host
