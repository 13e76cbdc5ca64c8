// placeholder.cpp: the start's one line about the placeholder host.
#include "api_host/placeholder.hpp"

#include "base/log.hpp"

namespace quorvale::agent::api_host {

namespace {

constexpr log::Logger kApiHostLog("quorvale_agent::api_host");

}  // namespace

std::shared_ptr<PlaceholderApiHost> PlaceholderApiHost::create() {
    kApiHostLog.info("management API host is a placeholder: host operations answer unavailable",
                     {{"host", "PlaceholderApiHost"}});
    return std::make_shared<PlaceholderApiHost>();
}

}  // namespace quorvale::agent::api_host
