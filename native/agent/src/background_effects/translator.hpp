// translator.hpp: the notification texts of the background effects in the user's language.
// The tables are loaded once, when the translator is made; without them every text is the
// built-in English one. All texts of one notification come from one resolved locale.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.hpp"
#include "logging/locale.hpp"
#include "notification/notification_text.hpp"

namespace quorvale::agent::background_effects {

class NotificationTranslator {
public:
    // Loads the tables (a failure is logged once and leaves the translator without them) and
    // resolves the system's locale.
    static NotificationTranslator create(const notification::CatalogLoader& loader = &logging::LocaleCatalog::load_embedded,
                                         const Environment& env = process_environment());

    // The catalog locale for the preference (none: the system's locale, asked anew), kept as the
    // translator's locale; none without tables.
    std::optional<std::string> resolve(const std::optional<std::string>& preference);
    // The text of `key` for the preference.
    std::string text(std::string_view key, const std::optional<std::string>& preference);
    // The text of `key` in the last resolved locale with "{count}" filled.
    std::string count_text(std::string_view key, std::uint64_t count) const;
    // The same with the number also in "{n}", which some tables use for it.
    std::string count_and_n_text(std::string_view key, std::uint64_t count) const;

    bool has_catalog() const noexcept { return catalog_ != nullptr; }
    const std::optional<std::string>& locale() const noexcept { return locale_; }

private:
    std::string filled(std::string_view key, std::uint64_t count, bool with_n) const;

    NotificationTranslator(std::shared_ptr<const logging::LocaleCatalog> catalog, const Environment& env)
        : catalog_(std::move(catalog)), env_(&env) {}

    std::shared_ptr<const logging::LocaleCatalog> catalog_;
    std::optional<std::string> locale_;
    const Environment* env_;
};

}  // namespace quorvale::agent::background_effects
