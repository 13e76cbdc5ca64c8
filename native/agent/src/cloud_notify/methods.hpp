// methods.hpp: the thirteen cloud-notification methods of the gateway, and the service as the
// gateway's CloudNotify slot. Each answers its record in result form, or the cloud's error.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "cloud_notify/service.hpp"
#include "ports/cloud_notify.hpp"
#include "protocol/cloud_notify_params.hpp"

namespace quorvale::agent::cloud_notify {

using Handle = std::shared_ptr<CloudNotifyService>;
template <typename T>
using Answer = net::awaitable<Result<T, CloudError>>;

// The state as it is, waking the overview refresh (or else the catalog refresh) when it is stale.
net::awaitable<protocol::CloudNotifyStateDto> get_state(Handle service);
// The preferences are stored first; a switch turned off takes effect at once, even when the
// store cannot be written (the method then answers that error).
Answer<protocol::CloudNotifyStateDto> set_reporting(Handle service, protocol::CloudNotifyReportingParams params);
Answer<protocol::CloudNotifyStateDto> set_privacy(Handle service, protocol::CloudNotifyPrivacyParams params);
Answer<protocol::CloudNotifyChannelDto> create_channel(Handle service, protocol::CloudNotifyChannelCreateParams params);
Answer<protocol::CloudNotifyChannelDto> update_channel(Handle service, protocol::CloudNotifyChannelUpdateParams params);
Answer<void> delete_channel(Handle service, protocol::CloudNotifyChannelIdParams params);
Answer<protocol::CloudNotifyTestResult> test_channel(Handle service, protocol::CloudNotifyChannelIdParams params);
Answer<protocol::CloudNotifyTelegramBindDto> telegram_bind_start(Handle service);
Answer<protocol::CloudNotifyTelegramBindStatusDto> telegram_bind_status(Handle service,
                                                                        protocol::CloudNotifyTelegramBindStatusParams params);
Answer<protocol::CloudNotifyEmailCodeResult> send_email_code(Handle service, protocol::CloudNotifyEmailCodeParams params);
Answer<void> verify_email(Handle service, protocol::CloudNotifyEmailVerifyParams params);
Answer<protocol::CloudNotifyDeliveriesPage> deliveries(Handle service, protocol::CloudNotifyDeliveriesParams params);

std::shared_ptr<ports::CloudNotify> gateway_service(Handle service);

}  // namespace quorvale::agent::cloud_notify
