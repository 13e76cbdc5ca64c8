// handles.cpp: the runtime-side posts to the main thread.
// Each handle's mutex keeps its posts in call order; a launcher and its table senders share one.
#include "shell/host/handles.hpp"

#include "base/log.hpp"
#include "shell/host/log_target.hpp"

namespace quorvale::agent::shell::host {

void send_hotkey_message(SharedProxy& shared, TrayLoopEvent event) {
    std::lock_guard lock(shared.mutex);
    if (!shared.proxy.send_event(std::move(event))) kLog.debug("tray event loop closed before hotkey message");
}

void LoopTrayModelSink::publish(const TrayModel& model) {
    std::lock_guard lock(mutex_);
    if (!proxy_.send_event(ModelUpdate{model})) kLog.trace("tray event loop closed before model update");
}

void HotkeyTableSender::send(std::vector<hotkey::HotkeyBinding> bindings) {
    send_hotkey_message(*shared_, HotkeyTable{std::move(bindings)});
}

void HotkeyTableSender::register_hotkeys(std::vector<hotkey::HotkeyRegistration> registrations) {
    send(hotkey::bindings_of(registrations));
}

std::unique_ptr<hotkey::HotkeyRegistrar> LoopHotkeyBackendLauncher::start(std::shared_ptr<hotkey::HotkeyReporter> reporter) {
    send_hotkey_message(*shared_, HotkeySpawn{std::move(reporter)});
    return std::make_unique<HotkeyTableSender>(shared_);
}

}  // namespace quorvale::agent::shell::host
