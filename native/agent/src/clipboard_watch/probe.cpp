// probe.cpp: handing copied links to capture, and asking the engine about doubtful ones first.
// Every link handed over is settled in the watch's RecentLinks: queued, or released to be taken again.
// The permit is given back as soon as the probe call ends, so a slow capture never holds up the
// next probe.
#include "clipboard_watch/probe.hpp"

#include <unordered_set>

#include <boost/json/object.hpp>

#include "clipboard_watch/log_target.hpp"
#include "clipboard_watch/web_url.hpp"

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

namespace {

// The normalized addresses of the captures waiting for confirmation; none when they cannot be listed.
net::awaitable<std::unordered_set<std::string>> pending_links(LocalDispatch& dispatch) {
    std::unordered_set<std::string> links;
    auto listed = co_await dispatch.dispatch_local("agent.capture.list", json::object());
    if (!listed.ok() || !listed.value().is_array()) co_return links;
    for (const auto& entry : listed.value().as_array()) {
        const auto* object = entry.if_object();
        const auto* url = object ? object->if_contains("url") : nullptr;
        if (url && url->is_string()) links.insert(classify::normalize_link(url->as_string()));
    }
    co_return links;
}

// Tells how one agent.capture.submit went; the first refusal of a hand-over is logged.
class Submitter {
public:
    explicit Submitter(LocalDispatch& dispatch) : dispatch_(dispatch) {}

    net::awaitable<bool> submit(const std::vector<std::string>& links) {
        auto outcome = co_await dispatch_.dispatch_local("agent.capture.submit", submit_params(links));
        if (outcome.ok()) co_return true;
        if (!logged_) {
            kLog.warn("clipboard capture rejected", {{"code", protocol::debug_name(outcome.error().code)}});
            logged_ = true;
        }
        co_return false;
    }

private:
    LocalDispatch& dispatch_;
    bool logged_ = false;
};

}  // namespace

net::awaitable<void> submit_links(LocalDispatch& dispatch, std::vector<std::string> links, RecentLinks& recent) {
    const auto pending = co_await pending_links(dispatch);
    std::vector<std::string> fresh;
    for (auto& link : links) {
        if (pending.contains(classify::normalize_link(link))) {
            recent.queued(link);
        } else {
            fresh.push_back(std::move(link));
        }
    }
    if (fresh.empty()) co_return;
    Submitter submitter(dispatch);
    const bool all_queued = co_await submitter.submit(fresh);
    if (all_queued) {
        for (const auto& link : fresh) recent.queued(link);
        co_return;
    }
    if (fresh.size() == 1) {
        recent.released(fresh.front());
        co_return;
    }
    for (const auto& link : fresh) {
        const std::vector<std::string> one{link};
        const bool queued = co_await submitter.submit(one);
        if (queued) {
            recent.queued(link);
        } else {
            recent.released(link);
        }
    }
}

net::awaitable<void> submit_direct(std::shared_ptr<LocalDispatch> dispatch, std::vector<std::string> links,
                                   std::shared_ptr<RecentLinks> recent) {
    co_await submit_links(*dispatch, std::move(links), *recent);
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

namespace {

// The probe of one doubtful link, and its submission when the engine says it is a download.
net::awaitable<ProbeOutcome> probe_and_submit(const std::string& link, async::Semaphore& limiter,
                                              LocalDispatch& dispatch, const classify::ExtensionSet& extensions,
                                              RecentLinks& recent, async::Clock& clock) {
    auto permit = co_await limiter.acquire();
    if (!permit.ok()) {
        kLog.warn("clipboard probe limiter closed", {{"error", async::SemaphoreClosed::text}});
        co_return ProbeOutcome::limiter_closed;
    }
    json::object params;
    params["url"] = link;
    std::string method = "daemon.link.probe";
    auto call = dispatch.dispatch_local(std::move(method), json::value(std::move(params)));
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
    if (!probe_says_download(result.value(), extensions)) co_return ProbeOutcome::dropped;
    std::vector<std::string> one{link};
    co_await submit_links(dispatch, std::move(one), recent);
    co_return ProbeOutcome::submitted;
}

}  // namespace

net::awaitable<ProbeOutcome> probe_link(std::string link, std::shared_ptr<async::Semaphore> limiter,
                                        std::shared_ptr<LocalDispatch> dispatch,
                                        classify::SharedExtensionSet extensions, std::shared_ptr<RecentLinks> recent,
                                        async::Clock& clock) {
    // A submitted link was settled by submit_links; any other outcome leaves it free to be taken again.
    const ProbeOutcome outcome = co_await probe_and_submit(link, *limiter, *dispatch, *extensions, *recent, clock);
    if (outcome != ProbeOutcome::submitted) recent->released(link);
    co_return outcome;
}

}  // namespace quorvale::agent::clipboard_watch
