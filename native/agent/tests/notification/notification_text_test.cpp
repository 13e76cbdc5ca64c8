/*
 * Checks the built-in English notification texts in two ways: against fixed strings, with and
 * without a count, and against the "en" table of the embedded locale catalogue. The second
 * comparison is what notices a wording changed in one place and not in the other.
 */
#include "notification/notification_text.hpp"

#include <gtest/gtest.h>

#include "logging/locale.hpp"

namespace quorvale::agent::notification::notification_text {
namespace {

using logging::LocaleCatalog;
using logging::Localizer;

TEST(EnglishFallback, FillsTheCountOnlyWhenGiven) {
    struct Row {
        const char* key;
        std::optional<std::uint64_t> count;
        const char* expected;
    };
    // A count of 0 is still a given count, and large numbers get no digit grouping. A text without
    // a placeholder ignores the count, and an unknown key, even one that differs only in case,
    // comes back as its own text.
    const Row rows[] = {
        {"batchDownloadCompleted", 12, "12 Downloads Complete"},
        {"andMoreFiles", 0, "and 0 more"},
        {"andMoreFiles", 1234567, "and 1234567 more"},
        {"openFile", 3, "Open File"},
        {"rssAutoDownloadedToast", std::nullopt, "RSS added {count} download(s)"},
        {"rssAutoDownloadedToast", 2, "RSS added 2 download(s)"},
        {"associationOffIgnored", std::nullopt,
         "This association is turned off in Settings, so Quorvale did not add a download."},
        {"downloadComplete", std::nullopt, "downloadComplete"},
        {"DownloadCompleted", 1, "DownloadCompleted"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(english_fallback(row.key, row.count), row.expected);
    }
}

TEST(EnglishFallback, AgreesWithTheEnglishTable) {
    auto catalog = LocaleCatalog::load_embedded();
    ASSERT_TRUE(catalog.ok());
    const Localizer english{"en", *catalog};
    // The RSS text differs on purpose: the table names its number {n}.
    for (const char* key : {"openFile", "openFolder", "andMoreFiles", "downloadCompleted", "batchDownloadCompleted",
                            "ed2kLinkAssociation", "magnetLinkAssociation", "torrentFileAssociation",
                            "associationOffIgnored", "doctorTestNotificationTitle", "doctorTestNotificationBody"}) {
        SCOPED_TRACE(key);
        // No count is passed here, so placeholders are compared unfilled.
        EXPECT_EQ(english_fallback(key), LocaleCatalog::lookup(english, key));
    }
    // Both names are supplied because the table fills {n} and the fallback fills {count}; the
    // finished texts must still agree.
    EXPECT_EQ(LocaleCatalog::format(english, "rssAutoDownloadedToast", {{"n", "4"}, {"count", "4"}}),
              english_fallback("rssAutoDownloadedToast", 4));
}

}  // namespace
}  // namespace quorvale::agent::notification::notification_text
