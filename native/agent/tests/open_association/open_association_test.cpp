// The gate of system opens over a real hub: reading the association, the preferences that switch
// it off, the log line and the localised notice.
#include "open_association/open_association.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/log_capture.hpp"

namespace quorvale::agent::open_association {
namespace {

struct Notice {
    std::string title;
    std::string body;
    bool operator==(const Notice&) const = default;
};

// Builds a hub whose snapshot has only its preference values filled in, so each test states
// exactly the keys its outcome depends on.
event_hub::EventHub hub_with(std::map<std::string, boost::json::value> values) {
    protocol::AgentSnapshot snapshot;
    snapshot.preferences.values = std::move(values);
    return event_hub::EventHub(event_hub::AgentStateTables(std::move(snapshot)));
}

TEST(OpenAssociationTest, ReadsOnlyTheThreeNamesAsStrings) {
    struct Row {
        const char* params;
        // The outer optional says whether reading succeeds, the inner one whether an association
        // was named. In the rows, an empty std::optional<OpenAssociation> is therefore a
        // successful read of "none", while std::nullopt is a refusal.
        std::optional<std::optional<OpenAssociation>> read;  // nullopt: the invalid-argument error
    };
    // A missing key, parameters that are not an object and an explicit null all read as "no
    // association". Any other value must be exactly one of the three lower-case strings; "Torrent"
    // and the object form {"ed2k":null} are refused.
    const Row rows[] = {
        {R"({"url":"x"})", std::optional<OpenAssociation>()},
        {R"([1,2])", std::optional<OpenAssociation>()},
        {R"({"association":null})", std::optional<OpenAssociation>()},
        {R"({"association":"torrent"})", OpenAssociation::Torrent},
        {R"({"association":"magnet"})", OpenAssociation::Magnet},
        {R"({"association":"ed2k"})", OpenAssociation::Ed2k},
        {R"({"association":{"ed2k":null}})", std::nullopt},
        {R"({"association":"Torrent"})", std::nullopt},
        {R"({"association":"http"})", std::nullopt},
        {R"({"association":true})", std::nullopt},
        {R"({"association":{}})", std::nullopt},
        {R"({"association":{"ed2k":{}}})", std::nullopt},
        {R"({"association":{"ed2k":null,"magnet":null}})", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.params);
        auto read = read_association(boost::json::parse(row.params));
        // This has to be an ASSERT: the branches below dereference either the value or the error,
        // and both sides must agree on which one exists.
        ASSERT_EQ(read.ok(), row.read.has_value());
        if (read.ok()) {
            EXPECT_EQ(*read, *row.read);
        } else {
            EXPECT_EQ(read.error().code, protocol::RpcErrorCode::invalid_argument);
            EXPECT_FALSE(read.error().retryable);
            EXPECT_EQ(read.error().field, std::nullopt);
        }
    }
}

TEST(OpenAssociationTest, OnlyABooleanTrueSwitchesAnAssociationOff) {
    log::ScopedCapture capture;
    // The magnet preference holds the string "true", not a boolean, so it must not switch the
    // association off. The torrent one is a real true and does.
    auto hub = hub_with({{"torrent_assoc_user_disabled", true}, {"magnet_assoc_user_disabled", "true"}});
    std::vector<Notice> notices;
    const NoticePoster poster = [&](std::string title, std::string body) { notices.push_back({title, body}); };

    auto magnet = handle_system_open(hub, boost::json::parse(R"({"association":"magnet"})"), poster);
    ASSERT_TRUE(magnet.ok());
    EXPECT_EQ(*magnet, SystemOpen::proceed);
    // A request that names no association proceeds although torrent is switched off in the same
    // hub.
    auto plain = handle_system_open(hub, boost::json::parse(R"({"request":{"url":"x"}})"), poster);
    EXPECT_EQ(*plain, SystemOpen::proceed);
    auto bad = handle_system_open(hub, boost::json::parse(R"({"association":"Torrent"})"), poster);
    EXPECT_FALSE(bad.ok());
    // Checked before the torrent open, because that one adds both a notice and a log record. The
    // invalid request must have left neither.
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(capture.records().empty()) << "proceeding and refusing log nothing";

    auto torrent = handle_system_open(hub, boost::json::parse(R"({"association":"torrent"})"), poster);
    ASSERT_TRUE(torrent.ok());
    EXPECT_EQ(*torrent, SystemOpen::ignored);
    ASSERT_EQ(capture.count("association turned off by user; ignoring system open"), 1u);
    // The log field carries the capitalised name, although the request parameter is the lower-case
    // "torrent".
    EXPECT_EQ(capture.records().front().field("association"), "Torrent");
    EXPECT_EQ(capture.records().front().target, "quorvale_agent::open_association");
    ASSERT_EQ(notices.size(), 1u);
    // No locale preference is set in this hub, and the notice comes out in English.
    EXPECT_EQ(notices[0].title, "Associate .torrent Files");
    EXPECT_EQ(notices[0].body, "This association is turned off in Settings, so Quorvale did not add a download.");
}

TEST(OpenAssociationTest, TheNoticeFollowsTheLocalePreference) {
    auto hub = hub_with({{"ed2k_assoc_user_disabled", true}, {"general.locale", "zh-CN"}});
    std::vector<Notice> notices;
    auto ed2k = handle_system_open(hub, boost::json::parse(R"({"association":"ed2k"})"),
                                   [&](std::string title, std::string body) { notices.push_back({title, body}); });
    ASSERT_TRUE(ed2k.ok());
    EXPECT_EQ(*ed2k, SystemOpen::ignored);
    ASSERT_EQ(notices.size(), 1u);
    // The body is pinned word for word, while the title only has to differ from the English string
    // below.
    EXPECT_EQ(notices[0].body, "此关联已在设置中关闭，因此 Quorvale 没有添加下载。");
    EXPECT_NE(notices[0].title, "Associate ed2k Links");
}

}  // namespace
}  // namespace quorvale::agent::open_association
