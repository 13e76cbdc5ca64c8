// locale.hpp: the built-in text tables (en, zh, zh-tw), the choice of a table for a language tag, and lookups.
// Load the catalog once and keep it; lookups never fail: a missing text falls back to English, then to the key.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::agent::logging {

enum class LocaleErrc { duplicate_tag, parse_failure, missing_fallback };

constexpr std::string_view error_text(LocaleErrc kind) {
    switch (kind) {
        case LocaleErrc::duplicate_tag: return "duplicate embedded locale: {}";
        case LocaleErrc::parse_failure: return "failed to parse embedded locale '{}'";
        case LocaleErrc::missing_fallback: return "embedded fallback locale '{}' is missing";
    }
    return "";
}

using LocaleError = CodedError<LocaleErrc>;

inline constexpr std::string_view kFallbackLocale = "en";

// EmbeddedLocale: one built-in table: a language tag and a flat JSON object of key to text.
struct EmbeddedLocale {
    std::string_view tag;
    std::string_view json;
};

// The program's own tables, in the order they are loaded.
std::span<const EmbeddedLocale> embedded_locales();

class LocaleCatalog;

// TextValue: the value of one named placeholder; numbers come already written out by the caller.
struct TextValue {
    std::string_view name;
    std::string_view value;
};

// Localizer: what a caller keeps to look texts up: a tag resolved against the catalog, and the catalog.
struct Localizer {
    std::string tag;
    std::shared_ptr<const LocaleCatalog> catalog;
};

// LocaleCatalog: the parsed tables, immutable once loaded and shared by every Localizer that uses it.
class LocaleCatalog {
public:
    using Table = std::map<std::string, std::string, std::less<>>;

    // Parses the program's own tables.
    static Result<std::shared_ptr<const LocaleCatalog>, LocaleError> load_embedded();
    // Parses the given tables; a failure returns no partial catalog.
    static Result<std::shared_ptr<const LocaleCatalog>, LocaleError> load(std::span<const EmbeddedLocale> rows);

    // Trimmed, ASCII lower case, "_" read as "-": " zh_TW " becomes "zh-tw".
    static std::string normalize_tag(std::string_view tag);
    // The user's language from LC_ALL, LC_MESSAGES or LANG (the first that names one; "C" and "POSIX" do
    // not), without encoding and modifier and normalised; "en" when none does.
    static std::string system_locale(const Environment& env = process_environment());

    // The catalog tag to use for a requested tag; "en" when nothing fits.
    std::string resolve_locale(std::string_view requested) const;

    // The text of the key in the localizer's table, else in English, else the key itself. Empty texts count as missing.
    static std::string lookup(const Localizer& localizer, std::string_view key);
    // The looked-up text with every "{name}" replaced by its value, pair by pair in the order given; a value
    // holding a later pair's placeholder is filled too. Placeholders without a pair stay as they are.
    static std::string format(const Localizer& localizer, std::string_view key, std::span<const TextValue> values);
    static std::string format(const Localizer& localizer, std::string_view key,
                              std::initializer_list<TextValue> values) {
        return format(localizer, key, std::span<const TextValue>(values.begin(), values.size()));
    }

    // The catalog's tags in ascending byte order.
    const std::vector<std::string>& locales() const noexcept { return locales_; }
    // The table of a catalog tag, or null.
    const Table* table(std::string_view tag) const;

private:
    LocaleCatalog() = default;

    std::map<std::string, Table, std::less<>> tables_;
    std::vector<std::string> locales_;
};

// TextsInLocale: for a requested language tag, or nullopt for the system's language, the text of
// each of a fixed set of keys, as lookup() finds it in the table the tag resolves to. Hands texts
// to code that holds no catalog.
using TextsInLocale = std::function<std::map<std::string, std::string, std::less<>>(const std::optional<std::string>&)>;
// Over `catalog`; the system's language is read from `env` (null: this process's) at each call.
TextsInLocale texts_in_locale(std::shared_ptr<const LocaleCatalog> catalog, std::vector<std::string> keys,
                              const Environment* env);

// Replaces every occurrence of "{name}" in the text by the value, literally.
std::string replace_placeholder(std::string text, std::string_view name, std::string_view value);

}  // namespace quorvale::agent::logging
