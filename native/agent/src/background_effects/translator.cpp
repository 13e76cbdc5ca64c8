// translator.cpp: locale choice and lookups of the background effects' texts.
#include "background_effects/translator.hpp"

#include "background_effects/log_target.hpp"

namespace quorvale::agent::background_effects {

// Loads the locale catalog through the given loader and answers text lookups from it, or from the
// built-in English texts when loading failed. Resolving stores the chosen locale in the
// translator, and the count lookups read that stored locale without resolving again, so a text or
// resolve call with a preference also decides the language of the count texts after it. The
// environment is kept by pointer and must outlive the translator.
NotificationTranslator NotificationTranslator::create(const notification::CatalogLoader& loader, const Environment& env) {
    auto loaded = loader();
    if (!loaded) {
        kLog.warn("notification translations unavailable", {{"error", loaded.error()}});
        return NotificationTranslator(nullptr, env);
    }
    // Resolved once before it is handed out, so that a count text asked for ahead of any other
    // call already finds a locale.
    NotificationTranslator translator(std::move(loaded).value(), env);
    (void)translator.resolve(std::nullopt);
    return translator;
}

std::optional<std::string> NotificationTranslator::resolve(const std::optional<std::string>& preference) {
    if (!catalog_) return std::nullopt;
    const std::string tag = preference ? *preference : logging::LocaleCatalog::system_locale(*env_);
    std::string resolved = catalog_->resolve_locale(tag);
    if (locale_ != resolved) locale_ = resolved;
    return resolved;
}

std::string NotificationTranslator::text(std::string_view key, const std::optional<std::string>& preference) {
    if (!catalog_) return notification::notification_text::english_fallback(key);
    // The dereference holds because resolve returns a value whenever there is a catalog, which was
    // checked just before.
    const logging::Localizer localizer{*resolve(preference), catalog_};
    return logging::LocaleCatalog::lookup(localizer, key);
}

std::string NotificationTranslator::count_text(std::string_view key, std::uint64_t count) const {
    return filled(key, count, false);
}

std::string NotificationTranslator::count_and_n_text(std::string_view key, std::uint64_t count) const {
    return filled(key, count, true);
}

std::string NotificationTranslator::filled(std::string_view key, std::uint64_t count, bool with_n) const {
    if (!catalog_ || !locale_) return notification::notification_text::english_fallback(key, count);
    const std::string digits = std::to_string(count);
    const logging::Localizer localizer{*locale_, catalog_};
    if (with_n) return logging::LocaleCatalog::format(localizer, key, {{"n", digits}, {"count", digits}});
    return logging::LocaleCatalog::format(localizer, key, {{"count", digits}});
}

}  // namespace quorvale::agent::background_effects
