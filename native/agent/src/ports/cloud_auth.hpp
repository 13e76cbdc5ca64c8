// cloud_auth.hpp: what the cloud-account methods use of the cloud sign-in client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "ports/cloud_results.hpp"

namespace quorvale::agent::ports {

namespace json = boost::json;
namespace net = boost::asio;

// The cloud sign-in client. The sign-in steps answer the step's result value ({ok} or the
// device-verification step); the others the cloud's reply.
class CloudAuth {
public:
    virtual ~CloudAuth() = default;
    virtual net::awaitable<CloudResult<json::value>> login(json::value params) = 0;
    virtual net::awaitable<CloudResult<json::value>> login_verify(json::value params) = 0;
    virtual net::awaitable<CloudResult<json::value>> register_account(json::value params) = 0;
    virtual net::awaitable<CloudResult<json::value>> register_verify(json::value params) = 0;
    virtual net::awaitable<CloudResult<json::value>> verify_code(json::value params) = 0;
    virtual net::awaitable<CloudResult<json::value>> send_code(json::value params) = 0;
    virtual net::awaitable<CloudResult<json::value>> send_password_code(json::value params) = 0;
    virtual net::awaitable<CloudResult<void>> reset_password(json::value params) = 0;
    // The local session ends whatever the cloud answers.
    virtual net::awaitable<CloudResult<void>> logout() = 0;
};

}  // namespace quorvale::agent::ports
