// platform_rpc.hpp: the handlers of the methods that act on the machine the agent runs on:
// open and reveal files, file icons, system integrations and the sound preview.
// The platform work always runs on the blocking pool; the handlers only await and map it.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "gateway/dispatch.hpp"
#include "ports/platform_actions.hpp"
#include "ports/sound_preview.hpp"
#include "protocol/task.hpp"

namespace quorvale::agent::gateway {

namespace platform_rpc {

// {autostartSupported, autostartEnabled, fileAssociationSupported, torrentAssociated,
//  urlProtocolSupported, urlProtocols {magnet, ed2k, quorvale}, desktopExecutable}
json::value integration_status_value(const ports::PlatformIntegrationStatus& status);

// "daemon.task.get" {taskId} read as a task record; an unreadable answer is internal.
net::awaitable<Result<protocol::TaskDto, protocol::RpcErrorData>> get_task(daemon_client::EngineClient& daemon,
                                                                           std::string task_id);

}  // namespace platform_rpc

namespace rpc_error {

// WARN "sound preview failed" {value, error}, then the sound error's code, field and reason.
protocol::RpcErrorData from_sound_preview(std::string_view value, const ports::SoundError& error);

}  // namespace rpc_error

}  // namespace quorvale::agent::gateway
