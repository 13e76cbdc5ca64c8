// start_platform.hpp: the desktop actions of this machine (opener, login item, handler
// registrations), and the one-time move of a legacy login item in tray mode.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/environment.hpp"
#include "platform/process.hpp"
#include "runtime/start_adapters.hpp"

namespace quorvale::agent::runtime {

std::shared_ptr<OwnedDesktopPlatform> start_platform(const Environment& env, platform::ProcessRunner& runner,
                                                     const std::filesystem::path& agent_dir);

// Retargets a legacy login item; a failure is logged and the start goes on.
boost::asio::awaitable<void> migrate_legacy_autostart(std::shared_ptr<OwnedDesktopPlatform> platform);

}  // namespace quorvale::agent::runtime
