// locale.cpp: the built-in text tables (en, zh, zh-tw), the choice of a table for a language tag, and lookups.
// The tables are JSON texts so the product's own tables can be dropped in unchanged.
#include "logging/locale.hpp"

#include <algorithm>

#include <boost/json/parse.hpp>

#include "base/ascii.hpp"
#include "base/text.hpp"

namespace quorvale::agent::logging {

namespace {

// A JSON text to a table: only a flat object of strings is a table.
Result<LocaleCatalog::Table, Error> parse_table(std::string_view json) {
    // The overload with an error code reports malformed JSON through ec, so bad input comes back
    // as an Err, not an exception.
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(json, ec);
    if (ec) return Err(Error::message(ec.message()));
    const auto* object = value.if_object();
    if (object == nullptr) return Err(Error::message("a locale table must be a JSON object"));
    LocaleCatalog::Table table;
    for (const auto& member : *object) {
        const auto* text = member.value().if_string();
        if (text == nullptr) {
            return Err(Error::message("value of '" + std::string(member.key()) + "' is not a string"));
        }
        // Key and text are copied because the parsed value owns them and is destroyed on return.
        table.insert_or_assign(std::string(member.key()), std::string(*text));
    }
    return table;
}

// Without a dash, find gives npos and substr keeps the whole tag. The result is a view into the
// caller's tag, so it must not outlive it.
std::string_view primary_subtag(std::string_view tag) { return tag.substr(0, tag.find('-')); }

// "zh-hant-hk" gives "hant"; a tag without a dash gives an empty view.
std::string_view second_subtag(std::string_view tag) {
    const auto dash = tag.find('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view rest = tag.substr(dash + 1);
    return rest.substr(0, rest.find('-'));
}

// "zh_TW.UTF-8@stroke" names zh_TW; "C" and "POSIX" name no language.
std::string language_of_posix_locale(std::string_view value) {
    const std::string_view trimmed = text::trim_white_space(value);
    // The encoding is cut off before the comparison below, so "C.UTF-8" is also seen as "C" and
    // names no language.
    const std::string_view name = trimmed.substr(0, trimmed.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return {};
    return LocaleCatalog::normalize_tag(name);
}

}  // namespace

Result<std::shared_ptr<const LocaleCatalog>, LocaleError> LocaleCatalog::load_embedded() {
    return load(embedded_locales());
}

Result<std::shared_ptr<const LocaleCatalog>, LocaleError> LocaleCatalog::load(std::span<const EmbeddedLocale> rows) {
    // The constructor is private, which rules out make_shared. The catalog stays mutable here and
    // becomes const only on return.
    std::shared_ptr<LocaleCatalog> catalog(new LocaleCatalog());
    for (const auto& row : rows) {
        // Tags are normalised before the duplicate check, so rows tagged "zh_TW" and "zh-tw"
        // collide.
        std::string tag = normalize_tag(row.tag);
        auto table = parse_table(row.json);
        if (!table) return Err(LocaleError(LocaleErrc::parse_failure, {tag}, std::move(table).error()));
        // This check has to precede the emplace, which moves tag away.
        if (catalog->tables_.contains(tag)) return Err(LocaleError(LocaleErrc::duplicate_tag, {tag}));
        catalog->tables_.emplace(std::move(tag), std::move(table).value());
    }
    // resolve_locale ends with this tag without looking it up, so a catalog lacking it must not be
    // handed out.
    if (!catalog->tables_.contains(kFallbackLocale)) {
        return Err(LocaleError(LocaleErrc::missing_fallback, {std::string(kFallbackLocale)}));
    }
    // The map iterates in key order, which makes locales_ sorted and the sibling choice in
    // resolve_locale independent of row order.
    for (const auto& [tag, table] : catalog->tables_) catalog->locales_.push_back(tag);
    return std::shared_ptr<const LocaleCatalog>(std::move(catalog));
}

std::string LocaleCatalog::normalize_tag(std::string_view tag) {
    std::string normalized(text::trim_white_space(text::to_valid_utf8(tag)));
    for (char& c : normalized) {
        c = c == '_' ? '-' : text::ascii_lower(c);
    }
    return normalized;
}

std::string LocaleCatalog::system_locale(const Environment& env) {
    // A variable that is unset or names no language passes the turn to the next: LC_ALL=C with
    // LANG=de_DE.UTF-8 gives "de-de". The result need not be in the catalog; resolve_locale
    // settles that.
    for (const std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto value = env.get(name)) {
            if (std::string language = language_of_posix_locale(text::to_valid_utf8(*value)); !language.empty()) {
                return language;
            }
        }
    }
    // The system's list of preferred languages has no counterpart in this build.
    return std::string(kFallbackLocale);
}

// Matches the tag exactly, without normalising it. The pointer refers into the catalog and is
// valid only while that lives.
const LocaleCatalog::Table* LocaleCatalog::table(std::string_view tag) const {
    auto it = tables_.find(tag);
    return it == tables_.end() ? nullptr : &it->second;
}

// Tries the closest match first: the exact tag, the Chinese script choice, the bare primary
// subtag, a sibling region, then the fallback. "en_US" becomes "en-us" and ends at "en".
std::string LocaleCatalog::resolve_locale(std::string_view requested) const {
    const std::string tag = normalize_tag(requested);
    if (tables_.contains(tag)) return tag;
    const std::string_view primary = primary_subtag(tag);
    if (primary == "zh") {
        const std::string_view second = second_subtag(tag);
        // Region and script both decide: "zh-hk" and "zh-hant-hk" lead to "zh-tw", while
        // "zh-hans-cn" leads to "zh". If the candidate is not loaded, the general steps below
        // still apply.
        const bool traditional = second == "tw" || second == "hk" || second == "mo" || second == "hant";
        const std::string_view candidate = traditional ? "zh-tw" : "zh";
        if (tables_.contains(candidate)) return std::string(candidate);
    }
    if (tables_.contains(primary)) return std::string(primary);
    // With "pt-br" loaded but no "pt", a request for "pt-pt" gets "pt-br"; among several siblings
    // the first in byte order wins.
    for (const auto& locale : locales_) {
        if (primary_subtag(locale) == primary) return locale;
    }
    return std::string(kFallbackLocale);
}

std::string LocaleCatalog::lookup(const Localizer& localizer, std::string_view key) {
    if (localizer.catalog) {
        // A null table or an empty text moves on to the fallback tag.
        for (const std::string_view tag : {std::string_view(localizer.tag), kFallbackLocale}) {
            const Table* table = localizer.catalog->table(tag);
            if (table == nullptr) continue;
            if (auto it = table->find(key); it != table->end() && !it->second.empty()) return it->second;
        }
    }
    return std::string(key);
}

std::string LocaleCatalog::format(const Localizer& localizer, std::string_view key, std::span<const TextValue> values) {
    std::string text = lookup(localizer, key);
    // Order matters: for "{a}" with a="{b}" and b="x", the pairs a, b give "x", while b, a leave
    // "{b}".
    for (const auto& [name, value] : values) text = replace_placeholder(std::move(text), name, value);
    return text;
}

TextsInLocale texts_in_locale(std::shared_ptr<const LocaleCatalog> catalog, std::vector<std::string> keys,
                              const Environment* env) {
    // The closure shares ownership of the catalog but holds env as a bare pointer, so a non-null
    // env must outlive it. The catalog must not be null, since it is dereferenced on each call.
    return [catalog = std::move(catalog), keys = std::move(keys), env](const std::optional<std::string>& requested) {
        const std::string tag =
            requested ? *requested : LocaleCatalog::system_locale(env != nullptr ? *env : process_environment());
        const Localizer localizer{catalog->resolve_locale(tag), catalog};
        std::map<std::string, std::string, std::less<>> texts;
        for (const std::string& key : keys) texts.emplace(key, LocaleCatalog::lookup(localizer, key));
        return texts;
    };
}

std::string replace_placeholder(std::string text, std::string_view name, std::string_view value) {
    const std::string placeholder = "{" + std::string(name) + "}";
    std::size_t pos = 0;
    while ((pos = text.find(placeholder, pos)) != std::string::npos) {
        text.replace(pos, placeholder.size(), value);
        // Continuing after the inserted value keeps a value that contains its own placeholder,
        // such as "{n}" for n, from being replaced endlessly.
        pos += value.size();
    }
    return text;
}

}  // namespace quorvale::agent::logging
