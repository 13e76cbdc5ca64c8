/*
 * Exercises a codec that maps C++ types to JSON through tables the types declare themselves, by
 * json_record, json_enum or json_union. Reads take three paths, from a parsed value, from buffered
 * content and straight from text, and the row tables run the same inputs through several of them
 * because they differ on repeated members, surplus elements and error positions. Writes go
 * directly to text or through a value form, and the two must give the same bytes. The local types
 * cover plain and strict records, enumerations, and unions whose tag stands beside or inside their
 * content.
 */
#include "protocol/codec.hpp"

#include <gtest/gtest.h>

namespace quorvale::protocol {
namespace {

// Both members have defaults for reading, so an empty object or array is a complete Inner. Neither
// is left out on writing, so a written Inner shows a and b even when they are zero.
struct Inner {
    std::int64_t a = 0;
    std::int64_t b = 0;
    bool operator==(const Inner&) const = default;
    static constexpr auto json_record() {
        return record("Inner", field("a", &Inner::a, or_default), field("b", &Inner::b, or_default));
    }
};

// One member of every kind the codec reads.
struct Sample {
    std::string name;
    std::int32_t i32 = 0;
    // Starting at 7 instead of zero separates two rules: a missing u32 must read as 7, and a u32
    // of 0 must be written because it differs from the default.
    std::uint32_t u32 = 7;
    std::uint16_t u16 = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    bool flag = false;
    // Has no rule in the table below. It may be missing from an object and is left out of the
    // output when absent, yet it holds its place in the array form: index 7 must be given, if only
    // as null, while the members behind it may be left off.
    std::optional<std::string> note;
    std::vector<std::string> tags;
    std::map<std::string, std::int32_t> counts;
    Inner inner;

    bool operator==(const Sample&) const = default;
    static constexpr auto json_record() {
        using R = Sample;
        // or_default lets a read go without the member, and omit_default keeps the member out of
        // the output while it equals its initial value. name and i32 carry neither, so they are
        // required and are written even when empty or zero.
        constexpr Rule kOptional = or_default | omit_default;
        // The order of these entries is both the order of writing and the positions of the array
        // form, so moving one changes the output and the meaning of array inputs. Their number is
        // the 11 that the length errors quote.
        return record("Sample",
                      field("name", &R::name),
                      field("i32", &R::i32),
                      field("u32", &R::u32, kOptional),
                      field("u16", &R::u16, kOptional),
                      field("i64", &R::i64, kOptional),
                      field("u64", &R::u64, kOptional),
                      field("flag", &R::flag, kOptional),
                      field("note", &R::note),
                      field("tags", &R::tags, kOptional),
                      field("counts", &R::counts, kOptional),
                      field("inner", &R::inner, kOptional));
    }
};

// A row: the JSON text and what each reading path makes of it ("" = reads).
struct Row {
    const char* name;
    std::string json;
    // The parse has already merged repeated members, so a duplicate can read here and still fail
    // on the other two paths.
    std::string value;    // from the parsed value
    std::string content;  // from buffered content
    // In this table a text error is the content error with the line and column added.
    std::string text;     // straight from the text, with its position
};

// The prefix takes 20 characters, so the first added one stands at column 21. For "u32":null the
// name and colon fill columns 21 to 26 and null ends at 30, the column its row expects. Naming a
// member of the prefix again, such as i32, makes a duplicate.
std::string with(std::string_view members) { return std::string(R"({"name":"n","i32":1,)") + std::string(members) + "}"; }

const std::vector<Row>& rows() {
    // Integers from the lowest i64 to the highest u64 stay integers and fail by range, as an
    // invalid value. Beyond those ends, or with a fraction, an exponent or a negative zero, a
    // number is a float and fails by type, so 1e2 is reported as 100.0. In the array rows the
    // length can be an index: ["n",1] holds two elements, defaults cover indexes 2 to 6, and note
    // at index 7 has none, so the error says 7.
    static const std::vector<Row> table = {
        {"required members only", R"({"name":"n","i32":1})", "", "", ""},
        {"a string for a record", R"("x")", R"(invalid type: string "x", expected struct Sample)",
         R"(invalid type: string "x", expected struct Sample)",
         R"(invalid type: string "x", expected struct Sample at line 1 column 3)"},
        {"an integral float for a record", "5.0", "invalid type: floating point `5.0`, expected struct Sample",
         "invalid type: floating point `5.0`, expected struct Sample",
         "invalid type: floating point `5.0`, expected struct Sample at line 1 column 3"},
        {"null for a record", "null", "invalid type: null, expected struct Sample",
         "invalid type: null, expected struct Sample", "invalid type: null, expected struct Sample at line 1 column 4"},
        {"empty object names the first required member", "{}", "missing field `name`", "missing field `name`",
         "missing field `name` at line 1 column 2"},
        {"second required member missing", R"({"name":"n"})", "missing field `i32`", "missing field `i32`",
         "missing field `i32` at line 1 column 12"},
        {"null for a required string", R"({"name":null,"i32":1})", "invalid type: null, expected a string",
         "invalid type: null, expected a string", "invalid type: null, expected a string at line 1 column 12"},
        {"null for a member with a default", with(R"("u32":null)"), "invalid type: null, expected u32",
         "invalid type: null, expected u32", "invalid type: null, expected u32 at line 1 column 30"},
        {"null for an optional member", with(R"("note":null)"), "", "", ""},
        {"i32 upper bound", R"({"name":"n","i32":2147483647})", "", "", ""},
        // A parsed value holds a repeated member once, with its last value: it reads there.
        {"i32 given twice", with(R"("i32":2147483647)"), "", "duplicate field `i32`",
         "duplicate field `i32` at line 1 column 25"},
        {"i32 too large", R"({"name":"n","i32":2147483648})", "invalid value: integer `2147483648`, expected i32",
         "invalid value: integer `2147483648`, expected i32",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 28"},
        {"i32 too small", R"({"name":"n","i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32",
         "invalid value: integer `-2147483649`, expected i32",
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 29"},
        {"i32 lower bound", R"({"name":"n","i32":-2147483648})", "", "", ""},
        {"fraction for an integer", R"({"name":"n","i32":1.0})", "invalid type: floating point `1.0`, expected i32",
         "invalid type: floating point `1.0`, expected i32",
         "invalid type: floating point `1.0`, expected i32 at line 1 column 21"},
        {"exponent for an integer", R"({"name":"n","i32":1e2})", "invalid type: floating point `100.0`, expected i32",
         "invalid type: floating point `100.0`, expected i32",
         "invalid type: floating point `100.0`, expected i32 at line 1 column 21"},
        {"string for an integer", R"({"name":"n","i32":"1"})", R"(invalid type: string "1", expected i32)",
         R"(invalid type: string "1", expected i32)", R"(invalid type: string "1", expected i32 at line 1 column 21)"},
        {"negative for u32", with(R"("u32":-1)"), "invalid value: integer `-1`, expected u32",
         "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u32 at line 1 column 28"},
        {"u32 too large", with(R"("u32":4294967296)"), "invalid value: integer `4294967296`, expected u32",
         "invalid value: integer `4294967296`, expected u32",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
        {"u16 too large", with(R"("u16":65536)"), "invalid value: integer `65536`, expected u16",
         "invalid value: integer `65536`, expected u16", "invalid value: integer `65536`, expected u16 at line 1 column 31"},
        {"i64 too large", with(R"("i64":9223372036854775808)"),
         "invalid value: integer `9223372036854775808`, expected i64",
         "invalid value: integer `9223372036854775808`, expected i64",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 45"},
        {"below i64 is a float", with(R"("i64":-9223372036854775809)"),
         "invalid type: floating point `-9.223372036854776e18`, expected i64",
         "invalid type: floating point `-9.223372036854776e18`, expected i64",
         "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 46"},
        {"u64 upper bound", with(R"("u64":18446744073709551615)"), "", "", ""},
        {"beyond u64 is a float", with(R"("u64":18446744073709551616)"),
         "invalid type: floating point `1.8446744073709552e19`, expected u64",
         "invalid type: floating point `1.8446744073709552e19`, expected u64",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 46"},
        {"negative zero is a float", with(R"("u64":-0)"), "invalid type: floating point `-0.0`, expected u64",
         "invalid type: floating point `-0.0`, expected u64",
         "invalid type: floating point `-0.0`, expected u64 at line 1 column 28"},
        {"string for a boolean", with(R"("flag":"true")"), R"(invalid type: string "true", expected a boolean)",
         R"(invalid type: string "true", expected a boolean)",
         R"(invalid type: string "true", expected a boolean at line 1 column 33)"},
        {"integer for a boolean", with(R"("flag":1)"), "invalid type: integer `1`, expected a boolean",
         "invalid type: integer `1`, expected a boolean", "invalid type: integer `1`, expected a boolean at line 1 column 28"},
        {"string for a list", with(R"("tags":"x")"), R"(invalid type: string "x", expected a sequence)",
         R"(invalid type: string "x", expected a sequence)",
         R"(invalid type: string "x", expected a sequence at line 1 column 30)"},
        {"null for a list with a default", with(R"("tags":null)"), "invalid type: null, expected a sequence",
         "invalid type: null, expected a sequence", "invalid type: null, expected a sequence at line 1 column 31"},
        {"bad list element", with(R"("tags":["a",1])"), "invalid type: integer `1`, expected a string",
         "invalid type: integer `1`, expected a string", "invalid type: integer `1`, expected a string at line 1 column 33"},
        {"array for a map", with(R"("counts":[])"), "invalid type: sequence, expected a map",
         "invalid type: sequence, expected a map", "invalid type: sequence, expected a map at line 1 column 29"},
        {"bad map value", with(R"("counts":{"a":true})"), "invalid type: boolean `true`, expected i32",
         "invalid type: boolean `true`, expected i32", "invalid type: boolean `true`, expected i32 at line 1 column 38"},
        {"integer for a nested record", with(R"("inner":5)"), "invalid type: integer `5`, expected struct Inner",
         "invalid type: integer `5`, expected struct Inner",
         "invalid type: integer `5`, expected struct Inner at line 1 column 29"},
        {"nested array one too long", with(R"("inner":[1,2,3])"), "invalid length 3, expected fewer elements in array",
         "invalid length 3, expected 2 elements in sequence",
         "invalid length 3, expected 2 elements in sequence at line 1 column 35"},
        {"unknown members of any value are skipped", with(R"("zzz":{"a":[null,{}]},"yyy":null)"), "", "", ""},
        {"repeated member", R"({"name":"a","i32":1,"name":"b"})", "", "duplicate field `name`",
         "duplicate field `name` at line 1 column 26"},
        {"repeated member, white space after the name", "{\"name\":\"a\",\"i32\":1,\"name\"  \n :\"b\"}", "",
         "duplicate field `name`", "duplicate field `name` at line 2 column 1"},
        {"positional: defaulted members left off", R"(["n",1,2,3,4,5,true,null])", "", "", ""},
        {"positional: all members", R"(["n",1,2,3,4,5,true,"x",[],{},[]])", "", "", ""},
        {"positional: empty", "[]", "invalid length 0, expected struct Sample with 11 elements",
         "invalid length 0, expected struct Sample with 11 elements",
         "invalid length 0, expected struct Sample with 11 elements at line 1 column 2"},
        {"positional: short of a required member", R"(["n"])", "invalid length 1, expected struct Sample with 11 elements",
         "invalid length 1, expected struct Sample with 11 elements",
         "invalid length 1, expected struct Sample with 11 elements at line 1 column 5"},
        {"positional: an optional member without a default cannot be left off", R"(["n",1])",
         "invalid length 7, expected struct Sample with 11 elements",
         "invalid length 7, expected struct Sample with 11 elements",
         "invalid length 7, expected struct Sample with 11 elements at line 1 column 7"},
        {"positional: one too many", R"(["n",1,2,3,4,5,true,"x",[],{},[],0])",
         "invalid length 12, expected fewer elements in array", "invalid length 12, expected 11 elements in sequence",
         "invalid length 12, expected 11 elements in sequence at line 1 column 35"},
        {"positional: element error comes first", R"([1,1,2,3,4,5,true,"x",[],{},[],0])",
         "invalid type: integer `1`, expected a string", "invalid type: integer `1`, expected a string",
         "invalid type: integer `1`, expected a string at line 1 column 2"},
    };
    // The table is a function static, built on the first call and alive until the program ends, so
    // the tests can share it by reference.
    return table;
}

TEST(CodecReadsValue, EveryRow) {
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        // Parsing has to succeed even for rows that expect an error: the table holds well-formed
        // JSON, and the expected errors come from the codec. A failed ASSERT leaves the test, so
        // the rows after it would not run.
        auto parsed = json_text::parse_value(row.json);
        ASSERT_TRUE(parsed.ok()) << parsed.error().display();
        auto read = from_value<Sample>(*parsed);
        EXPECT_EQ(read.ok() ? "" : read.error().display(), row.value);
    }
}

TEST(CodecReadsContent, EveryRow) {
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        // Content keeps repeated members apart, so the codec still meets the second name and can
        // refuse it. It also words a surplus element in its own way, "expected 11 elements in
        // sequence" where the parsed value says "expected fewer elements in array".
        auto content = Content::parse(row.json);
        ASSERT_TRUE(content.ok()) << content.error().display();
        auto read = from_content<Sample>(*content);
        EXPECT_EQ(read.ok() ? "" : read.error().display(), row.content);
    }
}

TEST(CodecReadsText, EveryRow) {
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        // There is no separate parse step: the codec walks the text itself, which is why its
        // errors can carry a position.
        auto read = from_json<Sample>(row.json);
        EXPECT_EQ(read.ok() ? "" : read.error().display(), row.text);
    }
}

TEST(CodecReadsValue, RepeatedMemberKeepsTheLastValue) {
    // The table only shows that such an input reads; here it is settled which of the two names
    // wins.
    auto parsed = json_text::parse_value(R"({"name":"a","i32":1,"name":"b"})");
    ASSERT_TRUE(parsed.ok());
    auto read = from_value<Sample>(*parsed);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->name, "b");
}

// A value form opens its object with room for the members it writes, not for the whole table.
TEST(Codec, AValueFormReservesOnlyTheMembersItWrites) {
    // The counts follow the omit rules. name and i32 are written even at their defaults, which
    // makes 2; u16, flag and note add three for 5; a u32 of 8 is off its default of 7 and adds one
    // for 3.
    const struct {
        const char* name;
        Sample sample;
        std::size_t members;
    } rows[] = {
        {"every member at its default", Sample{}, 2},
        {"a note and two set members", Sample{.name = "n", .u16 = 2, .flag = true, .note = "x"}, 5},
        {"u32 off its default", Sample{.u32 = 8}, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const json::value value = Codec<Sample>::to_value(row.sample);
        EXPECT_EQ(value.as_object().size(), row.members);
        // The size shows how many members were written, and an equal capacity shows that no slots
        // were set aside for those left out.
        EXPECT_EQ(value.as_object().capacity(), row.members);
    }
}

// A list read makes room ahead for its elements, never for more than 1 MiB of them.
TEST(Codec, AListReservesAtMostOneMebibyteAhead) {
    // The limit is 1048576 bytes divided by the element size and rounded down: 32 bytes allow
    // 32768 elements, 1000 allow 1048 and 800 allow 1310. A shorter length wins over the limit. An
    // element of 2 MiB would bring the division to zero, yet its row expects 1, so a list that is
    // not empty still gets room for one element.
    const struct {
        std::size_t length;
        std::size_t element_size;
        std::size_t ahead;
    } rows[] = {
        {10, 32, 10},
        {32768, 32, 32768},
        {32769, 32, 32768},
        {1u << 24, 1000, 1048},
        {5000, 800, 1310},
        {3, std::size_t{1} << 21, 1},
        {0, 64, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.length) + " of " + std::to_string(row.element_size));
        EXPECT_EQ(list_room_ahead(row.length, row.element_size), row.ahead);
    }
}

TEST(Codec, MissingAndDefaultedMembersTakeTheirDefaults) {
    // The array stops right after note, the last place that cannot be left off, and so goes
    // without tags, counts and inner. It spells out u32 as 7, so the default of u32 is put to the
    // test by the object alone.
    for (auto* json : {R"({"name":"n","i32":1})", R"(["n",1,7,0,0,0,false,null])"}) {
        SCOPED_TRACE(json);
        auto read = from_json<Sample>(json);
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(read->u32, 7u);
        EXPECT_FALSE(read->note.has_value());
        EXPECT_TRUE(read->tags.empty());
        EXPECT_EQ(read->inner, Inner{});
    }
}

TEST(Codec, NullAndMissingOptionalAreBothAbsent) {
    auto with_null = from_json<Sample>(R"({"name":"n","i32":1,"note":null})");
    auto without = from_json<Sample>(R"({"name":"n","i32":1})");
    auto with_text = from_json<Sample>(R"({"name":"n","i32":1,"note":"x"})");
    ASSERT_TRUE(with_null.ok() && without.ok() && with_text.ok());
    // Whole records are compared, so a null leaves nothing behind that would set it apart from a
    // missing note.
    EXPECT_EQ(*with_null, *without);
    EXPECT_EQ(with_text->note, std::optional<std::string>("x"));
}

TEST(Codec, WritesInDeclarationOrderLeavingDefaultsOut) {
    Sample sample;
    sample.name = "n";
    sample.i32 = -3;
    // The u32 still holds its 7 and is left out with the other defaults; the absent note is
    // dropped too, not written as null.
    EXPECT_EQ(to_json(sample), R"({"name":"n","i32":-3})");

    sample.u32 = 0;
    sample.note = "x";
    sample.tags = {"a", "b"};
    // The keys are given out of order, but std::map sorts them, so a is written before z.
    sample.counts = {{"z", 1}, {"a", 2}};
    // One changed member makes inner differ from its default, and then all of Inner is written,
    // including a with its 0.
    sample.inner.b = 4;
    EXPECT_EQ(to_json(sample),
              R"({"name":"n","i32":-3,"u32":0,"note":"x","tags":["a","b"],"counts":{"a":2,"z":1},"inner":{"a":0,"b":4}})");
}

TEST(Codec, ToValueWritesTheSameBytesAndReadsBack) {
    Sample sample;
    // A newline, a quote, a backslash and the control character 0x1f have to be escaped in a JSON
    // string, while the bytes c3 a9 are one UTF-8 letter that needs no escape.
    sample.name = "line\nquote\"back\\slash\x1f" "\xc3\xa9";
    sample.i32 = std::numeric_limits<std::int32_t>::min();
    // 18446744073709551615 fits neither a signed 64-bit integer nor, exactly, a double, so it
    // would come back changed if any step went through one of them.
    sample.u64 = std::numeric_limits<std::uint64_t>::max();
    sample.i64 = -1;
    // An empty string is a present value: it has to be written and must come back as a string, not
    // as absent.
    sample.note = "";
    sample.counts = {{"b", -1}, {"a", 1}};
    sample.flag = true;
    const std::string written = to_json(sample);
    std::string from_value_form;
    json_writer::value(from_value_form, to_value(sample));
    // Equal bytes also mean that the value form keeps the members in table order and leaves out
    // the same defaults as the direct writer.
    EXPECT_EQ(from_value_form, written);

    auto again = from_json<Sample>(written);
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(*again, sample);
    // A second write must repeat the first, so a record that has been read and written once no
    // longer changes.
    EXPECT_EQ(to_json(*again), written);
}

TEST(Codec, ToValueHoldsNonNegativeNumbersAsUnsigned) {
    Sample sample;
    sample.name = "n";
    sample.i32 = 5;
    sample.i64 = -5;
    // The sign of the number picks its kind, not the C++ type of the member: i32 is signed but
    // holds 5 and becomes unsigned. Code that looks into a value form must be ready for both
    // kinds.
    const json::value value = to_value(sample);
    EXPECT_TRUE(value.at("i32").is_uint64());
    EXPECT_TRUE(value.at("i64").is_int64());
}

TEST(Codec, ListFormsStopAtTheFirstBadElement) {
    // The third element is bad as well, with no name and a string for i32. The error is that of
    // the second, which lacks only i32, so the third has no say in the result.
    auto value = json_text::parse_value(R"([{"name":"a","i32":1},{"name":"b"},{"i32":"x"}])");
    ASSERT_TRUE(value.ok());
    auto list = from_value<std::vector<Sample>>(*value);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().display(), "missing field `i32`");

    // Object and array forms may be mixed within one list. The array gives u32 as 7, its default,
    // so u32 does not appear when the list is written below.
    auto good = from_json<std::vector<Sample>>(R"([{"name":"a","i32":1},["b",2,7,0,0,0,false,null]])");
    ASSERT_TRUE(good.ok());
    ASSERT_EQ(good->size(), 2u);
    EXPECT_EQ((*good)[1].name, "b");

    // write_json_field appends to an object that the caller has opened and must close. It puts a
    // comma before the name when a member is already there, and none right after the opening
    // brace.
    std::string out = "{\"x\":1";
    write_json_field(out, "items", *good);
    out += "}";
    EXPECT_EQ(out, R"({"x":1,"items":[{"name":"a","i32":1},{"name":"b","i32":2}]})");
    std::string first = "{";
    // An empty list passed here is still written, as [], unlike the tags of a Sample, which
    // disappear when empty.
    write_json_field(first, "items", std::vector<Sample>{});
    EXPECT_EQ(first, R"({"items":[])");
}

TEST(Codec, ReadsALongList) {
    std::string json = "[";
    // The comma goes in front of every element but the first, which keeps the array well formed.
    for (int i = 0; i < 100000; ++i) json += i == 0 ? R"(["n",1,7,0,0,0,false,null])" : R"(,["n",1,7,0,0,0,false,null])";
    json += "]";
    auto read = from_json<std::vector<Sample>>(json);
    ASSERT_TRUE(read.ok());
    // 1 MiB shared by 100000 elements leaves about 10 bytes for each, less than a Sample takes, so
    // the list has to grow past the room that list_room_ahead would allow.
    EXPECT_EQ(read->size(), 100000u);
}

// ---------------------------------------------------------------------------------------------
// Strict records

struct Strict {
    std::string a;
    std::optional<std::int32_t> b;
    bool operator==(const Strict&) const = default;
    // Unlike record, strict_record turns an unknown member into an error instead of skipping it,
    // and that error lists the names declared here. b stays optional: strictness concerns extra
    // members, not missing ones.
    static constexpr auto json_record() { return strict_record("Strict", field("a", &Strict::a), field("b", &Strict::b)); }
};

TEST(Codec, StrictRecordRefusesUnknownMembersWhateverTheirValue) {
    // The name is refused without regard to its value: column 12 in the first row is the closing
    // quote of "c". In the second row c comes before a, and the error is about c right away, at
    // column 4. The last row shows that a known member may still be null.
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"a":"x","c":null})", "unknown field `c`, expected `a` or `b` at line 1 column 12"},
        {R"({"c":{},"a":"x"})", "unknown field `c`, expected `a` or `b` at line 1 column 4"},
        {R"({"a":"x","b":null})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = from_json<Strict>(c.json);
        EXPECT_EQ(read.ok() ? "" : read.error().display(), c.error);
    }
}

// ---------------------------------------------------------------------------------------------
// Enumerations

enum class Colour { red, dark_green, blue };
// The texts pair with the enumerators by position, so a change in the order of one list must be
// made in the other. The parameter has no name because only its type matters, to select the
// overload.
constexpr auto json_enum(Colour) { return enumeration<Colour>("Colour", {"red", "darkGreen", "blue"}); }
enum class Mood { calm, angry, unknown };
// The fallback is also one of the listed names, so it can be written and read like the others.
constexpr auto json_enum(Mood) { return enumeration_with_fallback<Mood>("Mood", {"calm", "angry", "unknown"}, Mood::unknown); }

TEST(Codec, EnumerationReadsStringOrSingleKeyMap) {
    // A variant is given as its name or as a map from that one name to null. The paths word a
    // value other than null differently, "unit variant" against "unit", so each has its own
    // column. Both errors about the number of names point at the closing brace: column 2 for {}
    // and column 24 for red and blue.
    const struct {
        const char* json;
        const char* value_error;  // "" = reads as darkGreen
        const char* text_error;
    } cases[] = {
        {R"("darkGreen")", "", ""},
        {R"({"darkGreen":null})", "", ""},
        {R"("DarkGreen")", "unknown variant `DarkGreen`, expected one of `red`, `darkGreen`, `blue`",
         "unknown variant `DarkGreen`, expected one of `red`, `darkGreen`, `blue` at line 1 column 11"},
        {R"({"darkGreen":1})", "invalid type: integer `1`, expected unit variant",
         "invalid type: integer `1`, expected unit at line 1 column 14"},
        {R"({})", "invalid value: map, expected map with a single key",
         "invalid value: map, expected map with a single key at line 1 column 2"},
        {R"({"red":null,"blue":null})", "invalid value: map, expected map with a single key",
         "invalid value: map, expected map with a single key at line 1 column 24"},
        {"5", "invalid type: integer `5`, expected string or map",
         "invalid type: integer `5`, expected string or map at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto value = json_text::parse_value(c.json);
        ASSERT_TRUE(value.ok());
        auto by_value = from_value<Colour>(*value);
        EXPECT_EQ(by_value.ok() ? "" : by_value.error().display(), c.value_error);
        // The rows that read all name the same enumerator, so one comparison serves them.
        if (by_value.ok()) {
            EXPECT_EQ(*by_value, Colour::dark_green);
        }
        auto by_text = from_json<Colour>(c.json);
        EXPECT_EQ(by_text.ok() ? "" : by_text.error().display(), c.text_error);
    }
    EXPECT_EQ(to_json(Colour::dark_green), R"("darkGreen")");
    // The debug name is neither the JSON text nor the C++ name: it is "darkGreen" with a capital
    // first letter.
    EXPECT_EQ(enum_debug_name(Colour::dark_green), "DarkGreen");
}

TEST(Codec, EnumerationWithFallbackTakesEveryUnknownText) {
    // The map form falls back as well, so an unknown name is accepted in either shape.
    for (auto* json : {R"("sleepy")", R"("unknown")", R"({"sleepy":null})"}) {
        SCOPED_TRACE(json);
        auto read = from_json<Mood>(json);
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(*read, Mood::unknown);
    }
    EXPECT_EQ(to_json(Mood::unknown), R"("unknown")");
    // The fallback covers unknown names, not wrong types, so a number still fails. message()
    // leaves out the position that display() adds to text errors.
    auto wrong = from_json<Mood>("5");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(), "invalid type: integer `5`, expected string or map");
}

// ---------------------------------------------------------------------------------------------
// Adjacently tagged unions

struct Circle {
    // Carries no rule and is therefore required; being unsigned, it refuses -1 as an invalid
    // value.
    std::uint32_t radius = 0;
    bool operator==(const Circle&) const = default;
    static constexpr auto json_record() { return record("Circle", field("radius", &Circle::radius)); }
};
struct Empty {
    // Marks a type without content. As a variant it is written as its tag alone, and it reads with
    // the content missing or null but not with a number there.
    static constexpr bool json_unit = true;
    bool operator==(const Empty&) const = default;
};
struct Shape {
    // The names in json_union belong to these alternatives by position: circle to Circle, empty to
    // Empty and label to the string. Reordering one list without the other would change what each
    // tag means.
    std::variant<Circle, Empty, std::string> value;
    bool operator==(const Shape&) const = default;
    static constexpr auto json_union() {
        // Tag and content are separate members, type and data, so the content can be of any JSON
        // kind, such as the plain string of label.
        return adjacently_tagged("Shape", "type", "data", &Shape::value, {"circle", "empty", "label"});
    }
};

// Serves the tables of both kinds of union. Those tables run only on the parsed value and on
// buffered content, so their errors have no positions.
struct UnionRow {
    const char* name;
    const char* json;
    const char* value;  // "" = reads
    const char* content;
};

TEST(Codec, AdjacentlyTaggedUnion) {
    // Buffered content takes a number as the variant's index, so 0 means circle and 3 is out of
    // range, while the parsed value wants a name. A repeated tag fails in content, but the parsed
    // value holds the last one, circle, which fits the data. Content that comes before its tag is
    // set aside, and its errors then use the content wording even when the source is a parsed
    // value.
    const UnionRow rows[] = {
        {"tag first", R"({"type":"circle","data":{"radius":2}})", "", ""},
        {"content first, another member beside", R"({"data":{"radius":2},"x":[1],"type":"circle"})", "", ""},
        {"unit variant without content", R"({"type":"empty"})", "", ""},
        {"unit variant with null content", R"({"type":"empty","data":null})", "", ""},
        {"unit variant with content", R"({"type":"empty","data":1})", "invalid type: integer `1`, expected unit",
         "invalid type: integer `1`, expected unit"},
        {"content only", R"({"data":{"radius":2}})", "missing field `type`", "missing field `type`"},
        {"tag only of a variant with content", R"({"type":"circle"})", "missing field `data`", "missing field `data`"},
        {"neither", R"({})", "missing field `type`", "missing field `type`"},
        {"tag differing in case", R"({"type":"Circle","data":{}})",
         "unknown variant `Circle`, expected one of `circle`, `empty`, `label`",
         "unknown variant `Circle`, expected one of `circle`, `empty`, `label`"},
        {"variant number", R"({"type":0,"data":{"radius":2}})", "invalid type: integer `0`, expected variant identifier",
         ""},
        {"variant number out of range", R"({"type":3,"data":{"radius":2}})",
         "invalid type: integer `3`, expected variant identifier",
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"bad content after the tag", R"({"type":"circle","data":{"radius":-1}})",
         "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u32"},
        {"over-long content after the tag", R"({"type":"circle","data":[1,2]})",
         "invalid length 2, expected fewer elements in array", "invalid length 2, expected 1 element in sequence"},
        {"over-long content set aside before the tag is read as content", R"({"data":[1,2],"type":"circle"})",
         "invalid length 2, expected 1 element in sequence", "invalid length 2, expected 1 element in sequence"},
        {"repeated tag", R"({"type":"empty","type":"circle","data":{"radius":1}})", "", "duplicate field `type`"},
        {"array form", R"(["circle",{"radius":2}])", "", ""},
        {"array without content", R"(["circle"])", "invalid length 1, expected adjacently tagged enum Shape",
         "invalid length 1, expected adjacently tagged enum Shape"},
        {"empty array", "[]", "invalid length 0, expected adjacently tagged enum Shape",
         "invalid length 0, expected adjacently tagged enum Shape"},
        {"three elements", R"(["circle",{"radius":2},1])", "invalid length 3, expected fewer elements in array",
         "invalid length 3, expected 2 elements in sequence"},
        {"neither object nor array", R"("circle")", R"(invalid type: string "circle", expected adjacently tagged enum Shape)",
         R"(invalid type: string "circle", expected adjacently tagged enum Shape)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto value = json_text::parse_value(row.json);
        ASSERT_TRUE(value.ok());
        auto by_value = from_value<Shape>(*value);
        EXPECT_EQ(by_value.ok() ? "" : by_value.error().display(), row.value);
        auto content = Content::parse(row.json);
        ASSERT_TRUE(content.ok());
        auto by_content = from_content<Shape>(*content);
        EXPECT_EQ(by_content.ok() ? "" : by_content.error().display(), row.content);
    }
}

TEST(Codec, AdjacentlyTaggedUnionReadsTheSameInEitherOrder) {
    auto tag_first = from_json<Shape>(R"({"type":"circle","data":{"radius":2}})");
    auto content_first = from_json<Shape>(R"({"data":{"radius":2},"type":"circle"})");
    ASSERT_TRUE(tag_first.ok() && content_first.ok());
    // With data first the variant is not known yet, so the content has to wait for the tag; the
    // result must not depend on that detour.
    EXPECT_EQ(*tag_first, *content_first);
    EXPECT_EQ(std::get<Circle>(tag_first->value).radius, 2u);
}

TEST(Codec, AdjacentlyTaggedUnionTextErrorsInSetAsideContentPointAfterTheUnion) {
    auto late = from_json<Shape>("{\"data\":{\"radius\":-1},\n\"type\":\"circle\"}");
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().display(), "invalid value: integer `-1`, expected u32 at line 2 column 16");
    // With the tag known first the content is read in place, and column 36 is the last digit of
    // the -1 itself.
    auto direct = from_json<Shape>(R"({"type":"circle","data":{"radius":-1}})");
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().display(), "invalid value: integer `-1`, expected u32 at line 1 column 36");
}

TEST(Codec, AdjacentlyTaggedUnionWrites) {
    EXPECT_EQ(to_json(Shape{Circle{3}}), R"({"type":"circle","data":{"radius":3}})");
    // A unit variant gets no data member at all, not even null.
    EXPECT_EQ(to_json(Shape{Empty{}}), R"({"type":"empty"})");
    EXPECT_EQ(to_json(Shape{std::string("a")}), R"({"type":"label","data":"a"})");
    // All three alternatives also pass through the value form, which must agree with the direct
    // writer about the missing data of Empty.
    for (const Shape& shape : {Shape{Circle{3}}, Shape{Empty{}}, Shape{std::string("a")}}) {
        std::string from_value_form;
        json_writer::value(from_value_form, to_value(shape));
        EXPECT_EQ(from_value_form, to_json(shape));
    }
}

// ---------------------------------------------------------------------------------------------
// Internally tagged unions

struct RawBody {
    std::string bytes_b64;
    std::string content_type;
    bool operator==(const RawBody&) const = default;
    static constexpr auto json_record() {
        // bytesB64 is required, even when empty, while contentType may be missing and is left out
        // of the output when it is empty.
        return record("RawBody", field("bytesB64", &RawBody::bytes_b64),
                      field("contentType", &RawBody::content_type, or_default | omit_default));
    }
};
struct StrictBody {
    std::string raw;
    bool operator==(const StrictBody&) const = default;
    // The tag stands in the same object as raw, so it has to be taken out before this strict table
    // is applied; otherwise kind itself would be refused as an unknown member.
    static constexpr auto json_record() { return strict_record("StrictBody", field("raw", &StrictBody::raw)); }
};
struct NoBody {
    // Without members of its own, this variant skips whatever else the object holds besides the
    // tag.
    static constexpr bool json_unit = true;
    bool operator==(const NoBody&) const = default;
};
struct Body {
    std::variant<RawBody, StrictBody, NoBody> value;
    bool operator==(const Body&) const = default;
    static constexpr auto json_union() {
        // The tag shares the object with the members of the chosen variant, so there is no
        // separate content member. The texts match the alternatives by position and need not
        // resemble the type names: "urlencoded" selects StrictBody.
        return internally_tagged("Body", "kind", &Body::value, {"raw", "urlencoded", "none"});
    }
};

TEST(Codec, InternallyTaggedUnion) {
    // Lengths in array form are counted after the tag, so ["raw"] reports 0 and four elements
    // report 3. A surplus element gets the content wording on both paths, as what follows the tag
    // is read as content. The unit variant ignores extra members in an object but refuses extra
    // elements in an array. An empty array lacks its tag and is reported as a missing kind, not as
    // a wrong length.
    const UnionRow rows[] = {
        {"tag first", R"({"kind":"raw","bytesB64":"x"})", "", ""},
        {"tag last", R"({"bytesB64":"x","kind":"raw"})", "", ""},
        {"strict variant accepts its tag", R"({"kind":"urlencoded","raw":"a=b"})", "", ""},
        {"strict variant refuses others", R"({"kind":"urlencoded","raw":"a=b","x":1})",
         "unknown field `x`, expected `raw`", "unknown field `x`, expected `raw`"},
        {"unit variant ignores other members", R"({"kind":"none","x":1})", "", ""},
        {"missing tag", R"({"bytesB64":"x"})", "missing field `kind`", "missing field `kind`"},
        {"unknown tag", R"({"kind":"formData"})", "unknown variant `formData`, expected one of `raw`, `urlencoded`, `none`",
         "unknown variant `formData`, expected one of `raw`, `urlencoded`, `none`"},
        {"missing member of the variant", R"({"kind":"raw"})", "missing field `bytesB64`", "missing field `bytesB64`"},
        {"repeated tag", R"({"kind":"raw","kind":"raw","bytesB64":"x"})", "", "duplicate field `kind`"},
        {"array form", R"(["raw","x","t"])", "", ""},
        {"array form short", R"(["raw"])", "invalid length 0, expected struct RawBody with 2 elements",
         "invalid length 0, expected struct RawBody with 2 elements"},
        {"array form long is counted as content", R"(["raw","x","t","u"])",
         "invalid length 3, expected 2 elements in sequence", "invalid length 3, expected 2 elements in sequence"},
        {"empty array", "[]", "missing field `kind`", "missing field `kind`"},
        {"unit variant in array form", R"(["none"])", "", ""},
        {"unit variant with more elements", R"(["none",1])", "invalid length 1, expected 0 elements in sequence",
         "invalid length 1, expected 0 elements in sequence"},
        {"neither object nor array", "5", "invalid type: integer `5`, expected internally tagged enum Body",
         "invalid type: integer `5`, expected internally tagged enum Body"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto value = json_text::parse_value(row.json);
        ASSERT_TRUE(value.ok());
        auto by_value = from_value<Body>(*value);
        EXPECT_EQ(by_value.ok() ? "" : by_value.error().display(), row.value);
        auto content = Content::parse(row.json);
        ASSERT_TRUE(content.ok());
        auto by_content = from_content<Body>(*content);
        EXPECT_EQ(by_content.ok() ? "" : by_content.error().display(), row.content);
    }
}

TEST(Codec, InternallyTaggedUnionWritesTheTagFirst) {
    // The content type is empty, which is its default, so the tag and bytesB64 are all that is
    // written.
    EXPECT_EQ(to_json(Body{RawBody{"x", ""}}), R"({"kind":"raw","bytesB64":"x"})");
    EXPECT_EQ(to_json(Body{StrictBody{"a=b"}}), R"({"kind":"urlencoded","raw":"a=b"})");
    EXPECT_EQ(to_json(Body{NoBody{}}), R"({"kind":"none"})");
    // One body has both members set and the other has none, so the value form and the way back are
    // tried on a record variant and on a unit variant.
    for (const Body& body : {Body{RawBody{"x", "t"}}, Body{NoBody{}}}) {
        std::string from_value_form;
        json_writer::value(from_value_form, to_value(body));
        EXPECT_EQ(from_value_form, to_json(body));
        auto again = from_json<Body>(to_json(body));
        ASSERT_TRUE(again.ok());
        // Comparing the variants checks the chosen alternative as well as its members, so a tag
        // that led to the wrong type would show here.
        EXPECT_EQ(*again, body);
    }
}

}  // namespace
}  // namespace quorvale::protocol
