/*
 * Checks the exchange in which a task asks for a choice: the kind of question, the outcome that
 * answers it, the request that carries a question with its default answer, and the option lists
 * inside. Kinds and outcomes are tagged unions, read from an object with a tag member or from an
 * array that starts with the tag. Texts are read both from Content, which still sees repeated
 * members, and from a parsed JSON value; the two agree on most input, and the tables spell out
 * where they differ. Writing brings every accepted form back to one compact object with the tag
 * first.
 */
#include "protocol/selection.hpp"

#include <gtest/gtest.h>

#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::both;
using record_test::error_of;
using record_test::expect_reads;
using record_test::expect_round_trip;
using record_test::written;

// Shared tail of the unknown-tag messages. The order is also the numbering of the variants, from
// hls as 0 to plugin as 4, so moving an entry changes what a numeric tag selects.
const std::string kKindTags = "one of `hls`, `bt`, `variant`, `fileExists`, `plugin`";
// Outcomes have one variant more than questions, cancelled, placed last so that the first five
// numbers mean the same in both.
const std::string kOutcomeTags = "one of `hls`, `bt`, `variant`, `fileExists`, `plugin`, `cancelled`";

// The tag may stand anywhere in the object, so the payload cannot be judged until the tag has been
// found. A number as tag is refused by the first way of reading and taken as a variant index by
// the second: 3 selects fileExists, and 5 is out of range as the indices end at 4. With the tag
// given twice, the first way goes by the last one, so hls followed by bt asks for files, while the
// second reports the duplicate.
TEST(SelectionKind, ReadingRules) {
    // Lengths in array errors leave out the tag, so ["hls"] has length 0. For fileExists the
    // number is the position of the first required element that is missing: with only name and
    // directory given, the three optional elements are passed over and renamePreview is missed at
    // 5, although two were supplied. Optional sizes and times accept null, but a candidate's
    // description may only be left out. existingSize is unsigned, whereas the incoming size and
    // the modification time may be negative.
    expect_reads<SelectionKind>({
        both("hls, empty options", R"({"type":"hls","options":[]})", ""),
        both("payload before the tag", R"({"options":[{"index":0,"bandwidth":1,"width":2,"height":3}],"type":"hls"})", ""),
        both("unknown tag", R"({"type":"torrent","files":[]})", "unknown variant `torrent`, expected " + kKindTags),
        both("tag in another letter case", R"({"type":"FileExists"})", "unknown variant `FileExists`, expected " + kKindTags),
        {"tag as a variant number",
         R"({"type":3,"fileName":"f","saveDir":"d","renamePreview":"r","actions":[]})",
         "invalid type: integer `3`, expected variant identifier", ""},
        {"variant number out of range", R"({"type":5})", "invalid type: integer `5`, expected variant identifier",
         "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        both("negative variant number", R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"),
        both("tag null", R"({"type":null})", "invalid type: null, expected variant identifier"),
        both("tag as an object", R"({"type":{}})", "invalid type: map, expected variant identifier"),
        both("no tag", R"({"options":[]})", "missing field `type`"),
        {"tag twice", R"({"type":"hls","type":"bt","options":[]})", "missing field `files`", "duplicate field `type`"},
        both("empty array", "[]", "missing field `type`"),
        both("a string", R"("hls")", R"(invalid type: string "hls", expected internally tagged enum SelectionKind)"),
        both("array form", R"(["hls",[]])", ""),
        both("array of the tag alone", R"(["hls"])", "invalid length 0, expected struct variant SelectionKind::Hls with 1 element"),
        both("array too long", R"(["bt",[],1])", "invalid length 2, expected 1 element in sequence"),
        both("fileExists, optionals missing", R"({"type":"fileExists","fileName":"f","saveDir":"d","renamePreview":"r","actions":[]})", ""),
        both("fileExists, existingSize null",
             R"({"type":"fileExists","fileName":"f","saveDir":"d","existingSize":null,"renamePreview":"r","actions":[]})", ""),
        both("fileExists, existingSize -1",
             R"({"type":"fileExists","fileName":"f","saveDir":"d","existingSize":-1,"renamePreview":"r","actions":[]})",
             "invalid value: integer `-1`, expected u64"),
        both("fileExists, negative incoming size and time",
             R"({"type":"fileExists","fileName":"f","saveDir":"d","existingModifiedUnixMs":-1,"incomingSize":-1,"renamePreview":"r","actions":[]})",
             ""),
        both("fileExists without renamePreview", R"({"type":"fileExists","fileName":"f","saveDir":"d","actions":[]})",
             "missing field `renamePreview`"),
        both("fileExists, unknown action",
             R"({"type":"fileExists","fileName":"f","saveDir":"d","renamePreview":"r","actions":["Skip"]})",
             "unknown variant `Skip`, expected one of `rename`, `overwrite`, `skip`"),
        both("fileExists, repeated actions",
             R"({"type":"fileExists","fileName":"f","saveDir":"d","renamePreview":"r","actions":["skip",{"skip":null},"skip"]})", ""),
        both("fileExists array, name and directory only", R"(["fileExists","f","d"])",
             "invalid length 5, expected struct variant SelectionKind::FileExists with 7 elements"),
        both("fileExists array, five payload elements", R"(["fileExists","f","d",null,null,null])",
             "invalid length 5, expected struct variant SelectionKind::FileExists with 7 elements"),
        both("fileExists array, six payload elements", R"(["fileExists","f","d",null,null,null,"r"])",
             "invalid length 6, expected struct variant SelectionKind::FileExists with 7 elements"),
        both("fileExists array, one payload element", R"(["fileExists","f"])",
             "invalid length 1, expected struct variant SelectionKind::FileExists with 7 elements"),
        both("fileExists array, complete", R"(["fileExists","f","d",null,5,null,"r",["rename"]])", ""),
        both("plugin without site", R"({"type":"plugin","url":"u","candidates":[]})", "missing field `site`"),
        both("plugin, site a number", R"({"type":"plugin","site":1,"url":"u","candidates":[]})",
             "invalid type: integer `1`, expected a string"),
        both("plugin without candidates", R"({"type":"plugin","site":"s","url":"u"})", "missing field `candidates`"),
        both("candidate without description",
             R"({"type":"plugin","site":"s","url":"u","candidates":[{"identity":"i","name":"n","version":"1"}]})", ""),
        both("candidate, description null",
             R"({"type":"plugin","site":"s","url":"u","candidates":[{"identity":"i","name":"n","version":"1","description":null}]})",
             "invalid type: null, expected a string"),
        both("candidate without version",
             R"({"type":"plugin","site":"s","url":"u","candidates":[{"identity":"i","name":"n"}]})", "missing field `version`"),
        both("candidate of three elements", R"({"type":"plugin","site":"s","url":"u","candidates":[["i","n","1"]]})", ""),
        both("candidate of two elements", R"({"type":"plugin","site":"s","url":"u","candidates":[["i","n"]]})",
             "invalid length 2, expected struct PluginCandidateDto with 4 elements"),
        both("candidate as a string", R"({"type":"plugin","site":"s","url":"u","candidates":["c"]})",
             R"(invalid type: string "c", expected struct PluginCandidateDto)"),
        both("options as a map", R"({"type":"variant","options":{}})", "invalid type: map, expected a sequence"),
        both("an option without bandwidth", R"({"type":"hls","options":[{"index":0,"width":1,"height":1}]})",
             "missing field `bandwidth`"),
    });
}

// The tag is called kind here and follows the same rules as type in a question, with 5 as the
// highest variant number. Given hls and then variant, the first way of reading accepts the text,
// because the later variant also has an index. An index list may be empty or hold repeats.
// Cancelled has no payload: as an object it ignores further members, but as an array it allows no
// element after the tag.
TEST(SelectionOutcome, ReadingRules) {
    // A file action is either its name or an object with that name as its single key, holding null
    // or an empty object. An object with no key or two keys is refused as a whole, before any name
    // in it is considered, while a single unknown key is reported by name. Booleans are strict, so
    // neither 1 nor "true" passes for remember.
    expect_reads<SelectionOutcome>({
        both("index before the tag", R"({"index":2,"kind":"hls"})", ""),
        both("an unknown member", R"({"kind":"hls","index":2,"x":[1]})", ""),
        both("tag with a capital letter", R"({"kind":"Hls","index":2})", "unknown variant `Hls`, expected " + kOutcomeTags),
        {"tag as a variant number", R"({"kind":3,"action":"skip"})", "invalid type: integer `3`, expected variant identifier", ""},
        {"variant number out of range", R"({"kind":6})", "invalid type: integer `6`, expected variant identifier",
         "invalid value: integer `6`, expected variant index 0 <= i < 6"},
        both("fractional tag", R"({"kind":1.5})", "invalid type: floating point `1.5`, expected variant identifier"),
        {"tag twice", R"({"kind":"hls","kind":"variant","index":1})", "", "duplicate field `kind`"},
        both("bt, empty indices", R"({"kind":"bt","indices":[]})", ""),
        both("bt, repeated indices", R"({"kind":"bt","indices":[3,1,3]})", ""),
        both("bt, index beyond i32", R"({"kind":"bt","indices":[2147483648]})",
             "invalid value: integer `2147483648`, expected i32"),
        both("bt, indices a map", R"({"kind":"bt","indices":{}})", "invalid type: map, expected a sequence"),
        both("variant, fractional index", R"({"kind":"variant","index":1.0})",
             "invalid type: floating point `1.0`, expected i32"),
        both("plugin, remember 1", R"({"kind":"plugin","identity":"p","remember":1})",
             "invalid type: integer `1`, expected a boolean"),
        both("plugin, remember a string", R"({"kind":"plugin","identity":"p","remember":"true"})",
             R"(invalid type: string "true", expected a boolean)"),
        both("plugin without remember", R"({"kind":"plugin","identity":"p"})", "missing field `remember`"),
        both("plugin without identity", R"({"kind":"plugin","remember":false})", "missing field `identity`"),
        both("action as text", R"({"kind":"fileExists","action":"skip"})", ""),
        both("action as an object holding null", R"({"kind":"fileExists","action":{"skip":null}})", ""),
        both("action as an object holding {}", R"({"kind":"fileExists","action":{"overwrite":{}}})", ""),
        both("action object holding 1", R"({"kind":"fileExists","action":{"skip":1}})", "invalid type: integer `1`, expected unit"),
        both("action object holding a map", R"({"kind":"fileExists","action":{"skip":{"a":1}}})",
             "invalid type: map, expected unit"),
        both("action object of two members", R"({"kind":"fileExists","action":{"rename":null,"skip":null}})",
             "invalid value: map, expected map with a single key"),
        both("action empty object", R"({"kind":"fileExists","action":{}})", "invalid value: map, expected map with a single key"),
        both("action object naming no action", R"({"kind":"fileExists","action":{"keep":null}})",
             "unknown variant `keep`, expected one of `rename`, `overwrite`, `skip`"),
        both("action as a number", R"({"kind":"fileExists","action":2})", "invalid type: integer `2`, expected string or map"),
        both("action null", R"({"kind":"fileExists","action":null})", "invalid type: null, expected string or map"),
        both("action as an array", R"({"kind":"fileExists","action":["skip"]})", "invalid type: sequence, expected string or map"),
        both("cancelled alone in an array", R"(["cancelled"])", ""),
        both("cancelled with an element after it", R"(["cancelled",1])", "invalid length 1, expected 0 elements in sequence"),
        both("cancelled with further members", R"({"kind":"cancelled","index":1,"x":null})", ""),
        both("empty array", "[]", "missing field `kind`"),
        both("array form", R"(["hls",2])", ""),
        both("array of the tag alone", R"(["hls"])", "invalid length 0, expected struct variant SelectionOutcome::Hls with 1 element"),
        both("plugin array too short", R"(["plugin","p"])",
             "invalid length 1, expected struct variant SelectionOutcome::Plugin with 2 elements"),
        both("fileExists array too long", R"(["fileExists","skip","rename"])", "invalid length 2, expected 1 element in sequence"),
        both("a bare string", R"("cancelled")", R"(invalid type: string "cancelled", expected internally tagged enum SelectionOutcome)"),
    });
}

// Output has one form per outcome, however it was read: tag first, payload in fixed order, unknown
// members gone, and an action always as plain text. Index lists keep their order and their
// repeats, as in [3,-1,3].
TEST(SelectionOutcome, WritesTheTagFirstAndDropsStrangers) {
    const struct {
        const char* read;
        const char* written;
    } cases[] = {
        {R"({"index":2,"kind":"hls","x":1})", R"({"kind":"hls","index":2})"},
        {R"(["hls",-2])", R"({"kind":"hls","index":-2})"},
        {R"({"kind":"bt","indices":[]})", R"({"kind":"bt","indices":[]})"},
        {R"({"kind":"bt","indices":[3,-1,3]})", R"({"kind":"bt","indices":[3,-1,3]})"},
        {R"({"kind":"variant","index":7})", R"({"kind":"variant","index":7})"},
        {R"({"kind":"fileExists","action":{"skip":null}})", R"({"kind":"fileExists","action":"skip"})"},
        {R"({"remember":true,"identity":"p\"q","kind":"plugin"})", R"({"kind":"plugin","identity":"p\"q","remember":true})"},
        {R"({"kind":"cancelled","index":1})", R"({"kind":"cancelled"})"},
        {R"(["cancelled"])", R"({"kind":"cancelled"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read);
        // The parse results are dereferenced unchecked, so each text in the table must be valid
        // JSON; just the step from there to the outcome is under test.
        auto by_content = SelectionOutcome::from_content(*Content::parse(c.read));
        auto by_value = SelectionOutcome::from_value(*json_text::parse_value(c.read));
        // Both reads have to succeed before either is dereferenced below, hence an assertion that
        // ends the test.
        ASSERT_TRUE(by_content.ok() && by_value.ok());
        EXPECT_EQ(*by_content, *by_value);
        EXPECT_EQ(written(*by_content), c.written);
        // A second route to the output, by way of a JSON value, must give the same bytes as the
        // direct writer, member order included.
        EXPECT_EQ(record_test::written_via_value(*by_content), c.written);
    }
    // An empty object counts as null here, so the action is still skip.
    auto skip = SelectionOutcome::from_json(R"({"kind":"fileExists","action":{"skip":{}}})");
    ASSERT_TRUE(skip.ok());
    // Taking the alternative out by type also proves which variant was read, since std::get throws
    // when another one is held.
    EXPECT_EQ(std::get<SelectionOutcome::FileExists>(skip->value).action, FileExistsAction::skip);
}

// Reads the action by itself from Content. Because Content keeps both entries of a repeated key,
// {"skip":null,"skip":null} counts as two keys and fails the single-key rule. Names are matched
// with their letter case, so SKIP is unknown.
TEST(FileExistsAction, ReadsFromContent) {
    const struct {
        const char* json;
        const char* error;
        FileExistsAction action;
    } cases[] = {
        {R"("rename")", "", FileExistsAction::rename},
        {R"("overwrite")", "", FileExistsAction::overwrite},
        {R"({"skip":null})", "", FileExistsAction::skip},
        {R"({"skip":{}})", "", FileExistsAction::skip},
        {R"("SKIP")", "unknown variant `SKIP`, expected one of `rename`, `overwrite`, `skip`", {}},
        {R"({"skip":null,"skip":null})", "invalid value: map, expected map with a single key", {}},
        {"true", "invalid type: boolean `true`, expected string or map", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = FileExistsAction::from_content(*Content::parse(c.json));
        EXPECT_EQ(error_of(read), c.error);
        // Rows that expect an error carry an empty action merely to fill the struct, so it must
        // not be compared.
        if (read.ok()) {
            EXPECT_EQ(*read, c.action);
        }
    }
}

// Compact and in written order, which lets the same text serve as input, as expected output and as
// the base for a text with a repeated member.
constexpr const char* kHlsRequest =
    R"({"requestId":"r1","taskId":"t1","kind":{"type":"hls","options":[]},"defaultChoice":{"kind":"hls","index":0},"deadlineUnixMs":5})";

// The members are read into a record of five required parts, and errors inside kind come out
// unchanged, without naming the member they came from. A failing kind is reported before the
// missing defaultChoice and deadline. The array form nests the array forms of the question and the
// answer, and a numeric tag inside kind is again accepted by just one way of reading.
TEST(SelectionRequestDto, ReadingRules) {
    // The repeated-member row inserts a second taskId at position 1, right behind the opening
    // brace. The first way of reading accepts the text and the second names the duplicate.
    expect_reads<SelectionRequestDto>({
        both("a request", kHlsRequest, ""),
        both("requestId a number",
             R"({"requestId":1,"taskId":"t","kind":{"type":"hls","options":[]},"defaultChoice":{"kind":"cancelled"},"deadlineUnixMs":5})",
             "invalid type: integer `1`, expected a string"),
        both("no deadline",
             R"({"requestId":"r","taskId":"t","kind":{"type":"hls","options":[]},"defaultChoice":{"kind":"cancelled"}})",
             "missing field `deadlineUnixMs`"),
        both("fractional deadline",
             R"({"requestId":"r","taskId":"t","kind":{"type":"hls","options":[]},"defaultChoice":{"kind":"cancelled"},"deadlineUnixMs":1.5})",
             "invalid type: floating point `1.5`, expected i64"),
        both("deadline beyond i64",
             R"({"requestId":"r","taskId":"t","kind":{"type":"hls","options":[]},"defaultChoice":{"kind":"cancelled"},"deadlineUnixMs":9223372036854775808})",
             "invalid value: integer `9223372036854775808`, expected i64"),
        both("empty object", "{}", "missing field `requestId`"),
        both("a failing kind", R"({"requestId":"r","taskId":"t","kind":{"type":"bt"}})", "missing field `files`"),
        {"kind tag as a number",
         R"({"requestId":"r","taskId":"t","kind":{"type":0,"options":[]},"defaultChoice":{"kind":"hls","index":0},"deadlineUnixMs":5})",
         "invalid type: integer `0`, expected variant identifier", ""},
        both("positional", R"(["r","t",["hls",[]],["cancelled"],5])", ""),
        both("positional, four elements", R"(["r","t",["hls",[]],["cancelled"]])",
             "invalid length 4, expected struct SelectionRequestDto with 5 elements"),
        {"repeated member", std::string(kHlsRequest).insert(1, R"("taskId":"x",)"), "", "duplicate field `taskId`"},
    });
}

// Nothing in the record ties the default answer to the question, so a reader or writer that
// checked the two against each other would break these texts.
TEST(SelectionRequestDto, WritesBackWhatItRead) {
    // Every kind, proposed answers of other kinds than their questions, and a sixth member dropped.
    expect_round_trip<SelectionRequestDto>(kHlsRequest);
    // Torrent file index, file size and deadline are signed and pass through as negative numbers,
    // and the backslash in the path is escaped again on writing.
    expect_round_trip<SelectionRequestDto>(
        R"({"requestId":"r2","taskId":"t","kind":{"type":"bt","files":[{"index":-1,"path":"a/b\\c","size":-5}]},)"
        R"("defaultChoice":{"kind":"fileExists","action":"overwrite"},"deadlineUnixMs":-1})");
    // The total size goes up to the largest signed 64-bit number, and the empty index list of the
    // answer must stay an empty list, not vanish.
    expect_round_trip<SelectionRequestDto>(
        R"({"requestId":"r3","taskId":"t","kind":{"type":"variant","options":[{"index":1,"label":"1080p","container":"mp4",)"
        R"("bandwidth":5000000,"width":1920,"height":1080,"totalBytes":9223372036854775807}]},)"
        R"("defaultChoice":{"kind":"bt","indices":[]},"deadlineUnixMs":0})");
    // With its three optional members present, the question writes each in its place between
    // saveDir and renamePreview. The existing size reaches the unsigned 64-bit maximum, beyond any
    // signed type, and the repeated action is kept.
    expect_round_trip<SelectionRequestDto>(
        R"({"requestId":"r4","taskId":"t","kind":{"type":"fileExists","fileName":"f","saveDir":"/d","existingSize":18446744073709551615,)"
        R"("existingModifiedUnixMs":-1,"incomingSize":-1,"renamePreview":"f 1","actions":["rename","skip","rename"]},)"
        R"("defaultChoice":{"kind":"plugin","identity":"i","remember":false},"deadlineUnixMs":1})");
    // An empty description is still written, so a candidate always has four members in the output.
    expect_round_trip<SelectionRequestDto>(
        R"({"requestId":"r5","taskId":"t","kind":{"type":"plugin","site":"s","url":"u","candidates":[{"identity":"i","name":"n",)"
        R"("version":"1","description":""}]},"defaultChoice":{"kind":"cancelled"},"deadlineUnixMs":2})");

    // These texts are accepted but come back changed. A null existingSize is dropped from the
    // output, whereas a description that was missing appears as an empty string. Array forms turn
    // into objects at every level, and the unknown members extra and codec are gone, one from the
    // request itself and one from an option deep inside it.
    const struct {
        const char* read;
        const char* written;
    } cases[] = {
        {R"({"requestId":"r","taskId":"t","kind":{"actions":[],"renamePreview":"r","saveDir":"d","fileName":"f","type":"fileExists",)"
         R"("existingSize":null},"defaultChoice":{"kind":"cancelled"},"deadlineUnixMs":1,"extra":true})",
         R"({"requestId":"r","taskId":"t","kind":{"type":"fileExists","fileName":"f","saveDir":"d","renamePreview":"r","actions":[]},)"
         R"("defaultChoice":{"kind":"cancelled"},"deadlineUnixMs":1})"},
        {R"(["r","t",["plugin","s","u",[["i","n","1"]]],["plugin","i",true],3])",
         R"({"requestId":"r","taskId":"t","kind":{"type":"plugin","site":"s","url":"u","candidates":[{"identity":"i","name":"n",)"
         R"("version":"1","description":""}]},"defaultChoice":{"kind":"plugin","identity":"i","remember":true},"deadlineUnixMs":3})"},
        {R"(["r","t",["hls",[{"index":0,"bandwidth":1,"width":2,"height":3,"codec":"x"}]],["hls",0],3])",
         R"({"requestId":"r","taskId":"t","kind":{"type":"hls","options":[{"index":0,"bandwidth":1,"width":2,"height":3}]},)"
         R"("defaultChoice":{"kind":"hls","index":0},"deadlineUnixMs":3})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read);
        auto by_content = SelectionRequestDto::from_content(*Content::parse(c.read));
        auto by_value = SelectionRequestDto::from_value(*json_text::parse_value(c.read));
        ASSERT_TRUE(by_content.ok()) << by_content.error().display();
        ASSERT_TRUE(by_value.ok()) << by_value.error().display();
        // Compared as records first, so that a difference between the two ways of reading is not
        // mistaken for a fault of the writer.
        EXPECT_EQ(*by_content, *by_value);
        EXPECT_EQ(written(*by_content), c.written);
    }

    std::string out = "{";
    // The member name pendingSelections comes from the type and not from the caller, and an empty
    // list is written as [] instead of being left out. The surrounding object stays open.
    SelectionRequestDto::write_json_list_field(out, {});
    EXPECT_EQ(out, R"({"pendingSelections":[])");
}

// One text is read as a list of three different records, with an expected error for each. A member
// that a record knows is checked for its type, and one it does not know is skipped: an oversized
// size fails for torrent files, while the other two complain about a member they miss. Arrays go
// by position, so [1,"dir/f",42] fits index, path and size, but meets a number at bandwidth for
// HLS and a text at container for a variant.
TEST(SelectionOptions, ReadFromContentAndWriteUnderTheirNames) {
    const struct {
        const char* name;
        const char* json;
        const char* hls;
        const char* bt;
        const char* variant;
    } cases[] = {
        {"empty list", "[]", "", "", ""},
        {"a map", "{}", "invalid type: map, expected a sequence", "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence"},
        {"an HLS option with a stranger", R"([{"index":0,"bandwidth":1,"width":2,"height":3,"x":1}])", "",
         "missing field `path`", "missing field `label`"},
        {"a torrent file as an array", R"([[1,"dir/f",42]])", "invalid type: string \"dir/f\", expected i64", "",
         "invalid type: integer `42`, expected a string"},
        {"a torrent file of two elements", R"([[1,"dir/f"]])", "invalid type: string \"dir/f\", expected i64",
         "invalid length 2, expected struct BtFileDto with 3 elements", "invalid length 2, expected struct ResolveVariantOptionDto with 7 elements"},
        {"a variant without container", R"([{"index":0,"label":"l","bandwidth":1,"width":2,"height":3,"totalBytes":4}])",
         "", "missing field `path`", "missing field `container`"},
        {"a variant with container null",
         R"([{"index":0,"label":"l","container":null,"bandwidth":1,"width":2,"height":3,"totalBytes":4}])",
         "", "missing field `path`", "invalid type: null, expected a string"},
        {"index beyond i32", R"([{"index":2147483648}])", "invalid value: integer `2147483648`, expected i32",
         "invalid value: integer `2147483648`, expected i32", "invalid value: integer `2147483648`, expected i32"},
        {"size beyond i64", R"([{"index":1,"path":"p","size":9223372036854775808}])", "missing field `bandwidth`",
         "invalid value: integer `9223372036854775808`, expected i64", "missing field `label`"},
        {"fractional number", R"([{"index":1,"bandwidth":5.0}])", "invalid type: floating point `5.0`, expected i64",
         "missing field `path`", "invalid type: floating point `5.0`, expected i64"},
        {"a bare string", R"(["x"])", R"(invalid type: string "x", expected struct HlsQualityOptionDto)",
         R"(invalid type: string "x", expected struct BtFileDto)",
         R"(invalid type: string "x", expected struct ResolveVariantOptionDto)"},
        {"a repeated member", R"([{"index":1,"index":1}])", "duplicate field `index`", "duplicate field `index`",
         "duplicate field `index`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed once and handed to all three readers, so they are judged on the same content and
        // reading must leave it as it was.
        auto content = Content::parse(c.json);
        ASSERT_TRUE(content.ok());
        EXPECT_EQ(error_of(HlsQualityOptionDto::vec_from_content(*content)), c.hls);
        EXPECT_EQ(error_of(BtFileDto::vec_from_content(*content)), c.bt);
        EXPECT_EQ(error_of(ResolveVariantOptionDto::vec_from_content(*content)), c.variant);
    }

    // Elements of one list may mix the array and the object form. Negative indices and sizes and
    // an empty path are accepted too.
    auto files = BtFileDto::vec_from_content(*Content::parse(R"([[1,"dir/f",42],{"index":-1,"path":"","size":-5}])"));
    ASSERT_TRUE(files.ok());
    auto options = HlsQualityOptionDto::vec_from_content(*Content::parse(R"([{"index":0,"bandwidth":1,"width":2,"height":3,"x":1}])"));
    ASSERT_TRUE(options.ok());
    // The seven elements stand for index, label, container, bandwidth, width, height and
    // totalBytes, in the order in which they are written below.
    auto variants = ResolveVariantOptionDto::vec_from_content(
        *Content::parse(R"([[2,"l","c",-1,-2,-3,9223372036854775807]])"));
    ASSERT_TRUE(variants.ok());
    // Four lists go into one open object to show that each writer supplies its own name and a
    // comma when something precedes it. HLS and variant options share the name options, so it
    // occurs three times here; a real question holds just one of these lists. The last call shows
    // an empty list after other members.
    std::string out = "{";
    BtFileDto::write_json_list_field(out, *files);
    HlsQualityOptionDto::write_json_list_field(out, *options);
    ResolveVariantOptionDto::write_json_list_field(out, *variants);
    HlsQualityOptionDto::write_json_list_field(out, {});
    out += "}";
    EXPECT_EQ(out,
              R"({"files":[{"index":1,"path":"dir/f","size":42},{"index":-1,"path":"","size":-5}],)"
              R"("options":[{"index":0,"bandwidth":1,"width":2,"height":3}],)"
              R"("options":[{"index":2,"label":"l","container":"c","bandwidth":-1,"width":-2,"height":-3,)"
              R"("totalBytes":9223372036854775807}],"options":[]})");
}

}  // namespace
}  // namespace quorvale::protocol
