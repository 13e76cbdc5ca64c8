// browser_bridge.cpp: the bridge as the runtime sees it: the socket service over the bridge
// context and the check of the relay's registration with the browsers.
#include "services/browser_bridge.hpp"

#include <boost/json/array.hpp>

#include "nmh/ipc.hpp"
#include "nmh/registration_check.hpp"
#include "nmh/log_target.hpp"

namespace quorvale::agent::services::browser_bridge {

namespace {

class SocketBridge final : public NmhBridge {
public:
    SocketBridge(BridgeContext context, std::optional<std::filesystem::path> socket_path, nmh::RegistryPlace place)
        : context_(std::move(context)), socket_path_(std::move(socket_path)), place_(std::move(place)) {}

    net::awaitable<Result<void, Error>> serve_ipc(async::ShutdownToken shutdown, NmhReadySender ready) override {
        BridgeContext context = context_;
        auto path = socket_path_;
        co_return co_await nmh::serve_ipc(std::move(context), std::move(path), std::move(shutdown), std::move(ready));
    }
    net::awaitable<RegistrationOutcome> ensure_registration(bool socket_ready) override {
        nmh::RegistryPlace place = place_;
        co_return co_await nmh::check_registration(std::move(place), socket_ready);
    }

private:
    BridgeContext context_;
    std::optional<std::filesystem::path> socket_path_;
    nmh::RegistryPlace place_;
};

class EmptySniffRules final : public SniffRuleSource {
public:
    boost::asio::awaitable<boost::json::object> serve_request(SniffHave, bool) override {
        boost::json::object errors;
        errors.emplace("official", nullptr);
        errors.emplace("community", nullptr);
        errors.emplace("revocations", nullptr);
        boost::json::object status;
        status.emplace("lastFetchUnix", nullptr);
        status.emplace("lastAttemptUnix", nullptr);
        status.emplace("lastError", nullptr);
        status.emplace("errors", std::move(errors));
        status.emplace("refreshing", false);
        boost::json::object answer;
        answer.emplace("official", nullptr);
        answer.emplace("community", nullptr);
        answer.emplace("revocations", nullptr);
        answer.emplace("status", std::move(status));
        co_return answer;
    }
};

}  // namespace

std::shared_ptr<SniffRuleSource> empty_sniff_rules() {
    nmh::kLog.info("placeholder: the signed sniff-rule documents are not fetched in this build; the bridge serves none",
                    {{"service", "sniff rules"}});
    return std::make_shared<EmptySniffRules>();
}

std::shared_ptr<NmhBridge> create(BridgeContext context, std::optional<std::filesystem::path> socket_path,
                                  nmh::RegistryPlace place) {
    return std::make_shared<SocketBridge>(std::move(context), std::move(socket_path), std::move(place));
}

}  // namespace quorvale::agent::services::browser_bridge
