// deliveries.cpp: the path of one page of the account's notification delivery log, newest first.
#include <algorithm>

#include "cloud/account.hpp"

namespace quorvale::agent::cloud::deliveries {

std::string page_path(const protocol::CloudNotifyDeliveriesParams& params) {
    std::uint32_t size = 50;
    if (params.limit) size = *params.limit == 0 ? 1 : std::min<std::uint32_t>(*params.limit, 100);
    std::string path = "/api/v1/notifications/deliveries?limit=" + std::to_string(size);
    if (params.before && !params.before->empty()) path += "&before=" + url_encode_component(*params.before);
    return path;
}

}  // namespace quorvale::agent::cloud::deliveries
