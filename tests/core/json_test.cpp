/*
 * Exercises the strict JSON parser and its writer. Parsing must accept exactly one value with only
 * white space around it and refuse duplicate keys, except under keys named as free-form maps, and
 * nesting is bounded at 64 levels with an error that names the document. Parsed documents must
 * write back compactly as their exact input text, field readers check types and integer ranges,
 * and the writer keeps insertion order and replaces invalid UTF-8 instead of throwing.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace brx {
namespace {

// One text and whether parse_json must accept it; on a mismatch the name is printed together with
// the parser's error.
struct ParseCase {
    const char* name;
    const char* text;
    bool accepted;
};

TEST(StrictJson, AcceptsOneValueWithWhiteSpaceOnlyAroundIt)
{
    // Duplicate keys are refused at any depth, including in objects inside arrays, while the same
    // key in two separate sibling objects is allowed.
    const ParseCase cases[] = {
        {"plain object", R"({"a":1})", true},
        {"white space around", " \n\t{\"a\": 1}\r\n ", true},
        {"nested objects", R"({"a":{"b":{"c":[1,{"d":2}]}}})", true},
        {"same key in sibling objects", R"({"a":{"k":1},"b":{"k":2}})", true},
        {"duplicate at top", R"({"a":1,"a":2})", false},
        {"duplicate nested", R"({"a":{"b":1,"b":1}})", false},
        {"duplicate inside array element", R"({"a":[{"x":1,"x":2}]})", false},
        {"trailing text", R"({"a":1} x)", false},
        {"two values", R"({"a":1}{"b":2})", false},
        {"trailing comma", R"({"a":1,})", false},
        {"comment", R"({"a":1 /* c */})", false},
        {"byte order mark", "\xEF\xBB\xBF{}", false},
        {"empty", "", false},
        {"invalid utf-8 in string", "{\"a\":\"\xFF\"}", false},
        {"single quotes", "{'a':1}", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json(c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.name << (parsed ? "" : ": " + parsed.error());
    }
}

TEST(StrictJson, ErrorsSayWhatAndWhere)
{
    EXPECT_EQ(parse_json(R"({"a":1,"a":2})").error(), "duplicate key `a`");
    // Comparing rfind at position 0 with 0 only requires the error to start with this prefix, so
    // the text after the line number is not pinned.
    EXPECT_EQ(parse_json("{\n  \"a\": 1\n} x").error().rfind("trailing characters at line 3", 0), 0u)
        << parse_json("{\n  \"a\": 1\n} x").error();
    EXPECT_EQ(parse_json_object("[1]").error(), "invalid type: expected a JSON object");
}

// Builds levels copies of open, then inner, then levels copies of close: nested(2) gives [[]], and
// nested(1, R"({"a":)", "}", "0") gives {"a":0}.
std::string nested(std::size_t levels, std::string_view open = "[", std::string_view close = "]",
    std::string_view inner = "")
{
    std::string text;
    for (std::size_t i = 0; i < levels; ++i)
        text += open;
    text += inner;
    for (std::size_t i = 0; i < levels; ++i)
        text += close;
    return text;
}

TEST(StrictJson, NestingIsBoundedAndTheErrorNamesTheDocument)
{
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // The inner [] puts one level beyond the 64 objects, making 65. The 65 arrays followed by x
    // reach the depth bound before the syntax error, so the depth error is expected. The 16 MiB
    // case has 8 Mi openers, far past the bound. Siblings 64 deep pass because depth counts one
    // path, not the whole document.
    const Case cases[] = {
        { "64 arrays", nested(64), true },
        { "65 arrays", nested(65), false },
        { "64 objects", nested(64, R"({"a":)", "}", "0"), true },
        { "65 objects and arrays", nested(64, R"({"a":)", "}", "[]"), false },
        { "65 arrays, then a syntax error", nested(65, "[", "") + "x", false },
        { "16 MiB of brackets", nested(8 * 1024 * 1024), false },
        { "64 arrays side by side, twice", "[" + nested(63) + "," + nested(63) + "]", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument names the document in the depth error; without it, the message says
        // JSON document, as the check after the loop shows.
        auto parsed = parse_json(c.text, "Runtime payload manifest");
        EXPECT_EQ(parsed.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(parsed.error(), "Runtime payload manifest is nested deeper than 64 levels.");
        }
    }
    EXPECT_EQ(parse_json(nested(65)).error(), "JSON document is nested deeper than 64 levels.");
    EXPECT_EQ(parse_json_object(nested(65, R"({"a":)", "}", "0"), "Shell release document").error(),
        "Shell release document is nested deeper than 64 levels.");
    // A syntax error reached before the depth is still told as such.
    EXPECT_EQ(parse_json("[[1,]" + nested(70)).error().rfind("syntax error at line 1", 0), 0u);
}

TEST(StrictJson, DocumentsAreReadWhole)
{
    // Every kind of value at every level, in containers of many sizes: the document reads back as
    // the text it came from.
    std::string many = "[";
    // i = 0 adds [],0 and each later i adds ,[],i, giving [[],0,[],1,...] with 2000 elements.
    for (int i = 0; i < 1000; ++i)
        many += (i ? ",[]," : "[],") + std::to_string(i);
    many += "]";
    std::string keys = "{";
    // Builds {"k0":{"v":[0]},"k1":{"v":[1]},...} up to k39, an object with many keys for the
    // duplicate search below.
    for (int i = 0; i < 40; ++i)
        keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":{\"v\":[" + std::to_string(i) + "]}";
    keys += "}";
    // Writing back compactly must reproduce each text byte for byte, so key order, number
    // spelling, the largest unsigned 64-bit value, the non-ASCII string and bare top-level scalars
    // all survive the round trip.
    const std::string texts[] = {
        R"({"a":[1,-2,3.5,"x",true,false,null,{},[],{"b":[[{"c":"é"}]]}],"d":18446744073709551615})",
        many,
        keys,
        R"([[],[[]],{},{"":0}])",
        "\"top\"",
        "0",
    };
    for (const auto& text : texts) {
        auto parsed = parse_json(text);
        ASSERT_TRUE(parsed) << text.substr(0, 60) << ": " << parsed.error();
        EXPECT_EQ(to_json_compact(*parsed), text);
    }
    // A key repeated in a large object is found, and the first repetition is named.
    EXPECT_EQ(parse_json(keys.substr(0, keys.size() - 1) + R"(,"k7":1,"k3":2})").error(), "duplicate key `k7`");
    // A duplicate inside a nested object is caught as well, and the message names the inner key.
    EXPECT_EQ(parse_json(R"({"a":{"b":1,"b":2}})").error(), "duplicate key `b`");
}

TEST(StrictJson, FreeFormMapsKeepTheirLastValueAtTheFirstPlace)
{
    // Only objects held under a key named tags may repeat keys, wherever that key appears in the
    // document.
    const std::string_view map_keys[] = { "tags" };
    auto parsed = parse_json(R"({"tags":{"a":"1","b":"2","a":"3"},"x":{"tags":{"c":1,"c":2}}})", map_keys);
    ASSERT_TRUE(parsed) << parsed.error();
    // A repeated key keeps the place of its first appearance but takes the last value: a stays
    // before b and becomes "3".
    EXPECT_EQ(to_json_compact(*parsed), R"({"tags":{"a":"3","b":"2"},"x":{"tags":{"c":2}}})");
    // The tags key itself repeated in its parent is still a duplicate, and objects under any other
    // key still refuse duplicates.
    EXPECT_EQ(parse_json(R"({"tags":{"a":1},"tags":{}})", map_keys).error(), "duplicate key `tags`");
    EXPECT_EQ(parse_json(R"({"other":{"a":1,"a":2}})", map_keys).error(), "duplicate key `a`");
}

TEST(StrictJson, FieldReadersCheckTypesAndRanges)
{
    const Json obj = *parse_json_object(
        R"({"s":"x","b":true,"n":null,"u16":65535,"big":65536,"neg":-1,"f":1.5,"o":{},"huge":18446744073709551615})");
    EXPECT_EQ(*json_field::string(obj, "s"), "x");
    EXPECT_EQ(json_field::string(obj, "missing").error(), "missing field `missing`");
    EXPECT_EQ(json_field::string(obj, "b").error(), "invalid type for `b`: expected a string");
    // A null field and a missing field both read as an empty optional rather than as an error.
    EXPECT_FALSE(json_field::optional_string(obj, "n")->has_value());
    EXPECT_FALSE(json_field::optional_string(obj, "missing")->has_value());
    EXPECT_EQ(*json_field::integer<std::uint16_t>(obj, "u16"), 65535);
    // integer<T> refuses values outside T's range, negatives for an unsigned T, and numbers with a
    // fraction: 65536, -1 and 1.5 here.
    EXPECT_FALSE(json_field::integer<std::uint16_t>(obj, "big"));
    EXPECT_FALSE(json_field::integer<std::uint16_t>(obj, "neg"));
    EXPECT_FALSE(json_field::integer<std::uint16_t>(obj, "f"));
    EXPECT_EQ(*json_field::integer<std::int64_t>(obj, "neg"), -1);
    // The largest unsigned 64-bit value reads through uint64 but does not fit int64.
    EXPECT_EQ(*json_field::uint64(obj, "huge"), 18446744073709551615ull);
    EXPECT_FALSE(json_field::integer<std::int64_t>(obj, "huge"));
    EXPECT_TRUE(json_field::object(obj, "o"));
    EXPECT_FALSE(json_field::object(obj, "s"));
    // For a null field, optional_object answers a null pointer rather than an error.
    EXPECT_EQ(*json_field::optional_object(obj, "n"), nullptr);
}

TEST(JsonWriter, KeepsKeyOrderAndWritesPrettyWithoutTrailingNewline)
{
    Json obj = Json::object();
    obj["zeta"] = 1;
    obj["alpha"] = Json::object({{"b", nullptr}, {"a", "é\"\\\n"}});
    obj["list"] = Json::array({1, 2});
    // Keys come out in the order they were set, not sorted; the quote, backslash and newline are
    // escaped while é is written as it is.
    EXPECT_EQ(to_json_compact(obj), R"({"zeta":1,"alpha":{"b":null,"a":"é\"\\\n"},"list":[1,2]})");
    // Pretty output indents two spaces per level, puts one member or element per line and ends at
    // the closing brace with no newline.
    EXPECT_EQ(to_json_pretty(obj), "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"b\": null,\n    \"a\": \"é\\\"\\\\\\n\"\n  },\n"
                                   "  \"list\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonWriter, NeverThrowsOnInvalidUtf8)
{
    Json obj = Json::object();
    obj["bad"] = std::string("a\xFFz");
    // The byte 0xFF is written as the replacement character U+FFFD instead of making the writer
    // throw.
    EXPECT_EQ(to_json_compact(obj), "{\"bad\":\"a\xEF\xBF\xBDz\"}");
}

} // namespace
} // namespace brx
