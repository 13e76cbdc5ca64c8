// The daemon selection subscription follows the desktop clients and tray residency.
#include "shell/selection.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "shell_fakes.hpp"

namespace quorvale::agent::shell {
namespace {

using testing::FakeEngine;
using testing::empty_reply;
namespace json = boost::json;

// The context is built from hub, daemon and clock, so it has to stay declared after them. update()
// returns only when the coroutine has finished, so a test can read the daemon's calls straight
// after it.
struct SelectionFixture {
    SelectionFixture() : context(std::make_shared<ShellContext>(hub, daemon, clock, std::nullopt)), runtime(testing::make_runtime(1)) {}

    void update(bool force = false) { testing::run(*runtime, update_selection_subscription(context, force)); }

    testing::FakeEventHub hub;
    FakeEngine daemon{empty_reply()};
    async::ManualClock clock;
    std::shared_ptr<ShellContext> context;
    std::unique_ptr<async::Runtime> runtime;
};

TEST(SelectionSubscription, FollowsTheDesktopClients) {
    SelectionFixture f;
    f.context->desktop_clients.store(1);
    f.update();
    // A second client changes nothing, as the subscription is already on. Three updates therefore
    // lead to two calls.
    f.context->desktop_clients.store(2);
    f.update();
    f.context->desktop_clients.store(0);
    f.update();
    EXPECT_EQ(f.daemon.methods(), (std::vector<std::string>{"daemon.selection.subscribe", "daemon.selection.unsubscribe"}));
    ASSERT_TRUE(f.daemon.calls()[0].params.has_value());
    // The parameters are sent as an empty object and are not left out.
    EXPECT_EQ(*f.daemon.calls()[0].params, json::value(json::object()));
}

TEST(SelectionSubscription, TrayResidencyKeepsItWithoutClients) {
    SelectionFixture f;
    f.context->resident_in_tray.store(true);
    // Wanted and still off, so the forced call subscribes once and not twice.
    f.update(true);
    f.context->desktop_clients.store(1);
    f.update();
    // The last client leaves, but tray residency alone keeps the subscription, so no unsubscribe
    // is sent.
    f.context->desktop_clients.store(0);
    f.update();
    EXPECT_EQ(f.daemon.methods(), std::vector<std::string>{"daemon.selection.subscribe"});
    // A forced call re-sends it while wanted; while unwanted and off, it sends nothing.
    f.update(true);
    EXPECT_EQ(f.daemon.methods().size(), 2u);
    f.context->resident_in_tray.store(false);
    // This call switches the subscription off. The forced one after it finds nothing wanted and
    // nothing on, so it adds no second unsubscribe.
    f.update();
    f.update(true);
    EXPECT_EQ(f.daemon.methods(), (std::vector<std::string>{"daemon.selection.subscribe", "daemon.selection.subscribe",
                                                            "daemon.selection.unsubscribe"}));
}

TEST(SelectionSubscription, ADownLinkSendsNothingAndTheNextCallSubscribes) {
    SelectionFixture f;
    f.daemon.set_linked(false);
    f.context->desktop_clients.store(1);
    f.update();
    EXPECT_TRUE(f.daemon.calls().empty());
    f.daemon.set_linked(true);
    // Not forced. It subscribes only because the call made while the link was down did not mark
    // the subscription as on.
    f.update();
    EXPECT_EQ(f.daemon.methods(), std::vector<std::string>{"daemon.selection.subscribe"});
}

TEST(SelectionSubscription, AFailedCallIsDeferredAndRetried) {
    log::ScopedCapture capture;
    SelectionFixture f;
    f.daemon.push_reply(Err(protocol::RpcErrorData{protocol::RpcErrorCode::timeout, true}));
    f.context->desktop_clients.store(1);
    f.update();
    ASSERT_EQ(capture.count("selection subscription deferred"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message != "selection subscription deferred") continue;
        EXPECT_EQ(record.level, log::Level::debug);
        EXPECT_EQ(record.field("code"), "timeout");
        EXPECT_EQ(record.field("method_name"), "daemon.selection.subscribe");
    }
    // The scripted timeout is used up, so this retry gets the default empty reply and succeeds.
    // The third update then has nothing left to send, and the count stays at 2.
    f.update();
    EXPECT_EQ(f.daemon.methods().size(), 2u);
    f.update();
    EXPECT_EQ(f.daemon.methods().size(), 2u);
}

}  // namespace
}  // namespace quorvale::agent::shell
