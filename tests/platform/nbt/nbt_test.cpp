#include <gtest/gtest.h>

#include "platform/nbt/nbt.hpp"

namespace wrenfold::nbt {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> b) {
    std::vector<std::uint8_t> out;
    for (int x : b) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

TEST(Nbt, EveryTagTypeRoundTrips) {
    Compound inner;
    inner.set("b", {std::int8_t{-1}});
    inner.set("s", {std::int16_t{-300}});
    inner.set("i", {std::int32_t{123456789}});
    inner.set("l", {std::int64_t{-9000000000}});
    inner.set("f", {1.5f});
    inner.set("d", {-2.25});
    inner.set("ba", {std::vector<std::int8_t>{1, -2}});
    inner.set("str", {std::string("Сервер \xF0\x9F\x98\x80 a\0b", 19)});
    inner.set("ia", {std::vector<std::int32_t>{7, -8}});
    inner.set("la", {std::vector<std::int64_t>{1LL << 40}});
    inner.set("empty", {List{}});
    Compound root;
    root.set("servers", {List{TagType::Compound, {Tag{inner}, Tag{Compound{}}}}});
    root.set("ints", {List{TagType::Int, {Tag{std::int32_t{1}}, Tag{std::int32_t{2}}}}});
    const Document doc{"", {root}};
    const auto written = write(doc);
    const auto back = read(written);
    EXPECT_EQ(back.name, "");
    EXPECT_EQ(back.root, doc.root);
    EXPECT_EQ(write(back), written);
}

TEST(Nbt, StringsUseJavasModifiedUtf8) {
    EXPECT_EQ(to_modified_utf8(std::string("a\0b", 3)), "a\xC0\x80" "b");
    EXPECT_EQ(to_modified_utf8("\xF0\x9F\x98\x80"), "\xED\xA0\xBD\xED\xB8\x80");
    EXPECT_EQ(from_modified_utf8("\xED\xA0\xBD\xED\xB8\x80"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(from_modified_utf8("a\xC0\x80"), std::string("a\0", 2));
    EXPECT_THROW(to_modified_utf8("\xFF"), Error);
    // {"": {"a": "hi"}} as the game writes it.
    const auto doc = read(bytes({10, 0, 0, 8, 0, 1, 'a', 0, 2, 'h', 'i', 0}));
    EXPECT_EQ(*doc.root.get<Compound>()->find("a")->get<std::string>(), "hi");
}

TEST(Nbt, MalformedInputIsRefused) {
    const std::vector<std::vector<std::uint8_t>> bad = {
        {},                                                 // nothing
        bytes({0}),                                         // an end tag as the document
        bytes({10, 0, 0}),                                  // a compound without its end
        bytes({10, 0, 0, 0, 0}),                            // trailing bytes
        bytes({13, 0, 0}),                                  // unknown type
        bytes({10, 0, 0, 9, 0, 1, 'l', 1, 0x7F, 0xFF, 0xFF, 0xFF, 0}),  // a list longer than the data
        bytes({10, 0, 0, 7, 0, 1, 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0}),     // a negative array length
        bytes({10, 0, 0, 8, 0, 5, 'a', 0}),                 // a string longer than the data
        bytes({10, 0, 0, 9, 0, 1, 'l', 0, 0, 0, 0, 1, 0}),  // a list of end tags with an element
    };
    for (const auto& b : bad) EXPECT_THROW(read(b), Error) << b.size();
    // Deep nesting fails cleanly instead of exhausting the stack.
    std::vector<std::uint8_t> deep = {9, 0, 0};
    for (int i = 0; i < 100000; ++i) deep.insert(deep.end(), {9, 0, 0, 0, 1});
    EXPECT_THROW(read(deep), Error);
    // A list whose elements differ in type cannot be written.
    EXPECT_THROW(write({"", {List{TagType::Int, {Tag{std::int32_t{1}}, Tag{std::int8_t{1}}}}}}), Error);
    EXPECT_THROW(write({"", {Compound{{{"s", Tag{std::string(70000, 'x')}}}}}}), Error);
}

}  // namespace
}  // namespace wrenfold::nbt
