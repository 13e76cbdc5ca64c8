// tray.hpp: the tray toolkit: one status-bar item with an image, one menu of text items, and the
// two process-wide handlers through which clicks and menu choices reach the agent.
// Main thread only. StandinTrayToolkit is this build's toolkit: it draws nothing, records every
// call, lets tests click and choose, and fails on request where the agent has a failure path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/png.hpp"

namespace quorvale::agent::platform {

enum class MouseButton { left, right, middle };
enum class ButtonState { pressed, released };

// TrayEvent: one event of the status-bar item.
struct TrayEvent {
    enum class Kind { click, double_click, enter, move, leave };
    Kind kind = Kind::click;
    MouseButton button = MouseButton::left;
    ButtonState state = ButtonState::pressed;
};

// MenuEvent: the user chose the menu item with this identifier.
struct MenuEvent {
    std::string id;
};

struct StatusItemOptions {
    std::string identifier;
    RgbaImage icon;
    bool icon_is_template = false;
    bool menu_on_left_click = true;
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
};

// TrayToolkit: the operations the tray menu uses. Menu item identifiers are the toolkit's texts;
// callers only compare them. Every fallible call answers with the toolkit's error text.
class TrayToolkit {
public:
    virtual ~TrayToolkit() = default;

    virtual std::string create_menu_item(std::string_view text, bool enabled) = 0;
    virtual void set_menu_item_text(std::string_view id, std::string_view text) = 0;
    [[nodiscard]] virtual Result<void, std::string> menu_append_item(std::string_view id) = 0;
    [[nodiscard]] virtual Result<void, std::string> menu_append_separator() = 0;
    [[nodiscard]] virtual Result<void, std::string> menu_insert_item(std::string_view id, std::size_t position) = 0;
    // Fails when the item is not in the menu.
    [[nodiscard]] virtual Result<void, std::string> menu_remove_item(std::string_view id) = 0;

    [[nodiscard]] virtual Result<void, std::string> create_status_item(StatusItemOptions options) = 0;
    [[nodiscard]] virtual Result<void, std::string> set_status_item_visible(bool visible) = 0;
    virtual void attach_menu() = 0;
    virtual void detach_menu() = 0;
    // Clicks the status item's button; with a menu attached the system opens it.
    virtual void click_status_button() = 0;
    virtual void remove_status_item() = 0;

    virtual void set_menu_handler(std::function<void(const MenuEvent&)> handler) = 0;
    virtual void set_tray_handler(std::function<void(const TrayEvent&)> handler) = 0;
};

// StandinTrayToolkit: the toolkit of this build. Failure switches are read by the next call.
class StandinTrayToolkit final : public TrayToolkit {
public:
    // One entry of the menu as it stands: an item identifier, or nothing for a separator.
    using MenuEntry = std::optional<std::string>;

    // TrayToolkit
    std::string create_menu_item(std::string_view text, bool enabled) override;
    void set_menu_item_text(std::string_view id, std::string_view text) override;
    Result<void, std::string> menu_append_item(std::string_view id) override;
    Result<void, std::string> menu_append_separator() override;
    Result<void, std::string> menu_insert_item(std::string_view id, std::size_t position) override;
    Result<void, std::string> menu_remove_item(std::string_view id) override;
    Result<void, std::string> create_status_item(StatusItemOptions options) override;
    Result<void, std::string> set_status_item_visible(bool visible) override;
    void attach_menu() override { menu_attached_ = true; }
    void detach_menu() override { menu_attached_ = false; }
    void click_status_button() override;
    void remove_status_item() override;
    void set_menu_handler(std::function<void(const MenuEvent&)> handler) override { menu_handler_ = std::move(handler); }
    void set_tray_handler(std::function<void(const TrayEvent&)> handler) override { tray_handler_ = std::move(handler); }

    // Failure switches: the text becomes the call's error.
    std::optional<std::string> fail_status_item;
    std::optional<std::string> fail_append;
    std::optional<std::string> fail_insert;
    std::optional<std::string> fail_remove;
    std::optional<std::string> fail_visibility;
    // Throws from create_status_item, as a toolkit that breaks inside would.
    bool throw_in_status_item = false;

    // What the user does: a click on the status item, a menu choice.
    void click(MouseButton button, ButtonState state, TrayEvent::Kind kind = TrayEvent::Kind::click);
    void choose(std::string_view id);

    // What was asked.
    std::vector<std::string> menu_texts() const;  // the menu's entries as texts, "-" for a separator
    const std::vector<MenuEntry>& menu() const { return menu_; }
    std::string item_text(std::string_view id) const;
    std::vector<std::string> item_ids() const;  // every item created, in creation order
    const std::optional<StatusItemOptions>& status_item() const { return status_item_; }
    bool status_item_visible() const { return visible_; }
    bool menu_attached() const { return menu_attached_; }
    int menu_pop_ups() const { return menu_pop_ups_; }
    int status_item_removals() const { return removals_; }
    int label_sets() const { return label_sets_; }
    int visibility_sets() const { return visibility_sets_; }
    bool has_handlers() const { return menu_handler_ && tray_handler_; }

private:
    struct Item {
        std::string id;
        std::string text;
        bool enabled = true;
    };

    std::vector<Item> items_;
    std::vector<MenuEntry> menu_;
    std::optional<StatusItemOptions> status_item_;
    bool visible_ = true;
    bool menu_attached_ = false;
    int menu_pop_ups_ = 0;
    int removals_ = 0;
    int label_sets_ = 0;
    int visibility_sets_ = 0;
    std::function<void(const MenuEvent&)> menu_handler_;
    std::function<void(const TrayEvent&)> tray_handler_;
};

}  // namespace quorvale::agent::platform
