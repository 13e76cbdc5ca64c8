// staged.hpp: the install task. It records the pending install, hands the verified package to
// the installer of this installation's kind, and either leaves the relaunch behind and asks the
// agent to quit, or takes the one failure road: a WARN line, the record removed, the status failed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "update/service.hpp"

namespace quorvale::agent::update::install {

// Writes "pending.json" in the updates folder durably, then empties `staging` when one is given.
boost::asio::awaitable<Result<void, std::string>> write_pending_record(std::shared_ptr<UpdateService> service,
                                                                       UpdateCandidate candidate,
                                                                       std::optional<std::filesystem::path> staging);
// Deletes "pending.json"; a failure is logged only.
boost::asio::awaitable<void> remove_pending_record(std::shared_ptr<UpdateService> service);


// Runs once per install; never fails: its outcome is the relaunch and quit, or the failed status.
boost::asio::awaitable<void> install_staged(std::shared_ptr<UpdateService> service, UpdateCandidate candidate);

}  // namespace quorvale::agent::update::install
