// start_adapters.hpp: the small bridges the start puts between services that were built apart:
// the full quit's way to the daemon's published endpoint, the sound service's preference source, and the
// gateway's lifecycle hook.
// Each adapter only forwards; none keeps state of its own.
#pragma once

#include <memory>

#include "base/environment.hpp"
#include "daemon_client/client.hpp"
#include "gateway/frames.hpp"
#include "gateway/desktop_platform.hpp"
#include "ports/power.hpp"
#include "ports/sound_preview.hpp"
#include "platform/autostart.hpp"
#include "platform/handler_registry.hpp"
#include "platform/integration_standin.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "power/power.hpp"
#include "lifecycle/lifecycle.hpp"
#include "event_hub/event_hub.hpp"
#include "sound/service.hpp"

namespace quorvale::agent::runtime {

// The full quit's fallback to the daemon's published endpoint, under the client's own paths.
class ClientPublishedDaemon final : public lifecycle::PublishedDaemon {
public:
    explicit ClientPublishedDaemon(daemon_client::DaemonPaths paths) : paths_(std::move(paths)) {}

    boost::asio::awaitable<Result<std::optional<std::string>, std::string>> find_published() override;
    boost::asio::awaitable<Result<void, std::string>> request_shutdown(std::string url) override;

private:
    daemon_client::DaemonPaths paths_;
};

// The agent preferences in the hub's tables, for the sound service.
class HubSoundSettings final : public sound::SoundSettingsSource {
public:
    explicit HubSoundSettings(event_hub::EventHub hub) : hub_(std::move(hub)) {}
    void read_preferences(const std::function<void(const PreferenceValues&)>& read) override;

private:
    event_hub::EventHub hub_;
};

// The gateway's quit request, and the flags that choose a session's close reason.
class GatewayLifecycle final : public ports::Lifecycle {
public:
    explicit GatewayLifecycle(std::shared_ptr<lifecycle::LifecycleContext> context) : context_(std::move(context)) {}
    void request_full_quit() override { lifecycle::request_full_quit(context_); }
    gateway::LifecycleFlags flags() const;

private:
    std::shared_ptr<lifecycle::LifecycleContext> context_;
};

// The gateway's power switch over the agent's power state.
class GatewayPower final : public ports::PowerControl {
public:
    explicit GatewayPower(std::shared_ptr<agent::power::PowerState> state) : state_(std::move(state)) {}
    boost::asio::awaitable<bool> arm(std::uint64_t delay_secs) override;
    boost::asio::awaitable<void> disarm() override;

private:
    std::shared_ptr<agent::power::PowerState> state_;
};

// The settings screen's sound preview through the process's sound player.
class PlayerSoundPreview final : public ports::SoundPreview {
public:
    Result<void, ports::SoundError> preview(std::string value) override;
};

// The desktop actions with the opener, the login item, the handler registrations and the
// integration stand-in they act through, kept together because the actions only borrow them.
// The handler table of this build is the file `handler_table` (see JsonFileHandlerRegistry).
class OwnedDesktopPlatform final : public ports::PlatformActions {
public:
    OwnedDesktopPlatform(const Environment& env, platform::ProcessRunner& runner,
                         const std::filesystem::path& handler_table);

    const platform::autostart::Autostart& autostart() const noexcept { return autostart_; }

    Result<void, platform::PlatformError> open_path(const std::filesystem::path& path, bool reveal) override {
        return actions_.open_path(path, reveal);
    }
    Result<void, platform::PlatformError> open_task(const std::filesystem::path& dir, std::string_view name) override {
        return actions_.open_task(dir, name);
    }
    Result<void, platform::PlatformError> reveal_task(const std::filesystem::path& dir, std::string_view name) override {
        return actions_.reveal_task(dir, name);
    }
    Result<std::vector<std::uint8_t>, platform::PlatformError> file_icon(const std::optional<std::string>& path,
                                                                         std::string_view extension,
                                                                         std::uint32_t size) override {
        return actions_.file_icon(path, extension, size);
    }
    ports::PlatformIntegrationStatus integration_status() override { return actions_.integration_status(); }
    Result<void, platform::PlatformError> set_autostart(bool enabled) override { return actions_.set_autostart(enabled); }
    Result<void, platform::PlatformError> set_file_association(bool enabled) override {
        return actions_.set_file_association(enabled);
    }
    Result<void, platform::PlatformError> set_url_protocol(std::string_view scheme, bool enabled) override {
        return actions_.set_url_protocol(scheme, enabled);
    }

private:
    platform::Opener opener_;
    platform::autostart::Autostart autostart_;
    platform::JsonFileHandlerRegistry handler_table_;
    platform::HandlerRegistrations handlers_;
    platform::IntegrationStandin integration_;
    gateway::DesktopPlatformActions actions_;
};

}  // namespace quorvale::agent::runtime
