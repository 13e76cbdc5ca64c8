// client_port.hpp: the supervisor as the daemon connection task sees it.
// The do-not-launch switch is the supervisor's quitting flag, set once by the full quit.
#pragma once

#include <memory>

#include "daemon_client/supervisor_port.hpp"
#include "supervisor/supervisor.hpp"

namespace quorvale::agent::supervisor {

namespace net = boost::asio;

class ClientPort final : public daemon_client::SupervisorPort {
public:
    explicit ClientPort(std::shared_ptr<supervisor::DaemonSupervisor> supervisor,
                        platform::ProcessRunner& runner = platform::system_process_runner())
        : supervisor_(std::move(supervisor)), runner_(runner) {}

    net::awaitable<bool> daemon_running() override;
    std::uint32_t quick_exits() const override { return supervisor_->quick_exits(); }
    // Called once a link to the daemon is up: the daemon of the current start came up.
    void reset_quick_exits() override {
        supervisor_->reset_quick_exits();
        supervisor_->note_linked();
    }
    void stopping_daemon() override { supervisor_->settle_current_start(); }
    bool no_launch() const override { return supervisor_->quitting(); }
    net::awaitable<bool> spawn_daemon(std::optional<std::uint64_t>& launch_generation,
                                      std::uint64_t& launch_count) override;
    net::awaitable<Result<std::string, Error>> run_command_output(std::string_view program,
                                                                  std::vector<std::string> args) override;
    net::awaitable<Result<bool, Error>> run_command_status(std::string_view program,
                                                           std::vector<std::string> args) override;

private:
    std::shared_ptr<supervisor::DaemonSupervisor> supervisor_;
    platform::ProcessRunner& runner_;
};

}  // namespace quorvale::agent::supervisor
