// device_meta.hpp: keeps the cloud's record of this device (its download folder, path style and
// version) current. Facts are sent only when they differ from what this account last accepted,
// so the many events that might change them cost nothing when they did not.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/clock.hpp"
#include "async/shutdown_token.hpp"
#include "base/environment.hpp"
#include "base/result.hpp"
#include "cloud/client.hpp"
#include "event_hub/event_hub.hpp"

namespace quorvale::agent::device_meta {

namespace net = boost::asio;
namespace json = boost::json;

inline constexpr std::chrono::milliseconds kTriggerDelay{500};
inline constexpr std::chrono::seconds kRetryDelay{30};

// The facts of one report. The account id names whose record they were sent to.
struct DeviceMetaReport {
    std::string account_id;
    std::optional<std::string> default_save_dir;
    std::string app_version;
    std::string path_style;

    bool operator==(const DeviceMetaReport&) const = default;
};

// {defaultSaveDir (or null), pathStyle, appVersion}, in that order; the account is not sent.
json::value report_body(const DeviceMetaReport& report);

// The current user's download folder: XDG_DOWNLOAD_DIR of user-dirs.dirs (in XDG_CONFIG_HOME,
// else ~/.config), else ~/Downloads; nothing without a home directory.
std::optional<std::string> user_download_dir(const Environment& env);

// The engine's `default_save_dir` without surrounding white space, else the user's download folder.
std::optional<std::string> default_save_dir(std::optional<std::string> engine_value,
                                            const std::function<std::optional<std::string>()>& user_dir);

// What the task needs of the cloud, apart so that its rules can be run against a fake.
class DeviceMetaCloud {
public:
    virtual ~DeviceMetaCloud() = default;
    virtual net::awaitable<std::optional<std::string>> current_account_id() = 0;
    virtual net::awaitable<Result<void, cloud::CloudError>> patch_current(json::value body) = 0;
};

struct DeviceMetaContext {
    std::shared_ptr<DeviceMetaCloud> cloud;
    event_hub::EventHub hub;
    async::ShutdownToken shutdown;
    async::Clock* clock = nullptr;  // the system clock when null
    std::function<std::optional<std::string>()> user_dir;
};

// The cloud client as the task uses it.
std::shared_ptr<DeviceMetaCloud> cloud_port(cloud::CloudApiClient client);

// Reports at once, then after each trigger (500 ms later) and 30 s after a failure; ends with
// the shutdown token.
net::awaitable<void> run(DeviceMetaContext context);

}  // namespace quorvale::agent::device_meta
