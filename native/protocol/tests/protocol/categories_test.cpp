/*
 * Checks how saved download categories are read, turned into matching rules and used to pick a
 * save directory. The tests follow that path: a JSON preference becomes a sorted list or falls
 * back to the builtin one, the list with its "other" directory becomes rules, and the rules with a
 * file name and URL give a routing. Later steps depend on earlier output, so the other directory
 * is worked out before the rules, and both are passed to the routing. Expected values are written
 * out by hand, and list positions carry meaning because tests reach builtin categories by index.
 */
#include "protocol/categories.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "protocol/tape.hpp"

namespace quorvale::protocol {
namespace {

// Reduces a list to its ids in list order, so a single comparison checks both which categories are
// present and how they are sorted.
std::vector<std::string> ids(const std::vector<CustomCategoryDto>& categories) {
    std::vector<std::string> out;
    for (const auto& category : categories) out.push_back(category.id);
    return out;
}

// The order matters as much as the names: other tests address the same list by index, with 1 for
// video, 3 for document and 7 for other.
const std::vector<std::string> kBuiltinIds = {"builtin_all",   "builtin_video",   "builtin_audio",   "builtin_document",
                                              "builtin_image", "builtin_program", "builtin_archive", "builtin_other"};

// The fallback takes the whole list or nothing. With [{"id":"a","name":"A"},{"id":"b"}] the first
// element is good, yet the result is the eight builtin ids and "a" is gone, because the second
// element has no name.
TEST(CustomCategories, UnusablePreferenceGivesTheBuiltinList) {
    // A preference may hold the list directly or as a JSON string containing it, so some rows are
    // quoted twice: the outer string parses, and its content is what turns out empty, malformed or
    // of the wrong kind.
    const struct {
        const char* name;
        const char* json;  // nullptr: the preference is absent
    } cases[] = {
        {"absent", nullptr},
        {"null", "null"},
        {"number", "5"},
        {"object", R"({"id":"x","name":"y"})"},
        {"empty array", "[]"},
        {"text of an empty array", R"(" [] ")"},
        {"text that is not JSON", R"("[{")"},
        {"text of an object", R"("{}")"},
        {"second element without name", R"([{"id":"a","name":"A"},{"id":"b"}])"},
        {"repeated member in the text", R"("[{\"id\":\"a\",\"name\":\"A\",\"id\":\"b\"}]")"},
        {"null save directory", R"([{"id":"a","name":"A","saveDir":null}])"},
        {"fractional position", R"([{"id":"a","name":"A","position":1.5}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Owns the parsed value for the whole loop pass, because deserialize gets only a pointer
        // to it. An empty optional becomes a null pointer, which keeps the absent preference apart
        // from one that holds JSON null.
        std::optional<json::value> value;
        // The result is dereferenced unchecked, so the json of a new row must itself be
        // well-formed. Broken list text belongs inside a JSON string, as in the "[{" row.
        if (c.json != nullptr) value = *json_text::parse_value(c.json);
        const auto categories = CustomCategoryDto::deserialize(value ? &*value : nullptr);
        EXPECT_EQ(ids(categories), kBuiltinIds);
    }
}

TEST(CustomCategories, BuiltinList) {
    const auto builtin = builtin_categories();
    // Stops the test on a wrong count, since the lines below index up to 7.
    ASSERT_EQ(builtin.size(), 8u);
    EXPECT_EQ(builtin[1].icon, "film");
    EXPECT_EQ(builtin[1].extensions.size(), 10u);
    EXPECT_EQ(builtin[1].position, 1);
    EXPECT_EQ(builtin[1].builtin_type, std::optional<std::string>("video"));
    EXPECT_TRUE(builtin[1].visible && builtin[1].is_builtin);
    EXPECT_EQ(builtin[1].name, "");
    EXPECT_EQ(builtin[1].match_mode, "extension");
    EXPECT_TRUE(builtin[0].extensions.empty());
    EXPECT_EQ(builtin[6].extensions.back(), "iso");
    EXPECT_EQ(builtin[7].icon, "file");
}

// Positions 5, -1, 5 and none must come out as minus, zero, five-a, five-b: the missing position
// sorts between -1 and 5, and the two fives keep their input order.
TEST(CustomCategories, ReadsDefaultsAndSortsStably) {
    // Two members here are tolerated: the unknown "extra" is ignored and a null "builtinType"
    // reads as none. That differs from "saveDir", where null makes the whole list unusable.
    const json::value value = *json_text::parse_value(
        R"([{"id":"five-a","name":"A","position":5},{"id":"minus","name":"M","position":-1},)"
        R"({"id":"five-b","name":"B","position":5,"builtinType":null},{"id":"zero","name":"Z","extra":[1]}])");
    const auto categories = CustomCategoryDto::deserialize(&value);
    EXPECT_EQ(ids(categories), (std::vector<std::string>{"minus", "zero", "five-a", "five-b"}));
    const CustomCategoryDto& zero = categories[1];
    EXPECT_EQ(zero.icon, "file");
    EXPECT_EQ(zero.match_mode, "extension");
    EXPECT_TRUE(zero.visible);
    EXPECT_FALSE(zero.is_builtin);
    EXPECT_FALSE(zero.builtin_type.has_value());

    // The same list held as text reads the same.
    const json::value text = json::string(json::serialize(value));
    EXPECT_EQ(CustomCategoryDto::deserialize(&text), categories);

    // An element may also be an array of values in member order. Only id and name are needed: one
    // value is refused with a message that names the full count of 11, while two values read and
    // the rest take their defaults.
    auto short_array = CustomCategoryDto::from_value(*json_text::parse_value(R"(["only-id"])"));
    ASSERT_FALSE(short_array.ok());
    EXPECT_EQ(short_array.error().display(), "invalid length 1, expected struct CustomCategoryDto with 11 elements");
    auto positional = CustomCategoryDto::from_value(*json_text::parse_value(R"(["id","name"])"));
    ASSERT_TRUE(positional.ok());
    EXPECT_EQ(positional->icon, "file");
}

// The steps share one list and change it as they go, so each expectation depends on the edits
// above it. Moving a step changes what the later ones see.
TEST(CustomCategories, RulesAndOtherDirectory) {
    auto categories = builtin_categories();
    // The builtin categories start without directories, so there is neither an other directory nor
    // a single rule.
    EXPECT_EQ(other_category_dir(categories), "");
    EXPECT_TRUE(CustomCategoryDto::resolve(categories, "").empty());

    // Without an other directory only categories with a directory of their own take part.
    categories[3].save_dir = " /dl/docs ";
    // The one rule comes from index 3, the document category. Its directory " /dl/docs " loses the
    // surrounding spaces on the way into the rule.
    auto rules = CustomCategoryDto::resolve(categories, "");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].save_dir, "/dl/docs");
    EXPECT_EQ(rules[0].extensions, categories[3].extensions);

    // With one, every visible category but "all" and "other" does, in list order.
    categories[7].save_dir = "  /dl/other  ";
    // Hiding audio leaves 8 - 1 = 7 visible categories. Dropping "all" and "other" as well leaves
    // five rules: video, document, image, program and archive.
    categories[2].visible = false;
    const std::string other = other_category_dir(categories);
    EXPECT_EQ(other, "/dl/other");
    rules = CustomCategoryDto::resolve(categories, other);
    std::vector<std::string> first_extensions;
    // Rules are told apart by their first extension. Using at(0) makes a rule without extensions
    // throw and fail the test instead of reading past the end.
    for (const auto& rule : rules) first_extensions.push_back(rule.extensions.at(0));
    EXPECT_EQ(first_extensions, (std::vector<std::string>{"mp4", "pdf", "jpg", "exe", "zip"}));

    // A hidden "other" category gives no other directory; a later visible one does.
    categories[7].visible = false;
    EXPECT_EQ(other_category_dir(categories), "");
    // Appended as the ninth entry, after the hidden one at index 7, so finding it means the search
    // went on past the hidden category.
    auto extra = CustomCategoryDto::builtin("other", "file", {}, 9);
    extra.save_dir = "/dl/second";
    categories.push_back(extra);
    EXPECT_EQ(other_category_dir(categories), "/dl/second");
}

// Extension rules compare only the part after the last dot, without regard to case. Regex rules
// search the file name, also ignoring case. A mode other than "regex" behaves as an extension
// rule.
TEST(CategoryRule, Matching) {
    // Leading dots and capitals in a rule are normalised, so ".MKV" claims clip.mkv. An inner dot
    // is kept, so "tar.gz" cannot equal "gz", the last extension of a.tar.gz.
    const CategoryRule video("extension", {"mp4", ".MKV", "..webm", "tar.gz", ""}, "", "/v");
    const CategoryRule archive("extension", {"gz"}, "", "");
    const CategoryRule images("regex", {}, "^IMG_", "");
    const CategoryRule unanchored("regex", {}, "IMG_", "");
    const CategoryRule broken("regex", {}, "[unclosed", "");
    // Carries an extension on purpose: a.jpg stays unclaimed, which shows that regex mode does not
    // fall back to extensions when the pattern is empty.
    const CategoryRule empty_pattern("regex", {"jpg"}, "", "");
    // The pattern would match x.md, so that row being unclaimed shows the pattern is left out in
    // this mode.
    const CategoryRule other_mode("glob", {"txt"}, "^x", "");
    const struct {
        const char* name;
        // A reference, so the rules above have to outlive the table.
        const CategoryRule& rule;
        const char* file;
        bool claimed;
    } cases[] = {
        {"lower case", video, "clip.mp4", true},
        {"upper case name", video, "clip.MP4", true},
        {"rule extension with dots and capitals", video, "clip.mkv", true},
        {"rule extension with two dots", video, "clip.WEBM", true},
        {"rule extension holding a dot", video, "a.tar.gz", false},
        {"last extension only", archive, "archive.tar.gz", true},
        {"name ending in a dot", archive, "archive.gz.", false},
        {"name without a dot", archive, "gz", false},
        {"empty rule extension never matches", video, "clip.", false},
        {"regex case-insensitive", images, "img_0001.jpg", true},
        {"anchored pattern", images, "x/IMG_1.png", false},
        {"unanchored pattern matches anywhere", unanchored, "x_img_1.png", true},
        {"regex no match", images, "photo.jpg", false},
        {"bad pattern claims nothing", broken, "[unclosed", false},
        {"empty pattern never matches", empty_pattern, "a.jpg", false},
        {"any other mode matches by extension", other_mode, "notes.TXT", true},
        {"other mode ignores the pattern", other_mode, "x.md", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.rule.matches(c.file), c.claimed);
    }

    // Changing a rule's pattern after it was built takes effect.
    CategoryRule changed = images;
    // The copied rule was built with "^IMG_" and its source has already been matched above. If a
    // pattern prepared earlier were reused, img_1.jpg would still be claimed here.
    changed.regex_pattern = "^DSC";
    EXPECT_TRUE(changed.matches("dsc_1.jpg"));
    EXPECT_FALSE(changed.matches("img_1.jpg"));
    // Built without the constructor that takes a pattern, so matching has to work from the members
    // alone.
    CategoryRule built_by_members;
    built_by_members.match_mode = "regex";
    built_by_members.regex_pattern = R"(\.pdf$)";
    EXPECT_TRUE(built_by_members.matches("a.PDF"));
}

// The outcomes differ: no routing when the download has its own directory, a routing with an empty
// directory when nothing suitable is found, and a routing with a chosen one.
TEST(CategoryRouting, ChoosesTheSaveDirectory) {
    // report.mp4 fits the first and third rule, and list order decides for /dl/video. The middle
    // rule has no directory: notes.pdf is claimed by it, so the choice is empty and does not fall
    // to /dl/other.
    const std::vector<CategoryRule> rules = {
        CategoryRule("extension", {"mp4"}, "", "/dl/video"),
        CategoryRule("extension", {"pdf"}, "", ""),
        CategoryRule("regex", {}, "^report", "/dl/reports"),
    };
    const struct {
        const char* name;
        const char* file;
        const char* url;
        const char* save_dir;
        const char* other_dir;
        const char* chosen;  // nullptr: not routed
    } cases[] = {
        {"claimed by a rule with a directory", "clip.MP4", "https://h/x", "", "/dl/other", "/dl/video"},
        {"first rule with a directory wins", "report.mp4", "https://h/x", "", "", "/dl/video"},
        {"claimed without a directory", "notes.pdf", "https://h/x", "", "/dl/other", ""},
        {"claimed by nobody goes to other", "notes.xyz", "https://h/x", "", "/dl/other", "/dl/other"},
        {"claimed by nobody without other", "notes.xyz", "https://h/x", "", "", ""},
        {"name from the URL", "download", "https://h/files/report%20final.pdf?x=1#y", "", "", "/dl/reports"},
        // Without a dotted name no directory is chosen: neither a pattern's nor the other one.
        {"no dot anywhere", "download", "https://h/files/readme", "", "/dl/other", ""},
        {"URL without a path", "", "https://h", "", "/dl/other", ""},
        {"name without a dot not claimed by a pattern", "report-7", "https://h/x", "", "/dl/other", ""},
        {"file name with a dot wins over the URL", "report.bin", "https://h/clip.mp4", "", "", "/dl/reports"},
        {"URL name taken after trimming", "", "  https://h/a/clip.mp4 \n", "", "", "/dl/video"},
        {"URL name with a broken escape kept", "", "https://h/a/100%.mp4", "", "", "/dl/video"},
        {"URL name with invalid UTF-8 still matched", "", "https://h/a/%FF%FE.mp4", "", "", "/dl/video"},
        {"URL whose path is only a query", "", "https://h?x=a.mp4", "", "/dl/other", ""},
        {"own save directory kept", "clip.mp4", "https://h/x", "/mine", "/dl/other", nullptr},
        {"blank own save directory is none", "clip.mp4", "https://h/x", " \t", "", "/dl/video"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto routing = capture::route_to_category(c.file, c.url, c.save_dir, rules, c.other_dir);
        // There is no routing to look into for these rows, so the remaining checks are skipped.
        if (c.chosen == nullptr) {
            EXPECT_FALSE(routing.has_value());
            continue;
        }
        ASSERT_TRUE(routing.has_value());
        EXPECT_EQ(routing->chosen_dir, c.chosen);
        // The routing carries the complete rule list and the other directory along with the
        // choice, even when the chosen directory is empty.
        EXPECT_EQ(routing->rules, rules);
        EXPECT_EQ(routing->other_dir, c.other_dir);
    }
}

// Routing needs at least one directory somewhere. The first call has no rules at all; the second
// has a rule that matches clip.mp4 but names no directory, and still gives no routing.
TEST(CategoryRouting, BuiltinListWithoutDirectoriesRoutesNothing) {
    const auto categories = builtin_categories();
    const std::string other = other_category_dir(categories);
    const auto rules = CustomCategoryDto::resolve(categories, other);
    EXPECT_FALSE(capture::route_to_category("clip.mp4", "https://h/clip.mp4", "", rules, other).has_value());
    // Rules without any directory and no other directory: nothing is routed either.
    const std::vector<CategoryRule> bare = {CategoryRule("extension", {"mp4"}, "", "")};
    EXPECT_FALSE(capture::route_to_category("clip.mp4", "", "", bare, "").has_value());
}

}  // namespace
}  // namespace quorvale::protocol
