// labels.cpp: localised tray labels with the power-off countdown.
// A catalog that cannot be loaded must not leave the tray hidden for good: the model is still
// published, with the English labels the menu was built with.
#include "shell/tray_model/labels.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace quorvale::agent::shell::tray_model {

namespace {

// Builds the tray menu's texts and publishes them to the sink when the inputs differ from the last
// published ones. The constructor loads the catalog; refresh copies language, visibility and
// power-off values out of the hub state in one callback, so a model comes from one consistent
// reading. Comparing, rendering and publishing follow after that callback, from the catalog if
// there is one and otherwise from the English texts below.
constexpr log::Logger kLog("quorvale_agent::shell::tray_model");

// The English text serves when no catalog was loaded; with a catalog, the key alone goes to its
// lookup.
struct Label {
    std::string_view key;
    std::string_view english;
};

constexpr Label kShowWindow{"trayShowWindow", "Show Window"};
constexpr Label kSettings{"settings", "Settings"};
constexpr Label kPauseAll{"pauseAll", "Pause All"};
constexpr Label kResumeAll{"resumeAll", "Resume All"};
constexpr Label kRestart{"trayRestart", "Restart"};
constexpr Label kExit{"trayExit", "Exit"};
constexpr Label kCancelShutdown{"trayCancelShutdown", "Cancel Shutdown After Downloads"};

// Arming decides whether the menu item exists: a remaining time without arming still gives
// nothing, and arming without a remaining time gives the plain label. With 75 seconds left the
// label ends in " (01:15)".
std::optional<std::string> cancel_label(std::string base, const std::optional<std::uint64_t>& armed,
                                        const std::optional<std::uint64_t>& remaining) {
    if (!armed) return std::nullopt;
    if (remaining) base += " (" + format_remaining(*remaining) + ")";
    return base;
}

}  // namespace

std::string format_remaining(std::uint64_t seconds) { return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60); }

TrayModel english_tray_model(const std::optional<std::string>& cancel_shutdown, bool visible) {
    // These values are positional and must follow the member order of TrayModel; two swapped
    // strings would still compile.
    return {std::string(kShowWindow.english), std::string(kSettings.english), std::string(kPauseAll.english),
            std::string(kResumeAll.english),  std::string(kRestart.english),  std::string(kExit.english),
            cancel_shutdown,                  visible};
}

TrayLabels::TrayLabels(std::shared_ptr<TrayModelSink> sink, CatalogLoader loader, const Environment& environment)
    : sink_(std::move(sink)), environment_(environment) {
    // Without a sink the loader is not called at all, and refresh returns early for the same
    // reason.
    if (!sink_) return;
    auto loaded = loader();
    if (!loaded) {
        kLog.warn("tray translations unavailable", {{"error", loaded.error()}});
        return;
    }
    catalog_ = std::move(loaded).value();
    resolved_tag_ = catalog_->resolve_locale(logging::LocaleCatalog::system_locale(environment_));
}

void TrayLabels::refresh(EventHub& hub) {
    if (!sink_) return;
    Inputs inputs;
    hub.read_state([&](const HubState& state) {
        // A missing preference, a value that is not a string and "system" all leave inputs.locale
        // empty, which means the system locale is used below.
        if (auto it = state.preferences.find("general.locale"); it != state.preferences.end() && it->second.is_string()) {
            if (it->second.get_string() != "system") inputs.locale = std::string(it->second.get_string());
        }
        inputs.visible = state.shell.tray_available && state.shell.resident;
        inputs.armed_delay_secs = state.power.armed_delay_secs;
        inputs.countdown_remaining_secs = state.power.countdown_remaining_secs;
    });
    // previous_ is empty until the first publish, so the first refresh publishes even when the
    // inputs equal their defaults.
    if (previous_ && *previous_ == inputs) return;

    TrayModel model;
    if (!catalog_) {
        model = english_tray_model(
            cancel_label(std::string(kCancelShutdown.english), inputs.armed_delay_secs, inputs.countdown_remaining_secs),
            inputs.visible);
    } else {
        const std::string tag = inputs.locale ? *inputs.locale : logging::LocaleCatalog::system_locale(environment_);
        resolved_tag_ = catalog_->resolve_locale(tag);
        const logging::Localizer localizer{resolved_tag_, catalog_};
        const auto text = [&](const Label& label) { return logging::LocaleCatalog::lookup(localizer, label.key); };
        model = {text(kShowWindow),
                 text(kSettings),
                 text(kPauseAll),
                 text(kResumeAll),
                 text(kRestart),
                 text(kExit),
                 cancel_label(text(kCancelShutdown), inputs.armed_delay_secs, inputs.countdown_remaining_secs),
                 inputs.visible};
    }
    sink_->publish(model);
    previous_ = std::move(inputs);
}

}  // namespace quorvale::agent::shell::tray_model
