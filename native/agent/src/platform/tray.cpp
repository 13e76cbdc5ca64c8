// tray.cpp: the recording tray toolkit of this build.
// Item identifiers come from one process-wide counter written in decimal, as the real toolkit's do.
#include "platform/tray.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace quorvale::agent::platform {

namespace {

// Models a tray in memory, so that what was asked of it can be read back. Created items live in
// `items_` with their texts, while `menu_` holds only identifiers and separators; texts are looked
// up when read, so relabelling an item shows wherever it stands in the menu. Fallible calls test
// their failure switch before changing the menu or the status item. The counter is shared by all
// toolkit instances, so two of them do not hand out the same identifier.
std::atomic<std::uint64_t> g_next_item_id{1};

}  // namespace

std::string StandinTrayToolkit::create_menu_item(std::string_view text, bool enabled) {
    std::string id = std::to_string(g_next_item_id.fetch_add(1));
    items_.push_back({id, std::string(text), enabled});
    return id;
}

void StandinTrayToolkit::set_menu_item_text(std::string_view id, std::string_view text) {
    // Counts the call even when no item has this identifier and no text changes.
    ++label_sets_;
    for (auto& item : items_) {
        if (item.id == id) item.text = std::string(text);
    }
}

Result<void, std::string> StandinTrayToolkit::menu_append_item(std::string_view id) {
    if (fail_append) return Err(*fail_append);
    menu_.emplace_back(std::string(id));
    return {};
}

Result<void, std::string> StandinTrayToolkit::menu_append_separator() {
    if (fail_append) return Err(*fail_append);
    menu_.emplace_back(std::nullopt);
    return {};
}

Result<void, std::string> StandinTrayToolkit::menu_insert_item(std::string_view id, std::size_t position) {
    if (fail_insert) return Err(*fail_insert);
    // A position equal to the size is allowed and appends: with 3 entries, 3 is accepted and 4
    // refused. The check must precede the iterator arithmetic, which is undefined past the end.
    if (position > menu_.size()) return Err(std::string("menu position out of range"));
    menu_.insert(menu_.begin() + static_cast<std::ptrdiff_t>(position), MenuEntry(std::string(id)));
    return {};
}

Result<void, std::string> StandinTrayToolkit::menu_remove_item(std::string_view id) {
    if (fail_remove) return Err(*fail_remove);
    // Separators are empty entries and cannot equal a wrapped identifier. Only the first match
    // goes, and the item stays in `items_`, so it can be inserted again under the same identifier.
    auto it = std::find(menu_.begin(), menu_.end(), MenuEntry(std::string(id)));
    if (it == menu_.end()) return Err("menu item " + std::string(id) + " not found");
    menu_.erase(it);
    return {};
}

Result<void, std::string> StandinTrayToolkit::create_status_item(StatusItemOptions options) {
    // With both switches set the exception wins; either way the earlier status item stays.
    if (throw_in_status_item) throw std::runtime_error("status bar toolkit broke");
    if (fail_status_item) return Err(*fail_status_item);
    status_item_ = std::move(options);
    visible_ = true;
    return {};
}

Result<void, std::string> StandinTrayToolkit::set_status_item_visible(bool visible) {
    ++visibility_sets_;
    if (fail_visibility) return Err(*fail_visibility);
    if (!status_item_) return Err(std::string("no status item"));
    visible_ = visible;
    return {};
}

void StandinTrayToolkit::click_status_button() {
    if (menu_attached_) ++menu_pop_ups_;
}

void StandinTrayToolkit::remove_status_item() {
    // Removing twice counts once; the menu entries and handlers are kept.
    if (status_item_) ++removals_;
    status_item_.reset();
    visible_ = false;
    menu_attached_ = false;
}

void StandinTrayToolkit::click(MouseButton button, ButtonState state, TrayEvent::Kind kind) {
    if (tray_handler_) tray_handler_(TrayEvent{kind, button, state});
}

void StandinTrayToolkit::choose(std::string_view id) {
    if (menu_handler_) menu_handler_(MenuEvent{std::string(id)});
}

std::vector<std::string> StandinTrayToolkit::menu_texts() const {
    std::vector<std::string> texts;
    for (const auto& entry : menu_) texts.push_back(entry ? item_text(*entry) : std::string("-"));
    return texts;
}

std::string StandinTrayToolkit::item_text(std::string_view id) const {
    for (const auto& item : items_) {
        if (item.id == id) return item.text;
    }
    return {};
}

std::vector<std::string> StandinTrayToolkit::item_ids() const {
    std::vector<std::string> ids;
    for (const auto& item : items_) ids.push_back(item.id);
    return ids;
}

}  // namespace quorvale::agent::platform
