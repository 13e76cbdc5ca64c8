// cloud_notify.hpp: what the gateway uses of cloud notifications.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "ports/cloud_results.hpp"
#include "protocol/cloud_notify_params.hpp"

namespace quorvale::agent::ports {

namespace json = boost::json;
namespace net = boost::asio;

// Cloud notifications; values are the records' result forms.
class CloudNotify {
public:
    // Lets an implementation be destroyed through a pointer to this interface.
    virtual ~CloudNotify() = default;
    // An Asio coroutine starts suspended, so an implementation written as one does nothing until
    // its awaitable is awaited; dropping the result drops the call.
    virtual net::awaitable<CloudResult<json::value>> get_state() = 0;
    virtual net::awaitable<CloudResult<json::value>> refresh() = 0;
    // The params come by value, here and below, so a coroutine keeps its own copy in its frame and
    // the caller's object may end while the call is suspended.
    virtual net::awaitable<CloudResult<json::value>> set_reporting(protocol::CloudNotifyReportingParams params) = 0;
    virtual net::awaitable<CloudResult<json::value>> set_privacy(protocol::CloudNotifyPrivacyParams params) = 0;
    virtual net::awaitable<CloudResult<json::value>> create_channel(protocol::CloudNotifyChannelCreateParams params) = 0;
    virtual net::awaitable<CloudResult<json::value>> update_channel(protocol::CloudNotifyChannelUpdateParams params) = 0;
    // Success carries no value, so the caller learns only whether it failed and, through
    // CloudError, why.
    virtual net::awaitable<CloudResult<void>> delete_channel(protocol::CloudNotifyChannelIdParams params) = 0;
    virtual net::awaitable<CloudResult<json::value>> test_channel(protocol::CloudNotifyChannelIdParams params) = 0;
    virtual net::awaitable<CloudResult<json::value>> send_email_code(protocol::CloudNotifyEmailCodeParams params) = 0;
    virtual net::awaitable<CloudResult<void>> verify_email(protocol::CloudNotifyEmailVerifyParams params) = 0;
    virtual net::awaitable<CloudResult<json::value>> telegram_bind_start() = 0;
    // Asks once per call; its params are a type of their own, while the start takes none.
    virtual net::awaitable<CloudResult<json::value>> telegram_bind_status(
        protocol::CloudNotifyTelegramBindStatusParams params) = 0;
    virtual net::awaitable<CloudResult<json::value>> deliveries(protocol::CloudNotifyDeliveriesParams params) = 0;
};

}  // namespace quorvale::agent::ports
