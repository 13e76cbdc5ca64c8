// gateway_services.hpp: the cloud client as the gateway's cloud-account methods use it.
#pragma once

#include <memory>

#include "cloud/account.hpp"
#include "ports/cloud_api.hpp"
#include "ports/cloud_auth.hpp"

namespace quorvale::agent::cloud {

std::shared_ptr<ports::CloudAuth> make_gateway_auth(CloudApiClient client);
std::shared_ptr<ports::CloudApi> make_gateway_api(CloudApiClient client, DeviceWakeups wakeups);

}  // namespace quorvale::agent::cloud
