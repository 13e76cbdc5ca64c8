// notification_text.hpp: the texts of notifications (button titles, completion and association
// notices) in the user's language, from one catalog loaded once for the process.
// When the catalog cannot be loaded, every lookup answers with the built-in English text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.hpp"
#include "base/result.hpp"
#include "logging/locale.hpp"

namespace quorvale::agent::notification {

using CatalogLoader = std::function<Result<std::shared_ptr<const logging::LocaleCatalog>, logging::LocaleError>()>;

// SharedCatalog: a catalog loaded on first use, once; a failed load is logged and never retried.
class SharedCatalog {
public:
    explicit SharedCatalog(CatalogLoader loader = &logging::LocaleCatalog::load_embedded);

    // The catalog, or null when it could not be loaded.
    std::shared_ptr<const logging::LocaleCatalog> get();

private:
    CatalogLoader loader_;
    std::once_flag once_;
    std::shared_ptr<const logging::LocaleCatalog> catalog_;
};

// The process-wide catalog of notification texts.
SharedCatalog& shared_catalog();

namespace notification_text {

// The built-in English text of a notification key (the key itself when unknown), with every "{count}"
// replaced by the count in plain digits when one is given. Same keys as the locale tables; the RSS
// text names its number "{count}" here, where the tables say "{n}".
std::string english_fallback(std::string_view key, std::optional<std::uint64_t> count = std::nullopt);

// The text of a notification key in `locale` (else the system's language), falling back to English.
std::string lookup(std::string_view key, std::optional<std::string_view> locale = std::nullopt);
std::string lookup(SharedCatalog& catalog, std::string_view key, std::optional<std::string_view> locale,
                   const Environment& env = process_environment());

}  // namespace notification_text

}  // namespace quorvale::agent::notification
