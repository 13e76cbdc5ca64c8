// fake_mdns.hpp: an in-memory mDNS platform for tests: it records every responder created, every
// record registered and every shutdown, fails where a test asks it to, and lets a test feed a browse.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/discovery/responder.hpp"

namespace quorvale::link::discovery::testing {

// What one fake responder was asked to do. The platform and the responder share it, so a test can
// still read it after the responder has been destroyed.
struct FakeResponderLog {
    std::vector<ServiceInfo> registered;
    std::vector<std::string> browsed;
    int shutdowns = 0;
    // Set by browse and cleared by shutdown. In between, a test sends events through it to play
    // the network.
    std::optional<async::Sender<BrowseEvent>> browse_sender;
};

// Hands out responders that write to logs kept here. The public fields are read at the moment of
// each call, so a test can change them between calls to make a later one fail. The platform must
// outlive its responders, which refer back to it.
class FakePlatform final : public MdnsPlatform {
public:
    std::optional<std::string> fail_create;                                   // the responder's text
    std::function<std::optional<std::string>(const ServiceInfo&)> fail_register;  // text, or nothing to accept
    std::optional<std::string> fail_browse;
    std::size_t browse_capacity = 1024;

    Result<std::unique_ptr<MdnsResponder>, LinkError> create_responder() override {
        std::lock_guard lock(mutex_);
        // Checked before a log is added, so a failed attempt does not count in created().
        if (fail_create) return Err(link_error(LinkErrc::io, *fail_create));
        logs_.push_back(std::make_shared<FakeResponderLog>());
        return std::unique_ptr<MdnsResponder>(std::make_unique<Responder>(*this, logs_.back()));
    }

    std::size_t created() const {
        std::lock_guard lock(mutex_);
        return logs_.size();
    }
    // Logs are indexed in order of creation, from 0; at() throws for a responder that was never
    // created.
    std::shared_ptr<FakeResponderLog> responder(std::size_t index) const {
        std::lock_guard lock(mutex_);
        return logs_.at(index);
    }

private:
    class Responder final : public MdnsResponder {
    public:
        Responder(FakePlatform& platform, std::shared_ptr<FakeResponderLog> log)
            : platform_(platform), log_(std::move(log)) {}
        Result<void, LinkError> register_service(const ServiceInfo& info) override {
            // A refused service returns before the push, so registered holds accepted ones only.
            if (platform_.fail_register) {
                if (auto text = platform_.fail_register(info)) return Err(link_error(LinkErrc::io, *text));
            }
            log_->registered.push_back(info);
            return {};
        }
        Result<BrowseStream, LinkError> browse(std::string_view service_type) override {
            if (platform_.fail_browse) return Err(link_error(LinkErrc::io, *platform_.fail_browse));
            log_->browsed.emplace_back(service_type);
            auto [sender, receiver] = async::channel<BrowseEvent>(platform_.browse_capacity);
            // Keeps the sending end for the test. A second browse replaces the sender of the
            // first.
            log_->browse_sender.emplace(std::move(sender));
            // A structured binding is not moved implicitly on return, so the move has to be
            // spelled out.
            return std::move(receiver);
        }
        Result<void, LinkError> shutdown() override {
            // Counts each call, which lets a test notice a second shutdown.
            ++log_->shutdowns;
            log_->browse_sender.reset();  // the stream ends as a real responder's does
            return {};
        }

    private:
        FakePlatform& platform_;
        std::shared_ptr<FakeResponderLog> log_;
    };

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeResponderLog>> logs_;
};

}  // namespace quorvale::link::discovery::testing
