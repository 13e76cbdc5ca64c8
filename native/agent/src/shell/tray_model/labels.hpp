// labels.hpp: the tray labels service: turns the language setting, the power-off arming and
// countdown, and the tray's residency into the TrayModel the menu shows, publishing only on change.
// Without a sink (no tray) it does nothing; without a catalog it shows the built-in English labels.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/environment.hpp"
#include "logging/locale.hpp"
#include "shell/agent_port.hpp"
#include "shell/tray_model/model.hpp"

namespace quorvale::agent::shell::tray_model {

using CatalogLoader = std::function<Result<std::shared_ptr<const logging::LocaleCatalog>, logging::LocaleError>()>;

// "mm:ss" with minutes uncapped: 75 gives "01:15", 7500 gives "125:00".
std::string format_remaining(std::uint64_t seconds);

// The labels when no catalog could be loaded.
TrayModel english_tray_model(const std::optional<std::string>& cancel_shutdown, bool visible);

class TrayLabels {
public:
    explicit TrayLabels(std::shared_ptr<TrayModelSink> sink, CatalogLoader loader = &logging::LocaleCatalog::load_embedded,
                        const Environment& environment = process_environment());

    // Reads the inputs under the hub's lock and publishes a new model when they changed.
    void refresh(EventHub& hub);

private:
    struct Inputs {
        std::optional<std::uint64_t> armed_delay_secs;
        std::optional<std::uint64_t> countdown_remaining_secs;
        std::optional<std::string> locale;
        bool visible = false;
        bool operator==(const Inputs&) const = default;
    };

    std::shared_ptr<TrayModelSink> sink_;
    std::shared_ptr<const logging::LocaleCatalog> catalog_;  // null: built-in English
    std::string resolved_tag_;
    const Environment& environment_;
    std::optional<Inputs> previous_;
};

}  // namespace quorvale::agent::shell::tray_model
