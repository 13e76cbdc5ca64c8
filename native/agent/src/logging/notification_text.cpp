// notification_text.cpp: fixed English notification texts for when the locale tables could not be loaded.
// Keys match exactly (case-sensitive); anything else comes back as the key.
#include "logging/notification_text.hpp"

#include "logging/locale.hpp"

namespace quorvale::agent::logging::notification_text {

namespace {

struct Entry {
    std::string_view key;
    std::string_view text;
};

// Apart from the RSS text, these repeat the wording of the English locale table by hand, so a
// change there has to be made here as well.
constexpr Entry kTexts[] = {
    {"openFile", "Open File"},
    {"openFolder", "Open Folder"},
    {"andMoreFiles", "and {count} more"},
    {"downloadCompleted", "Download Complete"},
    {"batchDownloadCompleted", "{count} Downloads Complete"},
    {"rssAutoDownloadedToast", "RSS added {count} download(s)"},
    {"ed2kLinkAssociation", "Associate ed2k Links"},
    {"magnetLinkAssociation", "Take Over Magnet Links"},
    {"torrentFileAssociation", "Associate .torrent Files"},
    {"associationOffIgnored", "This association is turned off in Settings, so Quorvale did not add a download."},
    {"doctorTestNotificationTitle", "Quorvale test notification"},
    {"doctorTestNotificationBody", "If you can see this, download notifications work."},
};

}  // namespace

// The result starts as the key and is overwritten on a match, so an unknown key needs no branch of
// its own. For example, "batchDownloadCompleted" with 3 gives "3 Downloads Complete".
std::string english_fallback(std::string_view key, std::optional<std::uint64_t> count) {
    std::string text(key);
    for (const auto& entry : kTexts) {
        if (entry.key == key) {
            text = entry.text;
            break;
        }
    }
    // Tests whether a count was given, not its value: 0 is still filled in, while without a count
    // "{count}" stays in the text.
    if (count) text = replace_placeholder(std::move(text), "count", std::to_string(*count));
    return text;
}

}  // namespace quorvale::agent::logging::notification_text
