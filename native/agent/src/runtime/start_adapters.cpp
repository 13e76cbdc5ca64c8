// start_adapters.cpp: the forwarding adapters of the start.
// The fallback to the published endpoint reuses the client's own paths, so it reaches the same daemon.
#include "runtime/start_adapters.hpp"

#include "daemon_client/endpoint.hpp"
#include "platform/desktop.hpp"
#include "platform/executable.hpp"
#include "daemon_client/link_socket.hpp"
#include "update/restart.hpp"

namespace quorvale::agent::runtime {

namespace net = boost::asio;

// Keeps three outcomes apart: a failed read is an error, nothing published is a success holding an
// empty optional, and a published endpoint yields its url.
net::awaitable<Result<std::optional<std::string>, std::string>> ClientPublishedDaemon::find_published() {
    auto found = co_await daemon_client::read_published(paths_, false);
    if (!found.ok()) co_return Err(std::move(found).error());
    if (!found.value()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(found.value()->url);
}

net::awaitable<Result<void, std::string>> ClientPublishedDaemon::request_shutdown(std::string url) {
    // The connector is held in a local because the call below receives the dereferenced object.
    // The coroutine frame keeps it alive until the awaited request has finished.
    auto connector = daemon_client::websocket_connector();
    co_return co_await daemon_client::DaemonClient::request_shutdown(paths_, std::move(url), *connector,
                                                                    async::system_clock());
}

void HubSoundSettings::read_preferences(const std::function<void(const PreferenceValues&)>& read) {
    hub_.read_preferences(read);
}

// An awaitable starts lazily, so the state is armed when the caller awaits the result, not when
// arm is called. The same holds for disarm.
net::awaitable<bool> GatewayPower::arm(std::uint64_t delay_secs) { co_return state_->arm(delay_secs); }

net::awaitable<void> GatewayPower::disarm() {
    state_->disarm();
    // This statement is what makes the function a coroutine, as nothing else in the body awaits.
    co_return;
}

Result<void, ports::SoundError> PlayerSoundPreview::preview(std::string value) {
    auto played = sound::preview(value);
    if (played.ok()) return Result<void, ports::SoundError>{};
    using Gateway = ports::SoundErrc;
    // The switch has no default branch, so this starting value covers a kind that matches no case.
    // A new sound error would be reported as playback_failed until it gets its own case.
    Gateway kind = Gateway::playback_failed;
    switch (played.error().kind()) {
        case sound::SoundErrc::missing_file: kind = Gateway::file_missing; break;
        case sound::SoundErrc::unsupported: kind = Gateway::unsupported_platform; break;
        case sound::SoundErrc::failed: kind = Gateway::playback_failed; break;
        case sound::SoundErrc::invalid_value: kind = Gateway::invalid_value; break;
        case sound::SoundErrc::unsupported_file_type: kind = Gateway::unsupported_file_type; break;
    }
    // The arguments travel on unchanged, so a missing_file error becomes file_missing with its
    // original details.
    return Err(ports::SoundError(kind, played.error().args()));
}

// The flags are read one after another, not as one snapshot, so a quit requested during the call
// may show in some of them only. With for_update set and restart_requested clear, the returned
// restart_requested is still true.
gateway::LifecycleFlags GatewayLifecycle::flags() const {
    gateway::LifecycleFlags flags;
    flags.quit_requested = context_->requested.load();
    // A quit asked for by an installed update restarts as well as one asked for by the shell.
    flags.restart_requested = context_->restart_requested.load() || context_->for_update.load();
    flags.relaunch_planned = update::restart::process_slot().relaunch_planned();
    return flags;
}

}  // namespace quorvale::agent::runtime

namespace quorvale::agent::runtime {

// Members are built in the order the class declares them, so handler_table_ exists before
// handlers_, and actions_ comes last because it borrows the four before it. The first callback
// captures this, so the object must stay at one address for as long as handlers_ may call it.
OwnedDesktopPlatform::OwnedDesktopPlatform(const Environment& env, platform::ProcessRunner& runner,
                                           const std::filesystem::path& handler_table)
    : opener_(runner),
      autostart_(platform::autostart::system_seams(env, runner)),
      handler_table_(handler_table),
      handlers_(handler_table_,
                [this] {
                    // An agent nested in the desktop application registers the application.
                    auto exe = platform::current_executable();
                    // When the executable's path cannot be found, the agent counts as not nested.
                    const bool nested = exe.ok() && platform::outer_bundle_macos_dir(exe.value()).has_value();
                    return platform::handler_bundle_identifier(handler_table_.bundle_identifier(), nested);
                },
                [] {
                    auto exe = platform::current_executable();
                    // A failed lookup becomes an empty optional here, and its error is dropped.
                    return exe.ok() ? std::optional<std::filesystem::path>(exe.value()) : std::nullopt;
                }),
      integration_(),
      actions_(opener_, autostart_, handlers_, integration_) {}

}  // namespace quorvale::agent::runtime
