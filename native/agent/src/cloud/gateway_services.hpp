// gateway_services.hpp: the cloud client as the gateway's cloud-account methods use it.
#pragma once

#include <memory>

#include "cloud/account.hpp"
#include "ports/cloud_services.hpp"

namespace quorvale::agent::cloud {

std::shared_ptr<gateway::services::CloudAuth> make_gateway_auth(CloudApiClient client);
std::shared_ptr<gateway::services::CloudApi> make_gateway_api(CloudApiClient client, DeviceWakeups wakeups);

}  // namespace quorvale::agent::cloud
