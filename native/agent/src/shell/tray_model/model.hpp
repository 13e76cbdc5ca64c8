// model.hpp: the tray menu's texts and visibility, as the runtime computes them and the main
// thread applies them. Compared member by member: an equal model changes nothing.
#pragma once

#include <optional>
#include <string>

namespace quorvale::agent::shell::tray_model {

struct TrayModel {
    std::string show_window;
    std::string settings;
    std::string pause_all;
    std::string resume_all;
    std::string restart;
    std::string exit;
    std::optional<std::string> cancel_shutdown;  // absent: the item is not in the menu
    bool visible = false;

    bool operator==(const TrayModel&) const = default;
};

// TrayModelSink: carries a model to the main thread, where the tray applies it. Never blocks.
class TrayModelSink {
public:
    virtual ~TrayModelSink() = default;
    virtual void publish(const TrayModel& model) = 0;
};

}  // namespace quorvale::agent::shell::tray_model
