/*
 * Pins the exact text indent() makes from compact JSON: one member or element per line, two spaces
 * a level, with empty arrays and objects left on one line. Sorting with KeyOrder::Sorted must also
 * reach objects that sit inside arrays.
 */
#include <gtest/gtest.h>

#include "platform/json/indent.hpp"

namespace wrenfold::json {
namespace {

TEST(JsonIndent, OneMemberPerLineTwoSpacesAndEmptyBracketsKept) {
    // The last case puts commas, colons, brackets and an escaped quote inside a string, where none
    // of them may start a new line.
    const std::pair<std::string, std::string> cases[] = {
        {R"({})", "{}"},
        {R"([])", "[]"},
        {R"({"a":[],"b":{},"c":null})", "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": null\n}"},
        {R"([1,[2,{"k":"v"}]])", "[\n  1,\n  [\n    2,\n    {\n      \"k\": \"v\"\n    }\n  ]\n]"},
        {R"({"s":"a,b:{[\"]}\\"})", "{\n  \"s\": \"a,b:{[\\\"]}\\\\\"\n}"},
    };
    for (const auto& [compact, indented] : cases) EXPECT_EQ(indent(compact), indented) << compact;
}

TEST(JsonIndent, KeysKeepTheirOrderOrAreSortedAtEveryLevel) {
    const std::string compact = R"({"b":1,"a":{"z":[{"y":1,"x":2}],"c":3}})";
    EXPECT_EQ(indent(compact), "{\n  \"b\": 1,\n  \"a\": {\n    \"z\": [\n      {\n        \"y\": 1,\n        \"x\": 2\n"
                               "      }\n    ],\n    \"c\": 3\n  }\n}");
    EXPECT_EQ(indent(compact, KeyOrder::Sorted),
              "{\n  \"a\": {\n    \"c\": 3,\n    \"z\": [\n      {\n        \"x\": 2,\n        \"y\": 1\n"
              "      }\n    ]\n  },\n  \"b\": 1\n}");
    EXPECT_EQ(parse(indent(compact, KeyOrder::Sorted)).find("a")->find("c")->number_text(), "3");
}

}  // namespace
}  // namespace wrenfold::json
