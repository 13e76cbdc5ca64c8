// notification_text.cpp: the once-loaded notification text catalog and its lookups, and the
// built-in English texts. Concurrent first lookups wait for the one load.
#include "notification/notification_text.hpp"

#include "base/log.hpp"
#include "notification/log_target.hpp"

namespace quorvale::agent::notification {

// Loads the translation catalog on first use and answers text lookups from it. A lookup asks the
// shared catalog first; with a catalog it resolves a locale and reads the translation, and without
// one it uses the built-in English table. The loader is only stored here, so constructing a
// SharedCatalog costs no load.
SharedCatalog::SharedCatalog(CatalogLoader loader) : loader_(std::move(loader)) {}

std::shared_ptr<const logging::LocaleCatalog> SharedCatalog::get() {
    // catalog_ is written only inside this call, and call_once makes that write visible to every
    // caller that returns from it, so the read below needs no lock. An error result counts as done
    // and leaves catalog_ null.
    std::call_once(once_, [&] {
        auto loaded = loader_();
        if (!loaded) {
            kLog.warn("notification translations unavailable", {{"error", loaded.error()}});
            return;
        }
        catalog_ = std::move(loaded).value();
    });
    return catalog_;
}

SharedCatalog& shared_catalog() {
    static SharedCatalog catalog;
    return catalog;
}

namespace notification_text {

namespace {

struct Entry {
    std::string_view key;
    std::string_view text;
};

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

std::string english_fallback(std::string_view key, std::optional<std::uint64_t> count) {
    // Starting from the key means an unknown key comes back as its own text.
    std::string text(key);
    for (const auto& entry : kTexts) {
        if (entry.key == key) {
            text = entry.text;
            break;
        }
    }
    // With count 3, "{count} Downloads Complete" becomes "3 Downloads Complete"; without a count
    // the placeholder stays in the text.
    if (count) text = logging::replace_placeholder(std::move(text), "count", std::to_string(*count));
    return text;
}

std::string lookup(std::string_view key, std::optional<std::string_view> locale) {
    return lookup(shared_catalog(), key, locale);
}

std::string lookup(SharedCatalog& catalog, std::string_view key, std::optional<std::string_view> locale,
                   const Environment& env) {
    auto loaded = catalog.get();
    if (!loaded) return english_fallback(key);
    // The system locale is asked for only when the caller names none.
    const std::string tag = locale ? std::string(*locale) : logging::LocaleCatalog::system_locale(env);
    const logging::Localizer localizer{loaded->resolve_locale(tag), loaded};
    return logging::LocaleCatalog::lookup(localizer, key);
}

}  // namespace notification_text

}  // namespace quorvale::agent::notification
