// The three JSON text forms, byte for byte, and the presence rules records are read by.
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace {

using smoke::Json;

// A string value written alone shows the escaping without any layout around it.
struct EscapeCase {
    const char* label;
    std::string input;
    // The full JSON text expected, surrounding quotes included, so it can be both compared with
    // the writers' output and fed back to the parser.
    std::string written;
};
// GoogleTest finds this overload by the argument's type and prints the label for a failing case,
// which keeps control characters from the input out of the test log.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.label; }

class StringEscapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(StringEscapes, AreTheSameInEveryForm) {
    const auto& c = GetParam();
    // Assigning a std::string makes a JSON string value; nothing is parsed here, so quotes and
    // backslashes in the input are plain characters.
    Json value = c.input;
    EXPECT_EQ(smoke::to_plan_file_text(value), c.written);
    EXPECT_EQ(smoke::to_line_text(value), c.written);
    EXPECT_EQ(smoke::to_plain_text(value), c.written);
    // Whatever was escaped reads back as the original text.
    EXPECT_EQ(smoke::parse_json(c.written).get<std::string>(), c.input);
}

INSTANTIATE_TEST_SUITE_P(
    Json, StringEscapes,
    ::testing::Values(
        EscapeCase{"plain_ascii", "Log in", "\"Log in\""},
        EscapeCase{"named_controls", "a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
        EscapeCase{"other_controls_lower_hex", std::string("\x01\x1f\x1b", 3), R"("\u0001\u001f\u001b")"},
        EscapeCase{"nul", std::string("a\0b", 3), R"("a\u0000b")"},
        EscapeCase{"delete_char", "x\x7fy", R"("x\u007fy")"},
        EscapeCase{"quote_and_backslash", "say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        EscapeCase{"slash_kept", "https://a.example/b/c", R"("https://a.example/b/c")"},
        EscapeCase{"e_acute", "Caf\u00e9", R"("Caf\u00e9")"},
        EscapeCase{"bmp_upper_range", "\u00df\u00bd\u20ac\u3000", R"("\u00df\u00bd\u20ac\u3000")"},
        EscapeCase{"hex_letters_lower", "\u00ff\uabcd", R"("\u00ff\uabcd")"},
        EscapeCase{"emoji_surrogate_pair", "ok \U0001F600", R"("ok \ud83d\ude00")"},
        EscapeCase{"ascii_edges_kept", " ~", R"(" ~")"}),
    [](const auto& info) { return std::string(info.param.label); });

// One record with nesting, empties and non-ASCII, written in each form.
Json sample_record() {
    Json steps = Json::array();
    steps.push_back(Json{{"action", "navigate"}, {"url", "https://a.example/x"}});
    // An empty object inside a list checks that the indented form keeps it as {} on one line, at
    // the depth of its neighbours.
    steps.push_back(Json::object());
    Json record = Json::object();
    // Keys deliberately out of alphabetical order: the order of insertion is the order written.
    record["zeta"] = "Caf\u00e9";
    record["alpha"] = 1;
    record["steps"] = steps;
    record["empty_list"] = Json::array();
    record["empty_object"] = Json::object();
    record["flag"] = false;
    record["nothing"] = nullptr;
    return record;
}

TEST(JsonForms, PlanFileFormIsIndentedByTwoWithoutFinalNewline) {
    const std::string expected =
        "{\n"
        "  \"zeta\": \"Caf\\u00e9\",\n"
        "  \"alpha\": 1,\n"
        "  \"steps\": [\n"
        "    {\n"
        "      \"action\": \"navigate\",\n"
        "      \"url\": \"https://a.example/x\"\n"
        "    },\n"
        "    {}\n"
        "  ],\n"
        "  \"empty_list\": [],\n"
        "  \"empty_object\": {},\n"
        "  \"flag\": false,\n"
        "  \"nothing\": null\n"
        "}";
    EXPECT_EQ(smoke::to_plan_file_text(sample_record()), expected);
}

TEST(JsonForms, PlanFileFormOfEmptyContainersAndScalars) {
    EXPECT_EQ(smoke::to_plan_file_text(Json::object()), "{}");
    EXPECT_EQ(smoke::to_plan_file_text(Json::array()), "[]");
    // A filled list of scalars still gets one line per element; only empty containers stay on a
    // single line.
    EXPECT_EQ(smoke::to_plan_file_text(Json::array({1, "b"})), "[\n  1,\n  \"b\"\n]");
    EXPECT_EQ(smoke::to_plan_file_text(Json(7)), "7");
}

TEST(JsonForms, LineFormUsesCommaBlankAndColonBlank) {
    EXPECT_EQ(smoke::to_line_text(sample_record()),
              R"({"zeta": "Caf\u00e9", "alpha": 1, "steps": [{"action": "navigate", "url": "https://a.example/x"}, {}], )"
              R"("empty_list": [], "empty_object": {}, "flag": false, "nothing": null})");
    EXPECT_EQ(smoke::to_line_text(Json::object()), "{}");
    EXPECT_EQ(smoke::to_line_text(Json::array({1, 2, 3})), "[1, 2, 3]");
    // Escaped keys, not only values.
    EXPECT_EQ(smoke::to_line_text(Json{{"n\u00e9", "\n"}}), R"({"n\u00e9": "\n"})");
}

TEST(JsonForms, PlainFormHasNoBlanks) {
    EXPECT_EQ(smoke::to_plain_text(sample_record()),
              R"({"zeta":"Caf\u00e9","alpha":1,"steps":[{"action":"navigate","url":"https://a.example/x"},{}],)"
              R"("empty_list":[],"empty_object":{},"flag":false,"nothing":null})");
}

TEST(JsonForms, EveryFormIsPureAscii) {
    // The characters take two, four, two and three bytes in UTF-8, so each multi-byte length is
    // covered. The no-break space and the line separator are invisible when printed, which makes
    // an unescaped one easy to miss by eye.
    Json record = {{"k", "\u00e9\U0001F600\u00a0\u2028"}};
    for (const std::string& text :
         {smoke::to_plan_file_text(record), smoke::to_line_text(record), smoke::to_plain_text(record)}) {
        // The loop variable has to be unsigned: where char is signed, a byte such as 0xc3 would be
        // negative and pass the comparison with 0x80.
        for (unsigned char c : text) EXPECT_LT(c, 0x80) << text;
        EXPECT_EQ(smoke::parse_json(text), record);
    }
}

TEST(JsonForms, ParsingKeepsKeyOrder) {
    // The keys are out of order at both levels, so a parser that sorted only the inner object
    // would be caught too.
    Json parsed = smoke::parse_json(R"({"b": 1, "a": 2, "c": {"z": 0, "y": 1}})");
    EXPECT_EQ(smoke::to_plain_text(parsed), R"({"b":1,"a":2,"c":{"z":0,"y":1}})");
}

class BadJson : public ::testing::TestWithParam<std::string> {};

TEST_P(BadJson, ThrowsJsonError) {
    EXPECT_THROW(smoke::parse_json(GetParam()), smoke::JsonError);
}

// Besides blank and cut-off texts, these are forms a lenient parser might let through: a trailing
// comma, single quotes, and more text after a complete value. The byte 0xff cannot occur in UTF-8
// at all.
INSTANTIATE_TEST_SUITE_P(Json, BadJson,
                         ::testing::Values(std::string(""), std::string("   "), std::string("{"),
                                           std::string("{\"a\": 1,}"), std::string("[1, 2"),
                                           std::string("{'a': 1}"), std::string("nul"),
                                           std::string("{\"a\": 1} trailing"), std::string("<html>"),
                                           std::string("\"bad utf8 \xff\"")));

// A parse error names where and what, never the text: a body may hold a recorded password.
TEST(JsonForms, ParseErrorNamesPositionAndKindOnly) {
    struct Case {
        std::string text;
        // A fragment the message has to contain, not the whole message.
        const char* kind;
    };
    // Every text carries a marker, SuperSecret or oops, which the checks below look for in the
    // message. The markers sit in values, in keys and in a bare word, since a parser may quote
    // whatever it read last. The second text ends in the first half of a surrogate pair with no
    // second half.
    const Case cases[] = {
        {"{oops", "invalid literal"},
        {R"({"password": "SuperSecretPW123\ud83d"})", "surrogate"},
        {"{\"password\": \"SuperSecretPW123\xff\"}", "ill-formed UTF-8"},
        {"[\"SuperSecretPW123", "missing closing quote"},
        {"{\"SuperSecretPW123\": 1 x", "invalid literal"},
        {"{\"SuperSecretPW123\": 1 2}", "unexpected number literal"},
    };
    for (const auto& c : cases) {
        try {
            smoke::parse_json(c.text);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const smoke::JsonError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.kind), std::string::npos) << what;
            EXPECT_NE(what.find("line 1, column "), std::string::npos) << what;
            EXPECT_EQ(what.find("SuperSecret"), std::string::npos) << what;
            EXPECT_EQ(what.find("oops"), std::string::npos) << what;
            // rfind with position 0 can only match at the very start, so npos means that the
            // message does not begin with the JSON library's own prefix.
            EXPECT_EQ(what.rfind("[json.exception.", 0), std::string::npos) << what;
        }
    }
}

// Members of an object arrive in order; a key that comes again keeps its first place and takes the
// later value, in small objects and in large ones alike.
TEST(JsonParse, RepeatedKeysAndLargeObjects) {
    EXPECT_EQ(smoke::to_plain_text(smoke::parse_json(R"({"a": 1, "b": 2, "a": {"x": 3}})")), R"({"a":{"x":3},"b":2})");
    std::string text = "{";
    // Each member ends with a comma and a blank, so the tail added after the loop can follow
    // directly.
    for (int i = 0; i < 50000; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    // Two of these keys repeat earlier ones and one is new, hence 50000 + 1 = 50001 members below.
    text += "\"k7\": \"again\", \"k49999\": [true], \"last\": null}";
    Json parsed = smoke::parse_json(text);
    // The size is settled before the lookups because operator[] on a non-const object inserts a
    // missing key, which would change the count.
    ASSERT_EQ(parsed.size(), 50001u);
    auto it = parsed.begin();
    EXPECT_EQ(it.key(), "k0");
    EXPECT_EQ(parsed["k7"], "again");
    // k7 is still at index 7 although its value came from the end of the text; a parser that moved
    // a repeated key to the back would have k8 here.
    EXPECT_EQ(std::next(parsed.begin(), 7).key(), "k7");
    EXPECT_EQ(parsed["k49999"], Json::array({true}));
    EXPECT_EQ(std::prev(parsed.end()).key(), "last");
    EXPECT_EQ(parsed["k123"], 123);
}

// The same rule as the ordered map's own (quadratic) parser, checked against it on objects small and
// large with keys that come back two, three or many times, nested in one another.
TEST(JsonParse, RepeatedKeysMatchTheOrderedMapsOwnParser) {
    // The fixed seed gives the same texts on every run with a given standard library, so a failing
    // round can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
        const int members = std::uniform_int_distribution<int>(1, 3000)(random);
        // Drawing the number of distinct keys separately varies how often they repeat: 1 makes
        // every member the same key, while a number near members makes most repeats rare.
        const int distinct = std::uniform_int_distribution<int>(1, members)(random);
        std::string text = "{";
        for (int i = 0; i < members; ++i) {
            if (i) text += ", ";
            text += "\"key" + std::to_string(std::uniform_int_distribution<int>(0, distinct - 1)(random)) + "\": ";
            // This holds for i = 5, 102, 199 and so on, and nests an object that repeats a key of
            // its own. The other members take their index as value, so the output shows which
            // occurrence of a repeated key won.
            if (i % 97 == 5)
                text += R"({"a": 1, "b": [2], "a": 3})";
            else
                text += std::to_string(i);
        }
        text += "}";
        SCOPED_TRACE("round " + std::to_string(round));
        // Comparing the written texts checks the order of members as well as their values.
        EXPECT_EQ(smoke::to_plain_text(smoke::parse_json(text)), smoke::to_plain_text(Json::parse(text)));
    }
}

// Presence: absent, null, false, zero, empty text, empty list and empty object all count as missing.
struct PresenceCase {
    const char* label;
    // The test looks up the key "k" in this record; the absent case holds a different key instead.
    Json record;
    bool present;
};
void PrintTo(const PresenceCase& c, std::ostream* os) { *os << c.label; }

class Presence : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(Presence, HasValueAndTruthinessAgree) {
    const auto& c = GetParam();
    EXPECT_EQ(smoke::has_value(c.record, "k"), c.present);
    // member gives a pointer, null when there is no such member, so the truthiness check is
    // skipped for the absent case and has_value alone decides it.
    if (const Json* m = smoke::member(c.record, "k")) {
        EXPECT_EQ(smoke::is_truthy(*m), c.present);
    }
}

// The JSON library stores signed, unsigned and floating-point numbers as separate kinds, so zero
// is tried in each. For texts, lists and objects only emptiness matters, not what they hold: a
// blank, the text "0", a list of one zero and an object whose only member is null all count as
// present.
INSTANTIATE_TEST_SUITE_P(
    Json, Presence,
    ::testing::Values(PresenceCase{"absent", Json{{"other", 1}}, false},
                      PresenceCase{"null", Json{{"k", nullptr}}, false},
                      PresenceCase{"false", Json{{"k", false}}, false},
                      PresenceCase{"int_zero", Json{{"k", 0}}, false},
                      PresenceCase{"unsigned_zero", Json{{"k", 0u}}, false},
                      PresenceCase{"float_zero", Json{{"k", 0.0}}, false},
                      PresenceCase{"empty_text", Json{{"k", ""}}, false},
                      PresenceCase{"empty_list", Json{{"k", Json::array()}}, false},
                      PresenceCase{"empty_object", Json{{"k", Json::object()}}, false},
                      PresenceCase{"true", Json{{"k", true}}, true},
                      PresenceCase{"one", Json{{"k", 1}}, true},
                      PresenceCase{"negative", Json{{"k", -3}}, true},
                      PresenceCase{"fraction", Json{{"k", 0.5}}, true},
                      PresenceCase{"text", Json{{"k", "x"}}, true},
                      PresenceCase{"blank_text", Json{{"k", " "}}, true},
                      PresenceCase{"text_zero", Json{{"k", "0"}}, true},
                      PresenceCase{"list", Json{{"k", Json::array({0})}}, true},
                      PresenceCase{"object", Json{{"k", Json{{"a", nullptr}}}}, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(JsonPresence, NonObjectRecordsHaveNoMembers) {
    EXPECT_FALSE(smoke::has_value(Json::array({1}), "k"));
    // This text equals the key asked for, yet a string value has no members.
    EXPECT_FALSE(smoke::has_value(Json("k"), "k"));
    EXPECT_FALSE(smoke::has_value(Json(nullptr), "k"));
    EXPECT_EQ(smoke::member(Json::array({1}), "k"), nullptr);
}

struct TextOfCase {
    const char* label;
    Json value;
    std::string text;
};
void PrintTo(const TextOfCase& c, std::ostream* os) { *os << c.label; }

class TextOf : public ::testing::TestWithParam<TextOfCase> {};

TEST_P(TextOf, WritesIdentifiersAsText) { EXPECT_EQ(smoke::text_of(GetParam().value), GetParam().text); }

// Texts come back without the quotes and escapes that the written forms add. Null and an empty
// text both give empty text, so a caller cannot tell them apart from the result.
INSTANTIATE_TEST_SUITE_P(Json, TextOf,
                         ::testing::Values(TextOfCase{"text", "abc-1", "abc-1"},
                                           TextOfCase{"non_ascii_text_unescaped", "Caf\u00e9", "Caf\u00e9"},
                                           TextOfCase{"integer", 42, "42"},
                                           TextOfCase{"negative", -7, "-7"},
                                           TextOfCase{"fraction", 1.5, "1.5"},
                                           TextOfCase{"null", nullptr, ""},
                                           TextOfCase{"empty_text", "", ""}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(JsonReaders, TextOrUsesFallbackOnlyWhenAbsent) {
    Json record = {{"s", "hello"}, {"empty", ""}, {"n", 5}};
    EXPECT_EQ(smoke::text_or(record, "s", "dflt"), "hello");
    // An empty text is returned as it stands, although has_value counts it as missing; a caller
    // wanting the fallback for it has to check separately.
    EXPECT_EQ(smoke::text_or(record, "empty", "dflt"), "");
    EXPECT_EQ(smoke::text_or(record, "n", "dflt"), "5");
    EXPECT_EQ(smoke::text_or(record, "missing", "dflt"), "dflt");
    EXPECT_EQ(smoke::text_or(Json::array(), "s", "dflt"), "dflt");
}

TEST(JsonReaders, IntOr) {
    // The fallback is 0 where a stored number is expected and 99 elsewhere; neither equals the
    // expected stored value, so a wrong choice between the two shows up.
    Json record = {{"i", 12}, {"neg", -4}, {"f", 3.9}, {"s", "12"}, {"nul", nullptr}, {"b", true}};
    EXPECT_EQ(smoke::int_or(record, "i", 0), 12);
    EXPECT_EQ(smoke::int_or(record, "neg", 0), -4);
    // The fraction is dropped, not rounded, which would give 4. A text of digits, null and a
    // boolean are not converted at all and give the fallback.
    EXPECT_EQ(smoke::int_or(record, "f", 0), 3);
    EXPECT_EQ(smoke::int_or(record, "s", 99), 99);
    EXPECT_EQ(smoke::int_or(record, "nul", 99), 99);
    EXPECT_EQ(smoke::int_or(record, "b", 99), 99);
    EXPECT_EQ(smoke::int_or(record, "missing", 99), 99);
    EXPECT_EQ(smoke::int_or(Json("x"), "i", 99), 99);
}

// Repeats the brackets around the inner text: depth 3 with square brackets gives [[[1]]].
std::string nested(std::size_t depth, char open, char close, std::string_view inner = "1") {
    return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

// Outside text nested without limit would exhaust the stack when the value is copied: refused at
// the parse, like any other malformed answer.
TEST(JsonParse, NestingLimit) {
    // The limit itself is accepted and one level more is refused, which pins the boundary.
    EXPECT_NO_THROW(smoke::parse_json(nested(smoke::kMaxJsonDepth, '[', ']')));
    EXPECT_THROW(smoke::parse_json(nested(smoke::kMaxJsonDepth + 1, '[', ']')), smoke::JsonError);
    std::string deep_title = "{\"title\": " + nested(100000, '[', ']') + "}";
    try {
        smoke::parse_json(deep_title);
        FAIL() << "accepted";
    } catch (const smoke::JsonError& e) {
        EXPECT_STREQ(e.what(), "nesting deeper than 256 levels");
    }
    std::string objects;
    // 300 objects, each the value of the one before, exceed the 256 levels, so braces count
    // towards the limit as square brackets do.
    for (int i = 0; i < 300; ++i) objects += "{\"a\": ";
    objects += "1" + std::string(300, '}');
    EXPECT_THROW(smoke::parse_json(objects), smoke::JsonError);
    // Brackets inside texts, escaped quotes included, are not nesting.
    Json text = smoke::parse_json("[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]");
    // 1000 brackets, one quote and 1000 braces make 2001 characters, the backslash being gone
    // after parsing. A depth count that took the escaped quote for the end of the text would see
    // the 1000 braces as nesting and refuse it.
    EXPECT_EQ(text[0].get<std::string>().size(), 2001u);
}

}  // namespace
