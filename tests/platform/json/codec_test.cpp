/*
 * Exercises the JSON codec from parsing text to writing it back. Small types declare how they map
 * to JSON, by a field list, an enum table, an adapter or an untagged variant, and the tests read
 * texts into them, check values and error messages, and write them out again. Later tests turn to
 * the parts below: integer text, UTF-8 checks, NUL bytes, numbers too large for a double, long
 * values quoted in errors, and deep nesting. Messages are compared closely because they carry the
 * path to the faulty value.
 */
#include "platform/json/codec.hpp"

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "platform/json/integer.hpp"
#include "platform/json/stream.hpp"

namespace wrenfold::json {
namespace {

enum class Channel { Stable, Beta };
// The unnamed pointer parameter serves to pick the overload by type; no value is read through it.
// This table is strict: a text that is not in it is an error that lists the known ones, and "Beta"
// does not match "beta".
constexpr auto json_enum(Channel*) {
    return strict_enum<Channel>({{Channel::Stable, "stable"}, {Channel::Beta, "beta"}});
}

enum class Kind { Release, Snapshot, Unknown };
// A text outside the table reads as Unknown instead of failing. The original text is not kept:
// "pending" is written back as "unknown".
constexpr auto json_enum(Kind*) {
    return enum_with_fallback<Kind>(
        Kind::Unknown,
        {{Kind::Release, "release"}, {Kind::Snapshot, "snapshot"}, {Kind::Unknown, "unknown"}});
}

// Read from an object, or from an array with exactly one element per field in the order of
// json_fields. Both fields are required, so {"x":1} fails even though y has an initialiser.
struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    static constexpr std::string_view json_name = "Point";
    static constexpr auto json_fields() {
        return std::tuple{field<&Point::x>("x").required(), field<&Point::y>("y").required()};
    }
    bool operator==(const Point&) const = default;
};

// A string or a list of strings, held as a list; always written as a list.
struct StringOrSeq {
    static std::vector<std::string> read(const Value& v) {
        if (v.is_string()) return {v.as_string()};
        if (v.is_array()) {
            std::vector<std::string> out;
            for (const auto& item : v.items()) {
                // invalid_type has to leave by throwing: as_string follows directly, and at the
                // end of read there is no return statement after it.
                if (!item.is_string()) json::invalid_type(item, "string or list of strings");
                out.push_back(item.as_string());
            }
            return out;
        }
        json::invalid_type(v, "string or list of strings");
    }
    // The qualification is needed: a plain write would find this member function again and call
    // itself without end.
    static void write(Writer& w, const std::vector<std::string>& v) { json::write(w, v); }
};

// The initialisers are the values a field keeps when the input does not name it.
struct Sample {
    std::string name = "default";
    std::uint16_t count = 8;
    std::optional<std::string> note;
    std::optional<std::string> hint;
    std::vector<std::string> tags;
    std::vector<std::string> value;
    std::map<std::string, bool> features;
    Channel channel = Channel::Stable;
    Kind kind = Kind::Release;
    Point at;
    unsigned __int128 played = 0;
    double ratio = 0.5;
    static constexpr std::string_view json_name = "Sample";
    // The order here is both the order of writing and the order of the array form. An absent note
    // is written as null, an absent hint is left out, and empty tags are left out while an empty
    // value is written as []. The alias counts for reading only.
    static constexpr auto json_fields() {
        return std::tuple{
            field<&Sample::name>("name").alias("title"),
            field<&Sample::count>("count"),
            field<&Sample::note>("note"),
            field<&Sample::hint>("hint").omit_if_absent(),
            field<&Sample::tags>("tags").omit_if_empty(),
            field<&Sample::value>("value").with<StringOrSeq>(),
            field<&Sample::features>("features"),
            field<&Sample::channel>("channel"),
            field<&Sample::kind>("kind"),
            field<&Sample::at>("at"),
            field<&Sample::played>("played"),
            field<&Sample::ratio>("ratio"),
        };
    }
};

struct Word {
    std::string text;
    static constexpr std::string_view json_name = "Word";
    static constexpr auto json_fields() { return std::tuple{field<&Word::text>("text").required()}; }
};

// Carries no tag in the JSON: the form of the value decides which alternative it becomes. The
// inherited constructors allow building it straight from a string or a Word.
struct Either : std::variant<std::string, Word> {
    using variant_type = std::variant<std::string, Word>;
    using variant_type::variant;
    static constexpr std::string_view json_untagged = "Either";
};

TEST(JsonCodec, DefaultsWrittenInDeclarationOrder) {
    // hint and tags are missing from the expected text because of their omit rules; note and
    // value, just as empty, are present.
    EXPECT_EQ(to_text(Sample{}),
              R"({"name":"default","count":8,"note":null,"value":[],"features":{},"channel":"stable",)"
              R"("kind":"release","at":{"x":0,"y":0},"played":0,"ratio":0.5})");
}

TEST(JsonCodec, ReadingRules) {
    struct Case {
        const char* input;
        const char* error;  // nullptr: accepted
    };
    // Unknown fields are skipped at any depth, but a known field may come only once, and its alias
    // counts as the same field under its main name. Whole numbers written as 8.0 or 1e2 are no
    // integers. A path such as `at.y` or `tags[1]` ends the message, except for a fault in the
    // outermost value, which has none.
    const Case cases[] = {
        {R"({})", nullptr},
        {R"({"unknown":{"deep":[1,2,{"x":null}]},"count":3})", nullptr},
        {R"({"count":1,"count":1})", "duplicate field `count`"},
        {R"({"name":"a","title":"b"})", "duplicate field `name`"},
        {R"({"count":65536})", "invalid value: integer `65536`, expected u16 at `count`"},
        {R"({"count":-1})", "invalid value: integer `-1`, expected u16 at `count`"},
        {R"({"count":8.0})", "invalid type: floating point `8.0`, expected u16 at `count`"},
        {R"({"count":1e2})", "invalid type: floating point `1e2`, expected u16 at `count`"},
        {R"({"count":null})", "invalid type: null, expected u16 at `count`"},
        {R"({"name":null})", "invalid type: null, expected a string at `name`"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string at `name`"},
        {R"({"channel":"Beta"})", "unknown variant `Beta`, expected `stable` or `beta` at `channel`"},
        {R"({"kind":"pending"})", nullptr},
        {R"({"at":{"x":1}})", "missing field `y` at `at`"},
        {R"({"at":[1]})", "invalid length 1, expected struct Point with 2 elements at `at`"},
        {R"({"at":[1,2,3]})", "invalid length 3, expected struct Point with 2 elements at `at`"},
        {R"({"at":null})", "invalid type: null, expected struct Point at `at`"},
        {R"({"at":{"x":1,"y":2147483648}})", "invalid value: integer `2147483648`, expected i32 at `at.y`"},
        {R"({"tags":["a",3]})", "invalid type: integer `3`, expected a string at `tags[1]`"},
        {R"({"value":7})", "invalid type: integer `7`, expected string or list of strings at `value`"},
        {R"({"played":340282366920938463463374607431768211456})",
         "invalid value: integer `340282366920938463463374607431768211456`, expected u128 at `played`"},
        {R"("text")", "invalid type: string \"text\", expected struct Sample"},
        {R"({} x)", "syntax error while parsing value"},
        {R"()", "syntax error while parsing value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Accepted inputs are done here: a null error must not reach the search below.
        if (!c.error) {
            EXPECT_NO_THROW(from_text<Sample>(c.input));
            continue;
        }
        try {
            from_text<Sample>(c.input);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            // Only a part is searched for, because syntax errors carry further detail around it.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

TEST(JsonCodec, ReadsEveryForm) {
    // A key repeated in a map is taken and the last value wins, unlike a repeated field of a
    // record. The number for played is 2^128 - 1, the largest its type holds.
    const auto s = from_text<Sample>(
        R"({"title":"t","note":null,"value":"one","features":{"a":true,"a":false,"b":true},)"
        R"("kind":"pending","at":[3,-4],"played":340282366920938463463374607431768211455,"ratio":2})");
    EXPECT_EQ(s.name, "t");
    EXPECT_EQ(s.count, 8);
    EXPECT_FALSE(s.note);
    EXPECT_EQ(s.value, std::vector<std::string>{"one"});
    EXPECT_EQ(s.features, (std::map<std::string, bool>{{"a", false}, {"b", true}}));
    EXPECT_EQ(s.kind, Kind::Unknown);
    EXPECT_EQ(s.at, (Point{3, -4}));
    EXPECT_EQ(s.played, ~static_cast<unsigned __int128>(0));
    // Written as 2 in the input: a floating-point field takes an integer, and writes it back as
    // 2.0.
    EXPECT_EQ(s.ratio, 2.0);
    // The alias is read but the field is written under its own name; the
    // single string comes back as a list; the fallback variant has its own text.
    EXPECT_EQ(to_text(s),
              R"({"name":"t","count":8,"note":null,"value":["one"],"features":{"a":false,"b":true},)"
              R"("channel":"stable","kind":"unknown","at":{"x":3,"y":-4},)"
              R"("played":340282366920938463463374607431768211455,"ratio":2.0})");
}

TEST(JsonCodec, PositionalFormAndWritePolicies) {
    // The elements fill name, count, note, hint and tags in that order. Fields that may be omitted
    // when writing still take up a place here, and those past the end keep their defaults, such as
    // the ratio of 0.5.
    auto s = from_text<Sample>(R"(["n",2,"x","h",["t"]])");
    EXPECT_EQ(s.name, "n");
    EXPECT_EQ(*s.hint, "h");
    EXPECT_EQ(s.ratio, 0.5);
    EXPECT_NE(to_text(s).find(R"("hint":"h","tags":["t"])"), std::string::npos);
    EXPECT_THROW(from_text<Sample>(R"([1,2,3,4,5,6,7,8,9,10,11,12,13])"), Error);
}

TEST(JsonCodec, UntaggedAlternatives) {
    EXPECT_EQ(std::get<std::string>(from_text<Either>(R"("a")")), "a");
    EXPECT_EQ(std::get<Word>(from_text<Either>(R"({"text":"b"})")).text, "b");
    EXPECT_EQ(to_text(Either{Word{"c"}}), R"({"text":"c"})");
    // A Word with a wrong field fails with the same general message as a plain number: once no
    // alternative fits, the reason of the single attempt is not passed on.
    for (const char* bad : {"1", "{}", "null", R"({"text":1})"}) {
        SCOPED_TRACE(bad);
        try {
            from_text<Either>(bad);
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "data did not match any variant of untagged enum Either");
        }
    }
}

// Each width is tried at its last value and one past it, so a check that is off by one shows up.
TEST(JsonCodec, IntegerWidths) {
    EXPECT_EQ(from_text<std::int8_t>("-128"), -128);
    EXPECT_THROW(from_text<std::int8_t>("128"), Error);
    EXPECT_EQ(from_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_THROW(from_text<std::uint64_t>("18446744073709551616"), Error);
    EXPECT_EQ(from_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
    EXPECT_THROW(from_text<std::int64_t>("-9223372036854775809"), Error);
    // Shifts an unsigned 1 to the top bit and converts it, which gives -2^127. The magnitude 2^127
    // itself does not fit the signed type, so a reader that negates a signed value would overflow
    // on this input.
    const __int128 min128 = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
    EXPECT_EQ(from_text<__int128>("-170141183460469231731687303715884105728"), min128);
    EXPECT_EQ(to_text(min128), "-170141183460469231731687303715884105728");
    // A minus sign alone does not make a number unfit for an unsigned type: the value counts, and
    // it is zero here.
    EXPECT_EQ(from_text<std::uint32_t>("-0"), 0u);
}

TEST(JsonCodec, IntegerTextReadsToTheLast128BitValueAndNoFurther) {
    constexpr auto max = ~static_cast<unsigned __int128>(0);
    struct Case {
        std::string_view text;
        std::optional<Integer> expected;
    };
    // The two long refusals overflow at different steps: ...456 when the last digit is added, and
    // the 40-digit number, ten times the maximum, when the value is multiplied by ten. The sign is
    // kept apart from the magnitude, so -0 stays negative, and leading zeros are taken although
    // JSON itself forbids them.
    const Case cases[] = {
        {"0", Integer{false, 0}},
        {"-0", Integer{true, 0}},
        {"007", Integer{false, 7}},
        {"340282366920938463463374607431768211455", Integer{false, max}},
        {"-340282366920938463463374607431768211455", Integer{true, max}},
        {"340282366920938463463374607431768211456", std::nullopt},
        {"3402823669209384634633746074317682114550", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+1", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_integer(c.text);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        // Both are empty at this point, and reading the fields of an empty result is not allowed.
        if (!got) continue;
        EXPECT_EQ(got->negative, c.expected->negative) << c.text;
        EXPECT_TRUE(got->magnitude == c.expected->magnitude) << c.text;
    }
}

TEST(JsonCodec, WriterEscapesAndRejectsInvalidUtf8) {
    // Quotes, backslashes and control characters are escaped; ü is written as its own UTF-8 bytes.
    EXPECT_EQ(to_text(std::string("q\"b\\n\n\x01ü")), "\"q\\\"b\\\\n\\n\\u0001ü\"");
    EXPECT_THROW(to_text(std::string("\xff")), Error);
    // A Linux path may hold bytes that are not UTF-8. Writing one is an error, not a silent change
    // of the name.
    EXPECT_THROW(to_text(std::filesystem::path("/a/\xfe")), Error);
}

// json_object_only turns off the array form for this type alone; it does not reach into the types
// of its fields.
struct Strict {
    Point at;
    static constexpr std::string_view json_name = "Strict";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() { return std::tuple{field<&Strict::at>("at")}; }
};

TEST(JsonCodec, ObjectOnlyRecordsRefuseTheArrayForm) {
    EXPECT_EQ(from_text<Strict>(R"({"at":[1,2]})").at, (Point{1, 2}));  // Point keeps its own forms
    struct Case {
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        {R"([{"x":1,"y":2}])", "invalid type: sequence, expected struct Strict"},
        {R"([])", "invalid type: sequence, expected struct Strict"},
        {R"(5)", "invalid type: integer `5`, expected struct Strict"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        try {
            from_text<Strict>(c.input);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        try {
            // The same bad value again as the second element of a list. The {} before it is valid,
            // since at is not required, and the path counts from 0, so the message ends in `[1]`.
            from_text<std::vector<Strict>>(std::string("[{},") + c.input + "]");
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), std::string(c.error) + " at `[1]`");
        }
    }
}

TEST(JsonCodec, ReaderTakesNulForAnOrdinaryCharacter) {
    using namespace std::string_literals;
    struct Case {
        std::string input, error;
    };
    // The s suffix gives the strings their full length; without it they would end at the first
    // NUL, and the first input would be a valid document.
    const Case cases[] = {
        {"{\"a\":1}\0junk"s,
         "syntax error while parsing value - invalid literal; last read: '1}<U+0000>'; "
         "expected end of input"},
        {"{\"a\":1}\0"s, "expected end of input"},
        {"[1,\0]"s, "invalid literal; last read: '1,<U+0000>'"},
        {"\0"s, "invalid literal; last read: '<U+0000>'"},
        {"tr\0e"s, "invalid literal; last read: 'tr<U+0000>'"},
        {"\"a\0\""s, "control character U+0000 (NUL) must be escaped"},
        {"[\"\\\"\", \0]"s, "last read: '\"\\\"\", <U+0000>'"},  // the quote inside is escaped
        {"[\"\x01\", \0]"s, "control character U+0001 (SOH)"},   // the first fault is named
    };
    for (const auto& c : cases) {
        // Quoted so that the control characters in the input do not go raw into the test's output.
        SCOPED_TRACE(text::quoted(std::string_view(c.input)));
        try {
            parse(c.input);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    // The escaped form is allowed, and it gives a string of one NUL character.
    EXPECT_EQ(parse("[\"\\u0000\"]").items()[0].as_string(), "\0"s);
}

TEST(JsonCodec, ReaderErrorsAreValidUtf8) {
    try {
        parse("{\"a\":1} \xFF");
        FAIL() << "accepted";
    } catch (const Error& e) {
        EXPECT_TRUE(text::is_valid_utf8(e.what())) << e.what();
        // The stray byte is shown as U+FFFD in the message, so that the message can itself be
        // written as JSON or shown.
        EXPECT_NE(std::string(e.what()).find("\uFFFD"), std::string::npos) << e.what();
    }
}

TEST(JsonCodec, NumbersOfAnyMagnitudeAreTakenOnlyWhenAsked) {
    // A double ends near 1.8e308. The third number gets past that without an exponent, by its 401
    // digits before the point.
    for (const std::string& number : {std::string("1e400"), std::string("-1e400"), "1" + std::string(400, '0') + ".5"}) {
        const std::string text = R"({"n":)" + number + R"(,"s":"kept"})";
        EXPECT_THROW(parse(text), Error) << number;
        const Value v = parse(text, Numbers::AnyMagnitude);
        // The number is kept as its text, not rounded to infinity, so nothing is lost until
        // someone asks for a double, and that read fails.
        EXPECT_EQ(v.find("n")->number_text(), number);
        EXPECT_FALSE(v.find("n")->is_integral());
        EXPECT_EQ(v.find("s")->as_string(), "kept");
        EXPECT_THROW((void)read<double>(*v.find("n")), Error) << number;
    }
    // Nothing else is taken for it.
    for (const char* text : {"[1e400,]", "[1e400", "[1e400] x", "[1e]"})
        EXPECT_THROW(parse(text, Numbers::AnyMagnitude), Error) << text;
    // Too small is no error: the text is kept even without the special mode, although a double
    // would round it to zero.
    EXPECT_EQ(parse("[1e-400]").items()[0].number_text(), "1e-400");
}

// A document from outside may hold values of megabytes; the errors that
// quote them stay small and say how much there was.
TEST(JsonCodec, ErrorsQuoteLongValuesOnlyInPart) {
    // One MiB, far above what an error message may quote.
    const std::string big(1 << 20, 'x');
    const std::string digits(1 << 20, '7');
    // Starts with a character of two bytes, so that byte and character counts differ in the quoted
    // value.
    const std::string wide = "\u00fc" + big;
    const struct {
        const char* label;
        // The lambdas have different types, so std::function is what lets them share one table.
        std::function<void()> read;
    } cases[] = {
        {"a string where a record is", [&] { (void)from_text<Point>("\"" + wide + "\""); }},
        {"an unterminated string", [&] { (void)parse("[\"" + big); }},
        {"a wide number where an i32 is", [&] { (void)from_text<std::int32_t>(digits); }},
        {"a long key over a bad value",
         [&] { (void)from_text<std::map<std::string, std::int32_t>>("{\"" + big + "\":true}"); }},
    };
    for (const auto& c : cases) {
        try {
            c.read();
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const Error& e) {
            const std::string what = e.what();
            EXPECT_LT(what.size(), 2048u) << c.label;  // a KiB of message, a quarter of one for the key
            // This is the note an excerpt adds when it cuts a value; finding it shows that the
            // message was shortened and not merely short.
            EXPECT_NE(what.find("bytes in all)"), std::string::npos) << c.label << ": " << what;
            EXPECT_TRUE(text::is_valid_utf8(what)) << c.label;
        }
    }
}

TEST(JsonCodec, DeepNestingIsAnErrorNotACrash) {
    // A reader that calls itself for each level without a limit could run out of stack at 100000
    // brackets, and that would end the whole test program, not throw.
    const std::string deep(100000, '[');
    EXPECT_THROW(parse(deep), Error);
}

}  // namespace
}  // namespace wrenfold::json
