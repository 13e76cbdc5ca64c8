// probe.cpp: handing copied links to capture, and asking the engine about doubtful ones first.
// The permit is given back as soon as the probe call ends, so a slow capture never holds up the
// next probe.
#include "clipboard_watch/probe.hpp"

#include <boost/json/object.hpp>

#include "clipboard_watch/log_target.hpp"
#include "clipboard_watch/web_url.hpp"

// g++ 12 flags Asio's coroutine frames once they grow large: the frame's own operator new takes
// the memory from aligned_alloc and its operator delete gives it back to free, which is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvale::agent::clipboard_watch {

json::value submit_params(const std::vector<std::string>& links) {
    std::string joined;
    for (const auto& link : links) {
        if (!joined.empty()) joined += '\n';
        joined += link;
    }
    json::object request;
    request["url"] = joined;
    json::object params;
    params["request"] = std::move(request);
    params["silent"] = false;
    return params;
}

net::awaitable<void> submit_links(LocalDispatch& dispatch, std::vector<std::string> links) {
    auto params = submit_params(links);
    std::string method = "agent.capture.submit";
    auto outcome = co_await dispatch.dispatch_local(std::move(method), std::move(params));
    if (!outcome.ok()) {
        kLog.warn("clipboard capture rejected", {{"code", protocol::debug_name(outcome.error().code)}});
    }
}

net::awaitable<void> submit_direct(std::shared_ptr<LocalDispatch> dispatch, std::vector<std::string> links) {
    co_await submit_links(*dispatch, std::move(links));
}

bool probe_says_download(const protocol::LinkProbeResult& result, const classify::ExtensionSet& extensions) {
    switch (result.verdict) {
        case protocol::LinkProbeVerdict::resource: return true;
        case protocol::LinkProbeVerdict::not_resource: return false;
        case protocol::LinkProbeVerdict::unknown: break;
    }
    const auto final_url = web_url::parse(result.final_url);
    if (!final_url) return false;
    const auto segments = final_url->path_segments();
    if (segments.empty()) return false;
    const auto extension = classify::file_extension(segments.back());
    return extension && classify::is_download_extension(extensions, *extension);
}

net::awaitable<ProbeOutcome> probe_link(std::string link, std::shared_ptr<async::Semaphore> limiter,
                                        std::shared_ptr<LocalDispatch> dispatch,
                                        classify::SharedExtensionSet extensions, async::Clock& clock) {
    auto permit = co_await limiter->acquire();
    if (!permit.ok()) {
        kLog.warn("clipboard probe limiter closed", {{"error", async::SemaphoreClosed::text}});
        co_return ProbeOutcome::limiter_closed;
    }
    json::object params;
    params["url"] = link;
    std::string method = "daemon.link.probe";
    auto call = dispatch->dispatch_local(std::move(method), json::value(std::move(params)));
    const async::Clock::duration limit = kProbeTimeout;
    auto answer = co_await async::with_timeout(clock, limit, std::move(call));
    permit->release();

    if (!answer) {
        kLog.debug("clipboard link probe timed out");
        co_return ProbeOutcome::timed_out;
    }
    if (!answer->ok()) {
        kLog.debug("clipboard link probe failed", {{"code", protocol::debug_name(answer->error().code)}});
        co_return ProbeOutcome::failed;
    }
    auto result = protocol::LinkProbeResult::from_value(answer->value());
    if (!result.ok()) {
        kLog.warn("clipboard link probe result malformed", {{"error", result.error()}});
        co_return ProbeOutcome::malformed;
    }
    if (!probe_says_download(result.value(), *extensions)) co_return ProbeOutcome::dropped;
    std::vector<std::string> one{std::move(link)};
    co_await submit_links(*dispatch, std::move(one));
    co_return ProbeOutcome::submitted;
}

}  // namespace quorvale::agent::clipboard_watch
