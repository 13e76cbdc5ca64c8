// start_link.cpp: the device link's port and probe rounds, and the mDNS platform it announces on.
#include "runtime/start_link.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include "async/wait_any.hpp"
#include "base/log.hpp"
#include "link/discovery/system_responder.hpp"
#include "device_link/link_ops.hpp"
#include "device_link/link_rpc.hpp"
#include "device_link/service/control_check.hpp"

namespace quorvale::agent::runtime {

namespace {

constexpr log::Logger kStartLinkLog("quorvale_agent::link::service");

// The state file holds the identity seed and every link secret: only its owner may read it, even
// when someone loosened it since the last write (every write makes it 0600 again).
void keep_state_file_private(const std::filesystem::path& path) {
    struct stat info {};
    // The mask 077 picks the group and other bits: 0644 leaves 044 and goes on to the chmod, 0600
    // leaves 0 and returns. A file that cannot be examined, such as one not yet written, is left
    // alone.
    if (::stat(path.c_str(), &info) != 0 || (info.st_mode & 077) == 0) return;
    // A failure is only logged, so the start goes on with the mode the file had.
    if (::chmod(path.c_str(), 0600) != 0) {
        kStartLinkLog.warn("could not make the agent state file private",
                           {{"path", path.string()}, {"error", std::error_code(errno, std::generic_category())}});
    }
}

boost::asio::awaitable<void> forward_roster_changes(async::WatchReceiver<std::uint64_t> changes,
                                                   std::weak_ptr<ports::LinkService> target,
                                                   async::ShutdownToken shutdown) {
    while (!shutdown.is_cancelled()) {
        // The index follows the argument order: 0 is the shutdown, 1 the roster.
        const std::size_t woken = co_await async::wait_any(shutdown.cancelled_source(), changes.changed_source());
        if (woken == 0) co_return;
        if (!changes.has_changed()) co_return;  // the roster's sender is gone
        // Marks the value as seen; without this the same change would still count as new, and the
        // loop would notify again at once. Several changes before a wake give one notification.
        changes.borrow_and_update();
        // The weak pointer keeps this task from holding the service alive. That the service has
        // gone is noticed at the next roster change, which ends the task.
        auto service = target.lock();
        if (!service) co_return;
        service->notify_roster_changed();
    }
}

}  // namespace

std::shared_ptr<device_link::StartLinkPort> start_link(const async::Executor& executor, LinkStart start, ShutdownTasks& tasks) {
    keep_state_file_private(start.store.data_dir()->state_path);
    auto port = std::make_shared<device_link::StartLinkPort>(executor, start.env, start.server_mode, start.local, start.store, start.hub);
    // QUORVALE_MDNS switches multicast off altogether: no responder is ever made then.
    if (quorvale::link::discovery::mdns_enabled_by(start.env)) {
        port->set_mdns_platform([] { return quorvale::link::discovery::system_mdns_platform(); });
    }
    auto ops = std::make_shared<device_link::LinkOps>(port, start.hub, start.env);
    // The port has to hold `ops` before `link_gateway_service` runs, because that function takes
    // them from the port.
    port->set_ops(ops);
    std::weak_ptr<device_link::LinkOps> weak_ops = ops;
    // The hook is stored in the port's service, so it holds `ops` weakly and does not prolong
    // their life; a pairing reported after they are gone starts no exchange.
    port->service()->set_paired_hook([weak_ops](const std::string& fingerprint) {
        if (auto running = weak_ops.lock()) running->spawn_exchange_with(fingerprint);
    });
    tasks.background.emplace_back("device link", async::spawn(executor, device_link::LinkOps::probe_task(ops, start.shutdown)));
    return port;
}

std::shared_ptr<ports::DeviceLink> link_gateway_service(std::shared_ptr<device_link::StartLinkPort> port) {
    // Fetched before the call below, since the order in which arguments are evaluated is not fixed
    // and `port` might already have been moved from.
    auto ops = port->ops();
    return std::make_shared<device_link::LinkRpc>(std::move(port), std::move(ops));
}

std::shared_ptr<ports::LinkService> start_link_credentials(const async::Executor& executor,
                                                             std::shared_ptr<device_link::StartLinkPort> port,
                                                             const LinkStart& start, ShutdownTasks& tasks) {
    auto credentials = ports::LinkService::create(
        ports::LinkServiceOptions{.advertise_override = start.env.get(device_link::kAdvertiseVariable),
                                    .gateway_endpoint = start.local,
                                    .server_mode = start.server_mode},
        start.env);
    // The credential engine asks for the link engine through this weak pointer on each use, so it
    // does not keep the port alive and gets null once the port has gone.
    std::weak_ptr<device_link::StartLinkPort> weak = port;
    credentials->start(std::make_shared<device_link::service::ControlCredentialEngine>(
        [weak] { auto running = weak.lock(); return running ? running->engine() : nullptr; }));
    // A session admitted with a credential checks it again whenever the roster changes.
    auto roster = port->service()->roster_changes();
    // `credentials` converts to a weak pointer for the task, so ownership stays with the pointer
    // returned here and its copies.
    tasks.background.emplace_back("device link",
                                  async::spawn(executor, forward_roster_changes(std::move(roster), credentials, start.shutdown)));
    return credentials;
}

}  // namespace quorvale::agent::runtime
