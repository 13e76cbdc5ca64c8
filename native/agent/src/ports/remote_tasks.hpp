// remote_tasks.hpp: what the gateway uses of the remote-task service.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "ports/cloud_errors.hpp"
#include "protocol/gateway_params.hpp"

namespace quorvale::agent::ports {

namespace json = boost::json;
namespace net = boost::asio;

// The remote-task service: the task list, dispatch to another device and commands on its tasks.
class RemoteTasks {
public:
    virtual ~RemoteTasks() = default;
    virtual net::awaitable<Result<json::value, RemoteTaskError>> refresh() = 0;
    virtual net::awaitable<Result<json::value, RemoteTaskError>> dispatch(protocol::RemoteDispatchParams params) = 0;
    virtual net::awaitable<Result<void, RemoteTaskError>> command(protocol::RemoteCommandParams params) = 0;
    // Wakes one waiting connection loop of the remote-task stream, or the next one to wait.
    virtual void notify_reconnect() = 0;
};

}  // namespace quorvale::agent::ports
