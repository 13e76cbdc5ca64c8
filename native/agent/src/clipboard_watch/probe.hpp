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
#include "clipboard_watch/recent_links.hpp"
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

// Hands `links` to capture through agent.capture.submit. A link already pending (by its normalized
// form) is not queued again and counts as queued; the rest go in one submission, and when capture
// refuses that (its queue has no room for all of them, say) each goes on its own, so those that
// fit are queued. Every link is then queued() or released() in `recent`; a refusal is logged once.
net::awaitable<void> submit_links(LocalDispatch& dispatch, std::vector<std::string> links, RecentLinks& recent);

// The task body of the links classified as downloads.
net::awaitable<void> submit_direct(std::shared_ptr<LocalDispatch> dispatch, std::vector<std::string> links,
                                   std::shared_ptr<RecentLinks> recent);

// Whether a probe answer makes the link a download: "resource" does; "unknown" does when the
// last path segment of `finalUrl` has a download extension.
bool probe_says_download(const protocol::LinkProbeResult& result, const classify::ExtensionSet& extensions);

enum class ProbeOutcome { submitted, dropped, timed_out, failed, malformed, limiter_closed };

// The task body of one doubtful link; the link is released in `recent` unless it was submitted.
net::awaitable<ProbeOutcome> probe_link(std::string link, std::shared_ptr<async::Semaphore> limiter,
                                        std::shared_ptr<LocalDispatch> dispatch,
                                        classify::SharedExtensionSet extensions, std::shared_ptr<RecentLinks> recent,
                                        async::Clock& clock);

}  // namespace quorvale::agent::clipboard_watch
