// probe.hpp: the asynchronous half of the clipboard watch: handing links to capture, and asking
// the engine about doubtful ones first. Both reach the agent's own RPC surface in-process.
// At most two probes run at once across the whole watch; each gets 6 s once it holds its permit.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/clock.hpp"
#include "async/semaphore.hpp"
#include "base/result.hpp"
#include "clipboard_watch/classify.hpp"
#include "protocol/gateway_results.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::clipboard_watch {

namespace json = boost::json;
namespace net = boost::asio;

inline constexpr std::chrono::seconds kProbeTimeout{6};
inline constexpr std::size_t kProbePermits = 2;

// The gateway's in-process dispatch: runs one agent method (or forwards a "daemon." one).
class LocalDispatch {
public:
    virtual ~LocalDispatch() = default;
    virtual net::awaitable<Result<json::value, protocol::RpcErrorData>> dispatch_local(std::string method,
                                                                                      json::value params) = 0;
};

// {"request": {"url": links joined by line feeds}, "silent": false}
json::value submit_params(const std::vector<std::string>& links);

// One agent.capture.submit of all `links`; a refusal is logged, nothing is retried.
net::awaitable<void> submit_links(LocalDispatch& dispatch, std::vector<std::string> links);

// The task body of the links classified as downloads.
net::awaitable<void> submit_direct(std::shared_ptr<LocalDispatch> dispatch, std::vector<std::string> links);

// Whether a probe answer makes the link a download: "resource" does; "unknown" does when the
// last path segment of `finalUrl` has a download extension.
bool probe_says_download(const protocol::LinkProbeResult& result, const classify::ExtensionSet& extensions);

enum class ProbeOutcome { submitted, dropped, timed_out, failed, malformed, limiter_closed };

// The task body of one doubtful link.
net::awaitable<ProbeOutcome> probe_link(std::string link, std::shared_ptr<async::Semaphore> limiter,
                                        std::shared_ptr<LocalDispatch> dispatch,
                                        classify::SharedExtensionSet extensions, async::Clock& clock);

}  // namespace quorvale::agent::clipboard_watch
