// categories.hpp: download categories (the preference "custom_categories" or the eight built-in ones),
// the routing rules derived from them, and the choice of a captured download's save directory.
// Nothing here fails outward: an unusable preference gives the built-in list, a bad pattern matches nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "protocol/record.hpp"

namespace re2 {
class RE2;
}

namespace quorvale::protocol {

struct CategoryRule;

struct CustomCategoryDto {
    std::string id;
    std::string name;  // empty for the built-in categories
    std::string icon = "file";
    std::string match_mode = "extension";  // "regex" matches by regex_pattern, anything else by extensions
    std::vector<std::string> extensions;   // with or without leading dots
    std::string regex_pattern;
    std::int64_t position = 0;
    bool visible = true;  // hidden categories take no part in routing
    bool is_builtin = false;
    std::optional<std::string> builtin_type;  // "all", "video", ... "other"
    std::string save_dir;                     // blank: none

    bool operator==(const CustomCategoryDto&) const = default;
    QUORVALE_JSON_CODEC(CustomCategoryDto);

    static constexpr auto json_record() {
        using R = CustomCategoryDto;
        return record("CustomCategoryDto",
                      field("id", &R::id),
                      field("name", &R::name),
                      field("icon", &R::icon, or_default),
                      field("matchMode", &R::match_mode, or_default),
                      field("extensions", &R::extensions, or_default),
                      field("regexPattern", &R::regex_pattern, or_default),
                      field("position", &R::position, or_default),
                      field("visible", &R::visible, or_default),
                      field("isBuiltin", &R::is_builtin, or_default),
                      field("builtinType", &R::builtin_type, or_default),
                      field("saveDir", &R::save_dir, or_default));
    }

    // The category list of the preference value (nullptr when the preference is absent): the
    // user's categories sorted by position, or the built-in list when there is nothing usable.
    static std::vector<CustomCategoryDto> deserialize(const json::value* preference);
    // One built-in category: visible, built-in, matched by extension, id "builtin_" + type.
    static CustomCategoryDto builtin(std::string_view type, std::string_view icon,
                                     std::vector<std::string> extensions, std::int64_t position);
    // The rules of every category that takes part in routing, in list order.
    static std::vector<CategoryRule> resolve(const std::vector<CustomCategoryDto>& categories,
                                             std::string_view other_dir);
};

// The eight built-in categories, positions 0 to 7.
std::vector<CustomCategoryDto> builtin_categories();

// The trimmed save directory of the first visible category of built-in type "other"; empty when none.
std::string other_category_dir(const std::vector<CustomCategoryDto>& categories);

// One routing rule. A regex rule compiles its pattern once, case-insensitively.
struct CategoryRule {
    std::string match_mode;
    std::vector<std::string> extensions;
    std::string regex_pattern;
    std::string save_dir;  // trimmed

    CategoryRule() = default;
    CategoryRule(std::string match_mode, std::vector<std::string> extensions, std::string regex_pattern,
                 std::string save_dir);

    // Whether the rule claims the file name.
    bool matches(std::string_view file_name) const;

    bool operator==(const CategoryRule& other) const {
        return match_mode == other.match_mode && extensions == other.extensions &&
               regex_pattern == other.regex_pattern && save_dir == other.save_dir;
    }

private:
    // Null for a pattern that does not compile (or a rule that is not a regex rule).
    std::shared_ptr<const re2::RE2> regex_;
};

// The routing of one download: the rules and the other directory handed on with the task, and
// the directory chosen for it (empty: none).
struct CategoryRouting {
    std::vector<CategoryRule> rules;
    std::string other_dir;
    std::string chosen_dir;

    bool operator==(const CategoryRouting&) const = default;
};

namespace capture {

// Nothing when the download is not routed: it has a save directory of its own, or no rule and
// no other directory could give it one.
std::optional<CategoryRouting> route_to_category(std::string_view file_name, std::string_view url,
                                                 std::string_view save_dir, const std::vector<CategoryRule>& rules,
                                                 std::string_view other_dir);

}  // namespace capture

}  // namespace quorvale::protocol
