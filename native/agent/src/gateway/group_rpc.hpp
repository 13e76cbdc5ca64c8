// group_rpc.hpp: agent.capture.createGroup: one task group created in the daemon from a pending
// capture, with the items the user kept.
// The daemon work runs in a task of its own, so a creation that has begun ends even when the
// client goes away; a per-capture permit lets only one creation (or resolve) proceed at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "gateway/dispatch.hpp"
#include "capture/pending_captures.hpp"
#include "ports/captures.hpp"
#include "daemon_client/engine_client.hpp"
#include "protocol/create_task.hpp"
#include "protocol/download_request.hpp"
#include "protocol/group_create.hpp"

namespace quorvale::agent::gateway::capture {

// A relative path that stays inside its folder: not empty, no drive prefix, no control
// characters (C0, DEL, C1), and no empty, "." or ".." part between slashes or backslashes.
bool is_safe_relative_path(std::string_view text) noexcept;

// The first broken item rule; the error is "capture cannot create the selected group".
bool items_are_acceptable(const std::vector<protocol::GroupItemRequest>& items) noexcept;

// A capture that can become a group: a plain GET without body or audio track.
bool is_plain_get(const protocol::DownloadRequest& download) noexcept;

// The group as the daemon gets it: the capture's address, its cookies, referrer and headers
// where the group gives none, the group's own headers over them, and Basic authorization from
// the task form's user.
void complete_group_request(protocol::CreateGroupRequest& group, const protocol::DownloadRequest& download,
                            const protocol::CreateTaskRequest& context);

struct SiteCredentials {
    std::string site;
    std::string user;
    std::string pass;
};

// Everything the group worker owns.
struct GroupCreation {
    protocol::CreateGroupRequest request;
    std::string transaction_id;
    agent::capture::GroupPermitHold permit;
    std::optional<SiteCredentials> credentials;
    std::shared_ptr<daemon_client::EngineClient> daemon;
    std::shared_ptr<agent::capture::PendingCaptures> captures;
    std::shared_ptr<agent::capture::CaptureOutcomes> outcomes;
    std::optional<event_hub::EventHub> hub;
};

// Creates the group, removes the capture (outcome created), saves the site credentials and
// gives the permit back; the group id, or the daemon's error (the capture stays queued), or
// "capture transaction not found" when the capture was gone once the group existed.
net::awaitable<Result<std::string, ports::CaptureConfirmError>> run_group_job(GroupCreation creation);

}  // namespace quorvale::agent::gateway::capture
