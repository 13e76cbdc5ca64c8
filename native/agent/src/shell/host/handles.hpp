// handles.hpp: what the main thread and the agent runtime hand each other: the event loop's own
// events, the runtime-side handles that post to the main thread (tray model, hotkey backend and
// tables), and the ShellHostHandles the tray host gives the runtime when it starts it.
// Posting never waits; a post after the loop has ended is dropped with a log line.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "hotkey/controller.hpp"
#include "hotkey/registrar.hpp"
#include "platform/event_loop.hpp"
#include "protocol/agent_status.hpp"
#include "shell/tray_action.hpp"
#include "shell/tray_model/model.hpp"

namespace quorvale::agent::shell::host {

using tray_model::TrayModel;

// TrayLoopEvent: the event loop's own events, posted through a proxy.
struct ModelUpdate {
    TrayModel model;
};
struct RuntimeCompletion {};
struct HotkeySpawn {
    std::shared_ptr<hotkey::HotkeyReporter> reporter;
};
struct HotkeyTable {
    std::vector<hotkey::HotkeyBinding> bindings;
};
struct MenuRequest {};
using TrayLoopEvent = std::variant<ModelUpdate, RuntimeCompletion, HotkeySpawn, HotkeyTable, MenuRequest>;

using TrayEventLoop = platform::EventLoop<TrayLoopEvent>;
using TrayLoopProxy = platform::EventLoopProxy<TrayLoopEvent>;
using HostLoopEvent = platform::LoopEvent<TrayLoopEvent>;

// HotkeyBackendLauncher: asks the main thread for the hotkey backend; the registrar it returns
// sends later tables there (the HotkeyTableSender), also when the request itself was lost.
class HotkeyBackendLauncher {
public:
    virtual ~HotkeyBackendLauncher() = default;
    virtual std::unique_ptr<hotkey::HotkeyRegistrar> start(std::shared_ptr<hotkey::HotkeyReporter> reporter) = 0;
};

// ShellHostHandles: what the main thread hands to the runtime.
struct ShellHostHandles {
    std::shared_ptr<tray_model::TrayModelSink> tray_model_sink;  // only when the tray was built
    std::shared_ptr<HotkeyBackendLauncher> hotkey_launcher;      // always under the tray host
    std::optional<TrayActionReceiver> tray_actions;              // always under the tray host
    std::optional<protocol::TrayUnavailableReason> tray_unavailable_reason;
    bool started_at_login = false;
    // Posts links handed over by a later start as the loop's open-URLs event; false once it ended.
    std::function<bool(std::vector<std::string>)> open_urls;
};

// The proxy clone of the hotkey handles, behind the mutex a launcher shares with its table senders.
struct SharedProxy {
    explicit SharedProxy(TrayLoopProxy p) : proxy(std::move(p)) {}
    std::mutex mutex;
    TrayLoopProxy proxy;
};

// Posts one hotkey event under the shared mutex.
void send_hotkey_message(SharedProxy& shared, TrayLoopEvent event);

// TrayModelSink over a proxy clone.
class LoopTrayModelSink final : public tray_model::TrayModelSink {
public:
    explicit LoopTrayModelSink(TrayLoopProxy proxy) : proxy_(std::move(proxy)) {}
    void publish(const TrayModel& model) override;

private:
    std::mutex mutex_;
    TrayLoopProxy proxy_;
};

// HotkeyTableSender: posts whole tables; registered with the hotkey controller as its registrar.
class HotkeyTableSender final : public hotkey::HotkeyRegistrar {
public:
    explicit HotkeyTableSender(std::shared_ptr<SharedProxy> shared) : shared_(std::move(shared)) {}

    void send(std::vector<hotkey::HotkeyBinding> bindings);

    // HotkeyRegistrar
    void register_hotkeys(std::vector<hotkey::HotkeyRegistration> registrations) override;

private:
    std::shared_ptr<SharedProxy> shared_;
};

class LoopHotkeyBackendLauncher final : public HotkeyBackendLauncher {
public:
    explicit LoopHotkeyBackendLauncher(TrayLoopProxy proxy) : shared_(std::make_shared<SharedProxy>(std::move(proxy))) {}

    std::unique_ptr<hotkey::HotkeyRegistrar> start(std::shared_ptr<hotkey::HotkeyReporter> reporter) override;

private:
    std::shared_ptr<SharedProxy> shared_;
};

}  // namespace quorvale::agent::shell::host
