// notification_text.cpp: the once-loaded notification text catalog and its lookups.
// Concurrent first lookups wait for the one load.
#include "notification/notification_text.hpp"

#include "base/log.hpp"
#include "logging/notification_text.hpp"
#include "notification/log_target.hpp"

namespace quorvale::agent::notification {

SharedCatalog::SharedCatalog(CatalogLoader loader) : loader_(std::move(loader)) {}

std::shared_ptr<const logging::LocaleCatalog> SharedCatalog::get() {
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

std::string lookup(std::string_view key, std::optional<std::string_view> locale) {
    return lookup(shared_catalog(), key, locale);
}

std::string lookup(SharedCatalog& catalog, std::string_view key, std::optional<std::string_view> locale,
                   const Environment& env) {
    auto loaded = catalog.get();
    if (!loaded) return logging::notification_text::english_fallback(key);
    const std::string tag = locale ? std::string(*locale) : logging::LocaleCatalog::system_locale(env);
    const logging::Localizer localizer{loaded->resolve_locale(tag), loaded};
    return logging::LocaleCatalog::lookup(localizer, key);
}

}  // namespace notification_text

}  // namespace quorvale::agent::notification
