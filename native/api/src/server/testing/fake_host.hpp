// fake_host.hpp: a host for tests of the routes: it answers /ping's two operations from its
// members and records every external download, answering the rest as a host with nothing behind it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/unavailable_host.hpp"

namespace quorvale::api::test_hosts {

// FakeHost: answers /ping's two operations from its members and records every external download.
class FakeHost final : public UnavailableHost {
public:
    std::optional<std::string> language;
    std::optional<LinkIdentity> link;
    // What the next external download answers; none is success.
    std::optional<ApiHostError> submit_error;

    std::vector<protocol::DownloadRequest> submitted() const {
        std::lock_guard lock(mutex_);
        return submitted_;
    }

    net::awaitable<std::optional<std::string>> ui_language() override { co_return language; }
    net::awaitable<std::optional<LinkIdentity>> link_identity() override { co_return link; }
    HostResult<void> submit_external_download(protocol::DownloadRequest request) override {
        {
            std::lock_guard lock(mutex_);
            submitted_.push_back(std::move(request));
        }
        if (submit_error) co_return Err(*submit_error);
        co_return Result<void, ApiHostError>{};
    }

private:
    mutable std::mutex mutex_;
    std::vector<protocol::DownloadRequest> submitted_;
};

}  // namespace quorvale::api::test_hosts
