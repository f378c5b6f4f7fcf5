#include "core/json.h"

#include <gtest/gtest.h>

namespace brx {
namespace {

struct ParseCase {
    const char* name;
    const char* text;
    bool accepted;
};

TEST(StrictJson, AcceptsOneValueWithWhiteSpaceOnlyAroundIt)
{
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
    EXPECT_EQ(parse_json("{\n  \"a\": 1\n} x").error().rfind("trailing characters at line 3", 0), 0u)
        << parse_json("{\n  \"a\": 1\n} x").error();
    EXPECT_EQ(parse_json_object("[1]").error(), "invalid type: expected a JSON object");
}

TEST(StrictJson, FieldReadersCheckTypesAndRanges)
{
    const Json obj = *parse_json_object(
        R"({"s":"x","b":true,"n":null,"u16":65535,"big":65536,"neg":-1,"f":1.5,"o":{},"huge":18446744073709551615})");
    EXPECT_EQ(*json_field::string(obj, "s"), "x");
    EXPECT_EQ(json_field::string(obj, "missing").error(), "missing field `missing`");
    EXPECT_EQ(json_field::string(obj, "b").error(), "invalid type for `b`: expected a string");
    EXPECT_FALSE(json_field::optional_string(obj, "n")->has_value());
    EXPECT_FALSE(json_field::optional_string(obj, "missing")->has_value());
    EXPECT_EQ(*json_field::integer<std::uint16_t>(obj, "u16"), 65535);
    EXPECT_FALSE(json_field::integer<std::uint16_t>(obj, "big"));
    EXPECT_FALSE(json_field::integer<std::uint16_t>(obj, "neg"));
    EXPECT_FALSE(json_field::integer<std::uint16_t>(obj, "f"));
    EXPECT_EQ(*json_field::integer<std::int64_t>(obj, "neg"), -1);
    EXPECT_EQ(*json_field::uint64(obj, "huge"), 18446744073709551615ull);
    EXPECT_FALSE(json_field::integer<std::int64_t>(obj, "huge"));
    EXPECT_TRUE(json_field::object(obj, "o"));
    EXPECT_FALSE(json_field::object(obj, "s"));
    EXPECT_EQ(*json_field::optional_object(obj, "n"), nullptr);
}

TEST(JsonWriter, KeepsKeyOrderAndWritesPrettyWithoutTrailingNewline)
{
    Json obj = Json::object();
    obj["zeta"] = 1;
    obj["alpha"] = Json::object({{"b", nullptr}, {"a", "é\"\\\n"}});
    obj["list"] = Json::array({1, 2});
    EXPECT_EQ(to_json_compact(obj), R"({"zeta":1,"alpha":{"b":null,"a":"é\"\\\n"},"list":[1,2]})");
    EXPECT_EQ(to_json_pretty(obj), "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"b\": null,\n    \"a\": \"é\\\"\\\\\\n\"\n  },\n"
                                   "  \"list\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonWriter, NeverThrowsOnInvalidUtf8)
{
    Json obj = Json::object();
    obj["bad"] = std::string("a\xFFz");
    EXPECT_EQ(to_json_compact(obj), "{\"bad\":\"a\xEF\xBF\xBDz\"}");
}

} // namespace
} // namespace brx
