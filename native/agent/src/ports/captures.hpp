// captures.hpp: the capture error and what the capture methods use of the capture entry and the
// settings it reads. The pending queue and the outcome record they share live in capture/.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "protocol/download_request.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::ports {

namespace json = boost::json;
namespace net = boost::asio;

// ---------------------------------------------------------------------------------------------
// CaptureConfirmError

enum class CaptureErrc {
    queue_full,              // "capture confirmation queue is full"
    not_found,               // "capture transaction not found"
    already_creating_group,  // "capture transaction is already creating a group"
    cannot_create_group,     // "capture cannot create the selected group"
    daemon_create_failed,    // "daemon capture create failed: {}" with the daemon's error data
    json,                    // a JSON error, "{} at line {} column {}"
    platform,                // a platform error's text
    invalid_url,             // "capture url is invalid": too long, or holding a control character
};

struct CaptureConfirmError {
    CaptureErrc kind = CaptureErrc::platform;
    std::optional<protocol::RpcErrorData> daemon;  // daemon_create_failed
    std::string detail;                           // json and platform

    static CaptureConfirmError of(CaptureErrc kind) { return CaptureConfirmError{kind, std::nullopt, {}}; }
    static CaptureConfirmError daemon_failed(protocol::RpcErrorData data) {
        return CaptureConfirmError{CaptureErrc::daemon_create_failed, std::move(data), {}};
    }

    std::string display() const;
    bool operator==(const CaptureConfirmError&) const = default;
};

// ---------------------------------------------------------------------------------------------
// CaptureHost: the capture entry and the settings the capture methods read.

// 0 creates or resumes at once without the capture preferences; 2 applies them and parks the
// downloads for the prompt. (1 is the browser bridge's and the management API's.)
enum class SubmitMode : std::uint8_t { immediate = 0, bridge = 1, prompt = 2 };

// What the capture methods read under the agent-state lock.
struct CaptureSettings {
    json::object preferences;                        // the agent's preference map (dotted keys)
    std::map<std::string, std::string> daemon_config;  // the daemon configuration the state keeps
    std::string fallback_download_dir;               // the agent's own download directory
};

class CaptureHost {
public:
    virtual ~CaptureHost() = default;

    // The capture entry: {"taskIds": [...]} or {"transactionIds": [...]}; publishes its own events.
    virtual net::awaitable<Result<json::value, CaptureConfirmError>> submit(protocol::DownloadRequest download,
                                                                           SubmitMode mode) = 0;
    virtual net::awaitable<CaptureSettings> read_settings() = 0;
};

}  // namespace quorvale::agent::ports
