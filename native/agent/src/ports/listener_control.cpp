// listener_control.cpp: the errors of a listener change.
// A bind failure keeps its system error as the source, so the kind survives the display text.
#include "ports/listener_control.hpp"

namespace quorvale::agent::ports {

GatewayRestartError bind_failure(std::error_code code) {
    return GatewayRestartError(protocol::GatewayListenerErrc::bind, {code.message()}, Error(SystemError(code)));
}

GatewayRestartError restart_failure(std::string text) {
    return GatewayRestartError(protocol::GatewayListenerErrc::restart, {std::move(text)});
}

bool is_address_in_use(const GatewayRestartError& error) {
    if (error.kind() != protocol::GatewayListenerErrc::bind) return false;
    const auto* system = dynamic_cast<const SystemError*>(error.source());
    // Compared by condition, so the operating system's own error number counts as well.
    return system != nullptr && system->code() == std::errc::address_in_use;
}

}  // namespace quorvale::agent::ports
