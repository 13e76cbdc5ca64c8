// handler_registry_test.cpp: taking and handing over the URL schemes and the torrent file type in
// the handler table, the refusals and their texts, and the table kept in a file.
#include "platform/handler_registry.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "platform_test_support.hpp"

namespace quorvale::agent::platform {
namespace {

// Exercises HandlerRegistrations over a handler table and JsonFileHandlerRegistry over a real
// file. The usual path is to seed the table with set_entry, take or hand over a scheme or the
// torrent type, then read the default handler and open command back from the table and the outcome
// from the captured log. HandlerRegistrations gets the agent's own identifier through a callback
// and, in one test, its program path through a second one, so a test can withhold either. The
// table holds the state between calls, which is why a fresh HandlerRegistrations sees what an
// earlier one did.
constexpr std::string_view kOwn = "com.quorvale.app";

class HandlerRegistrationsTest : public ::testing::Test {
protected:
    // Builds a new object on every call, over the one table_. The lambda reads own_ when it is
    // invoked, so changing own_ inside a test is enough to change the identifier.
    HandlerRegistrations registrations() {
        return HandlerRegistrations(table_, [this] { return own_; });
    }

    MemoryHandlerRegistry table_;
    // Reset by a test to act as a process that has no bundle identifier.
    std::optional<std::string> own_ = std::string(kOwn);
};

TEST_F(HandlerRegistrationsTest, OnlyTheThreeSchemesInExactCaseAreKnown) {
    // Near misses: wrong case, a foreign scheme, nothing at all and a trailing space. Both
    // directions must refuse them, so the scheme is checked on a hand-over too.
    for (const std::string_view scheme : {"Magnet", "gopher", "", "magnet "}) {
        for (const bool enabled : {true, false}) {
            auto result = registrations().set_url_scheme_registered(scheme, enabled);
            ASSERT_FALSE(result.ok()) << scheme;
            EXPECT_EQ(result.error(), PlatformErrc::unknown_url_scheme);
            // The scheme is appended exactly as given, so the empty one leaves a text ending in
            // the colon and a space.
            EXPECT_EQ(result.error().display(), "unknown URL scheme: " + std::string(scheme));
        }
    }
    // A refused scheme must leave no entry behind in the table.
    EXPECT_EQ(table_.default_handler(HandlerKind::url_scheme, "Magnet"), std::nullopt);
}

TEST_F(HandlerRegistrationsTest, RegisteringMakesTheAgentTheDefault) {
    log::ScopedCapture logs;
    for (const auto scheme : kUrlSchemes) {
        ASSERT_TRUE(registrations().set_url_scheme_registered(scheme, true).ok()) << scheme;
        EXPECT_EQ(table_.default_handler(HandlerKind::url_scheme, scheme), std::string(kOwn));
        EXPECT_TRUE(registrations().is_default_url_handler(scheme));
    }
    // Fatal on a wrong count because back() on an empty record list would be undefined. The next
    // check also fixes the order of kUrlSchemes: "quorvale" has to be the last one taken.
    ASSERT_EQ(logs.count("registered URL protocol"), 3u);
    EXPECT_EQ(logs.records().back().field("scheme"), "quorvale");
    EXPECT_EQ(logs.records().back().field("bundle_id"), kOwn);
    // Taking all the schemes must not touch the torrent type, which has its own entry.
    EXPECT_FALSE(registrations().is_default_torrent_handler());

    ASSERT_TRUE(registrations().set_torrent_association(true).ok());
    // The type is spelled out here instead of using kTorrentContentType, so a change of that
    // constant shows up.
    EXPECT_EQ(table_.default_handler(HandlerKind::content_type, "org.bittorrent.torrent"), std::string(kOwn));
    EXPECT_TRUE(registrations().is_default_torrent_handler());
    EXPECT_EQ(logs.count("associated .torrent with Quorvale"), 1u);
}

TEST_F(HandlerRegistrationsTest, TheDefaultIsComparedIgnoringCase) {
    table_.set_entry(HandlerKind::url_scheme, "ed2k", {.default_handler = "COM.Quorvale.APP", .handlers = {}});
    EXPECT_TRUE(registrations().is_default_url_handler("ed2k"));
    // One character longer than the agent's identifier: the whole string has to match, not just
    // its start.
    table_.set_entry(HandlerKind::url_scheme, "ed2k", {.default_handler = "com.quorvale.app2", .handlers = {}});
    EXPECT_FALSE(registrations().is_default_url_handler("ed2k"));
    // With no identifier of its own the agent cannot be the default, even when the table holds the
    // very name it would have had.
    own_.reset();
    table_.set_entry(HandlerKind::url_scheme, "ed2k", {.default_handler = std::string(kOwn), .handlers = {}});
    EXPECT_FALSE(registrations().is_default_url_handler("ed2k"));
}

TEST_F(HandlerRegistrationsTest, WithoutABundleIdentifierTakingIsUnsupportedAndGivingUpDoesNothing) {
    own_.reset();
    log::ScopedCapture logs;
    const auto scheme = registrations().set_url_scheme_registered("magnet", true);
    ASSERT_FALSE(scheme.ok());
    EXPECT_EQ(scheme.error().display(),
              "platform integration unsupported: quorvale-agent is not running inside an app bundle");
    const auto torrent = registrations().set_torrent_association(true);
    ASSERT_FALSE(torrent.ok());
    EXPECT_EQ(torrent.error(), PlatformErrc::unsupported);
    // Without an identifier the agent cannot hold anything, so giving up succeeds as a no-op while
    // taking is an error.
    EXPECT_TRUE(registrations().set_url_scheme_registered("magnet", false).ok());
    EXPECT_TRUE(registrations().set_torrent_association(false).ok());
    // The capture spans all four calls, so neither the refusals nor the no-ops may log.
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(HandlerRegistrationsTest, ARefusedSetReportsTheSystemStatus) {
    // The number set here has to come back unchanged in both error texts; only the system call
    // they name differs between a scheme and the torrent type.
    table_.fail_sets_with(-54);
    const auto scheme = registrations().set_url_scheme_registered("magnet", true);
    ASSERT_FALSE(scheme.ok());
    EXPECT_EQ(scheme.error(), PlatformErrc::failed);
    EXPECT_EQ(scheme.error().display(),
              "platform integration failed: LSSetDefaultHandlerForURLScheme failed (OSStatus=-54)");
    const auto torrent = registrations().set_torrent_association(true);
    ASSERT_FALSE(torrent.ok());
    EXPECT_EQ(torrent.error().display(),
              "platform integration failed: LSSetDefaultRoleHandlerForContentType failed (OSStatus=-54)");
}

TEST_F(HandlerRegistrationsTest, HandingASchemeOverPicksTheFirstOtherHandler) {
    // One hand-over: the table entry before it, the log message it must cause and the default
    // expected afterwards.
    struct Case {
        const char* name;
        std::optional<std::string> current;
        std::vector<std::string> handlers;
        std::string message;
        std::optional<std::string> after;
    };
    // In the last row the list is walked in order: "COM.QUORVALE.APP" is the agent itself once
    // case is ignored, "" is no usable handler, so "org.example.client" is taken and "org.last" is
    // not reached. With only the agent listed there is no successor, and the default stays.
    const Case cases[] = {
        {"another client holds it", "org.other.client", {"org.other.client", std::string(kOwn)},
         "URL protocol not registered to Quorvale, skipping removal", "org.other.client"},
        {"nobody holds it", std::nullopt, {}, "URL protocol not registered to Quorvale, skipping removal", std::nullopt},
        {"only the agent", std::string(kOwn), {"COM.QUORVALE.APP"},
         "no other handler installed; Quorvale stays the system default", std::string(kOwn)},
        {"successor after own and empty", std::string(kOwn), {"COM.QUORVALE.APP", "", "org.example.client", "org.last"},
         "handed URL protocol over", "org.example.client"},
    };
    for (const auto& c : cases) {
        // A table and a log capture per row keep the count of one exact, since two rows expect the
        // same message.
        MemoryHandlerRegistry table;
        table.set_entry(HandlerKind::url_scheme, "magnet", {.default_handler = c.current, .handlers = c.handlers});
        log::ScopedCapture logs;
        HandlerRegistrations registrations(table, [] { return std::optional<std::string>(kOwn); });
        // Having nothing to hand over is reported through the log and still counts as success.
        ASSERT_TRUE(registrations.set_url_scheme_registered("magnet", false).ok()) << c.name;
        EXPECT_EQ(table.default_handler(HandlerKind::url_scheme, "magnet"), c.after) << c.name;
        ASSERT_EQ(logs.count(c.message), 1u) << c.name;
        EXPECT_EQ(logs.records().back().field("scheme"), "magnet") << c.name;
    }
}

TEST_F(HandlerRegistrationsTest, HandingTheTorrentTypeOver) {
    // One capture covers the three steps below; each step logs a different message, so each count
    // stays at one.
    log::ScopedCapture logs;
    table_.set_entry(HandlerKind::content_type, kTorrentContentType,
                     {.default_handler = "org.example.torrentapp", .handlers = {}});
    ASSERT_TRUE(registrations().set_torrent_association(false).ok());
    EXPECT_EQ(logs.count(".torrent not associated to Quorvale, skipping removal"), 1u);

    table_.set_entry(HandlerKind::content_type, kTorrentContentType,
                     {.default_handler = std::string(kOwn), .handlers = {std::string(kOwn)}});
    ASSERT_TRUE(registrations().set_torrent_association(false).ok());
    EXPECT_EQ(logs.count("no other .torrent handler installed; Quorvale stays the system default"), 1u);
    EXPECT_TRUE(registrations().is_default_torrent_handler());

    // The first listed handler is the agent in another case, so the second one becomes the
    // successor.
    table_.set_entry(HandlerKind::content_type, kTorrentContentType,
                     {.default_handler = std::string(kOwn), .handlers = {"Com.Quorvale.App", "org.example.torrentapp"}});
    ASSERT_TRUE(registrations().set_torrent_association(false).ok());
    EXPECT_EQ(table_.default_handler(HandlerKind::content_type, kTorrentContentType), "org.example.torrentapp");
    ASSERT_EQ(logs.count("handed .torrent association over"), 1u);
    EXPECT_EQ(logs.records().back().field("successor"), "org.example.torrentapp");
}

TEST(HandlerCommandTest, TakingRecordsTheAgentsCommandAndHandingOverDropsIt) {
    const std::filesystem::path program = "/opt/quorvale/quorvale-agent";
    struct Case {
        HandlerKind kind;
        std::string_view key;
        std::string_view argument;
    };
    // The placeholder goes with the kind: schemes are opened with "%u" and the torrent type with
    // "%f".
    const Case cases[] = {{HandlerKind::url_scheme, "magnet", "%u"},
                          {HandlerKind::url_scheme, "ed2k", "%u"},
                          {HandlerKind::url_scheme, "quorvale", "%u"},
                          {HandlerKind::content_type, kTorrentContentType, "%f"}};
    MemoryHandlerRegistry table;
    HandlerRegistrations registrations(table, [] { return std::optional<std::string>(kOwn); },
                                       [&] { return std::optional<std::filesystem::path>(program); });
    // Shares the table with the object above but cannot tell its program path.
    HandlerRegistrations unknown_program(table, [] { return std::optional<std::string>(kOwn); },
                                         [] { return std::optional<std::filesystem::path>(); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const bool scheme = c.kind == HandlerKind::url_scheme;
        // Starts with another application as default, with a command of its own, so the take-over
        // has to replace that command. Its place in the handler list is what makes it the
        // successor later.
        table.set_entry(c.kind, c.key, {.default_handler = "org.other", .handlers = {"org.other"}, .command = {"/usr/bin/other", "%u"}});
        ASSERT_TRUE((scheme ? registrations.set_url_scheme_registered(c.key, true) : registrations.set_torrent_association(true)).ok());
        EXPECT_EQ(table.open_command(c.kind, c.key), (std::vector<std::string>{program.string(), std::string(c.argument)}));

        // Giving it back to the other application leaves no command of the agent's behind.
        ASSERT_TRUE((scheme ? registrations.set_url_scheme_registered(c.key, false) : registrations.set_torrent_association(false)).ok());
        EXPECT_EQ(table.default_handler(c.kind, c.key), "org.other");
        // The other application's earlier command is not restored either; the list ends up empty.
        EXPECT_EQ(table.open_command(c.kind, c.key), std::vector<std::string>{});

        // A program that cannot be told records no command rather than a wrong one.
        ASSERT_TRUE((scheme ? unknown_program.set_url_scheme_registered(c.key, true) : unknown_program.set_torrent_association(true)).ok());
        EXPECT_EQ(table.open_command(c.kind, c.key), std::vector<std::string>{});
    }
}

TEST_F(HandlerRegistrationsTest, AnUnreadableHandlerListFailsTheHandOver) {
    // The agent has to be the default in both entries, otherwise the hand-over would stop at the
    // skip message before it reads the list.
    table_.set_entry(HandlerKind::url_scheme, "magnet", {.default_handler = std::string(kOwn), .handlers = {}});
    table_.set_entry(HandlerKind::content_type, kTorrentContentType, {.default_handler = std::string(kOwn), .handlers = {}});
    table_.fail_lists_with("array item 1 is not a string");
    // Both calls run while the braced list is built, before the first check in the loop.
    for (auto result : {registrations().set_url_scheme_registered("magnet", false),
                        registrations().set_torrent_association(false)}) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().display(), "platform action failed: array item 1 is not a string");
    }
    // A failed hand-over leaves the agent as the default.
    EXPECT_TRUE(registrations().is_default_url_handler("magnet"));
}

TEST(JsonFileHandlerRegistryTest, TheTableLivesInTheFile) {
    TempDir dir;
    const auto file = dir.path() / "handlers.json";
    // The file does not exist yet; it reads as an empty table instead of raising an error.
    JsonFileHandlerRegistry missing(file);
    EXPECT_EQ(missing.bundle_identifier(), std::nullopt);
    EXPECT_EQ(missing.default_handler(HandlerKind::url_scheme, "magnet"), std::nullopt);

    // A scheme's entry is keyed by "url:" and its name, and the agent's identifier sits beside the
    // handlers in the same file.
    write_file(file, R"({"bundleIdentifier":"com.quorvale.app","handlers":{"url:magnet":{"default":"org.other","handlers":["org.other"]}}})");
    JsonFileHandlerRegistry table(file);
    EXPECT_EQ(table.bundle_identifier(), "com.quorvale.app");
    EXPECT_EQ(table.default_handler(HandlerKind::url_scheme, "magnet"), "org.other");
    // Zero means the change was saved; other values stand for failure.
    ASSERT_EQ(table.set_default_handler(HandlerKind::content_type, kTorrentContentType, "com.quorvale.app",
                                        {"/opt/q/quorvale-agent", "%f"}),
              0);

    // A second object sees only what reached the file. The identifier and the magnet entry must
    // have survived the rewrite that added the torrent type.
    JsonFileHandlerRegistry reread(file);
    EXPECT_EQ(reread.bundle_identifier(), "com.quorvale.app");
    EXPECT_EQ(reread.default_handler(HandlerKind::content_type, kTorrentContentType), "com.quorvale.app");
    EXPECT_EQ(reread.all_handlers(HandlerKind::url_scheme, "magnet").value(), std::vector<std::string>{"org.other"});
    EXPECT_EQ(reread.open_command(HandlerKind::content_type, kTorrentContentType),
              (std::vector<std::string>{"/opt/q/quorvale-agent", "%f"}));
    // The magnet entry was written without a command, which reads as an empty list.
    EXPECT_EQ(reread.open_command(HandlerKind::url_scheme, "magnet"), std::vector<std::string>{});

    // A change that cannot be saved is refused, and the file keeps what it had.
    std::filesystem::create_directory(dir.path() / "table");
    JsonFileHandlerRegistry unsavable(dir.path() / "table");  // a folder where the file should be
    EXPECT_NE(unsavable.set_default_handler(HandlerKind::url_scheme, "magnet", "com.quorvale.app", {}), 0);

    // This object answered from valid contents before, so finding nothing now shows that a lookup
    // goes back to the file and that unparsable text counts as an empty table.
    write_file(file, "not json");
    EXPECT_EQ(reread.default_handler(HandlerKind::url_scheme, "magnet"), std::nullopt);
}

}  // namespace
}  // namespace quorvale::agent::platform
