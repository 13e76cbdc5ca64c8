// categories.cpp: download categories, their routing rules and the choice of a save directory.
// Patterns come from the user's settings, so they are matched with RE2 (linear time, no backtracking).
#include "protocol/categories.hpp"

#include <algorithm>

#include <re2/re2.h>

#include "base/ascii.hpp"
#include "protocol/codec.hpp"
#include "base/text.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(CustomCategoryDto)

namespace {

constexpr std::string_view kOtherType = "other";
constexpr std::string_view kAllType = "all";

// Kept even when it does not compile, so a bad pattern is compiled (and refused) only once.
std::shared_ptr<const re2::RE2> compile_pattern(const std::string& pattern) {
    re2::RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    return std::make_shared<const re2::RE2>(pattern, options);
}


// The last segment of the URL's path, percent-decoded and read as UTF-8 with bad sequences
// replaced; empty when the URL has no path that starts with a slash.
std::string last_path_segment(std::string_view url) {
    url = text::trim_white_space(url);
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const std::size_t path_start = rest.find('/');
    if (path_start == std::string_view::npos) return {};
    const std::string_view path = rest.substr(path_start);
    return text::to_valid_utf8(text::percent_decode(path.substr(path.rfind('/') + 1)));
}

// The name the rules are matched against: the file name when it holds a dot, else the URL's
// last path segment when that does, else the file name as it is (a name without a dot can still
// be claimed by a pattern, and is otherwise left to the other directory).
// The name a download is matched by: its file name, else its URL's last path segment, whichever
// first holds a dot; none when neither does.
std::optional<std::string> name_to_match(std::string_view file_name, std::string_view url) {
    if (file_name.find('.') != std::string_view::npos) return std::string(file_name);
    std::string segment = last_path_segment(url);
    if (segment.find('.') != std::string::npos) return segment;
    return std::nullopt;
}

}  // namespace

CustomCategoryDto CustomCategoryDto::builtin(std::string_view type, std::string_view icon,
                                             std::vector<std::string> extensions, std::int64_t position) {
    CustomCategoryDto category;
    category.id = "builtin_" + std::string(type);
    category.icon = std::string(icon);
    category.match_mode = "extension";
    category.extensions = std::move(extensions);
    category.position = position;
    category.visible = true;
    category.is_builtin = true;
    category.builtin_type = std::string(type);
    return category;
}

std::vector<CustomCategoryDto> builtin_categories() {
    using C = CustomCategoryDto;
    return {
        C::builtin("all", "folders", {}, 0),
        C::builtin("video", "film", {"mp4", "mkv", "avi", "mov", "wmv", "flv", "webm", "m4v", "ts", "m3u8"}, 1),
        C::builtin("audio", "music", {"mp3", "flac", "wav", "aac", "ogg", "m4a", "wma", "opus"}, 2),
        C::builtin("document", "fileText", {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "epub", "md"}, 3),
        C::builtin("image", "image", {"jpg", "jpeg", "png", "gif", "webp", "bmp", "svg", "heic", "avif"}, 4),
        C::builtin("program", "cpu", {"exe", "msi", "dmg", "pkg", "deb", "rpm", "apk", "appimage"}, 5),
        C::builtin("archive", "archive", {"zip", "rar", "7z", "tar", "gz", "bz2", "xz", "iso"}, 6),
        C::builtin("other", "file", {}, 7),
    };
}

std::vector<CustomCategoryDto> CustomCategoryDto::deserialize(const json::value* preference) {
    if (preference == nullptr) return builtin_categories();
    Result<std::vector<CustomCategoryDto>, ReadError> read = Err(ReadError(""));
    if (preference->is_string()) {
        const auto& text = preference->get_string();
        read = protocol::from_json<std::vector<CustomCategoryDto>>(std::string_view(text.data(), text.size()));
    } else if (preference->is_array()) {
        read = vec_from_value(*preference);
    }
    if (!read || read->empty()) return builtin_categories();
    std::vector<CustomCategoryDto> categories = std::move(read).value();
    std::stable_sort(categories.begin(), categories.end(),
                     [](const CustomCategoryDto& a, const CustomCategoryDto& b) { return a.position < b.position; });
    return categories;
}

std::string other_category_dir(const std::vector<CustomCategoryDto>& categories) {
    for (const auto& category : categories) {
        if (category.visible && category.builtin_type == kOtherType) {
            return std::string(text::trim_white_space(category.save_dir));
        }
    }
    return {};
}

std::vector<CategoryRule> CustomCategoryDto::resolve(const std::vector<CustomCategoryDto>& categories,
                                                     std::string_view other_dir) {
    std::vector<CategoryRule> rules;
    for (const auto& category : categories) {
        if (!category.visible) continue;
        if (category.builtin_type == kAllType || category.builtin_type == kOtherType) continue;
        const std::string_view save_dir = text::trim_white_space(category.save_dir);
        if (other_dir.empty() && save_dir.empty()) continue;
        rules.emplace_back(category.match_mode, category.extensions, category.regex_pattern, std::string(save_dir));
    }
    return rules;
}

CategoryRule::CategoryRule(std::string match_mode, std::vector<std::string> extensions, std::string regex_pattern,
                           std::string save_dir)
    : match_mode(std::move(match_mode)),
      extensions(std::move(extensions)),
      regex_pattern(std::move(regex_pattern)),
      save_dir(std::move(save_dir)) {
    if (this->match_mode == "regex" && !this->regex_pattern.empty()) regex_ = compile_pattern(this->regex_pattern);
}

bool CategoryRule::matches(std::string_view file_name) const {
    if (match_mode == "regex") {
        if (regex_pattern.empty()) return false;
        // A rule whose members changed after it was built compiles its pattern anew.
        const auto regex = regex_ && regex_->pattern() == regex_pattern ? regex_ : compile_pattern(regex_pattern);
        return regex->ok() && re2::RE2::PartialMatch(re2::StringPiece(file_name.data(), file_name.size()), *regex);
    }
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == file_name.size()) return false;
    const std::string_view extension = file_name.substr(dot + 1);
    return std::any_of(extensions.begin(), extensions.end(), [&](const std::string& candidate) {
        std::string_view wanted = candidate;
        while (!wanted.empty() && wanted.front() == '.') wanted.remove_prefix(1);
        return text::equals_ignoring_ascii_case(wanted, extension);
    });
}

namespace capture {

std::optional<CategoryRouting> route_to_category(std::string_view file_name, std::string_view url,
                                                 std::string_view save_dir, const std::vector<CategoryRule>& rules,
                                                 std::string_view other_dir) {
    if (!text::is_blank(save_dir)) return std::nullopt;
    const bool any_rule_dir =
        std::any_of(rules.begin(), rules.end(), [](const CategoryRule& rule) { return !rule.save_dir.empty(); });
    if (other_dir.empty() && !any_rule_dir) return std::nullopt;

    CategoryRouting routing{rules, std::string(other_dir), {}};
    // A download without a dotted name is claimed by nothing, not even the other directory.
    const auto name = name_to_match(file_name, url);
    if (!name) return routing;
    const auto claims = [&](const CategoryRule& rule) { return rule.matches(*name); };
    for (const auto& rule : rules) {
        if (!rule.save_dir.empty() && claims(rule)) {
            routing.chosen_dir = rule.save_dir;
            return routing;
        }
    }
    if (!other_dir.empty() && std::none_of(rules.begin(), rules.end(), claims)) routing.chosen_dir = std::string(other_dir);
    return routing;
}

}  // namespace capture

}  // namespace quorvale::protocol
