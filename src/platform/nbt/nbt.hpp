#pragma once

// Named Binary Tag, the game's binary format, uncompressed and big-endian as
// "servers.dat" stores it. Every tag type reads and writes, so a file
// passes through unchanged apart from what the caller edits. Strings are
// UTF-8 here and the game's modified UTF-8 in the file.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace wrenfold::nbt {

enum class TagType : std::uint8_t {
    End = 0,
    Byte = 1,
    Short = 2,
    Int = 3,
    Long = 4,
    Float = 5,
    Double = 6,
    ByteArray = 7,
    String = 8,
    List = 9,
    Compound = 10,
    IntArray = 11,
    LongArray = 12,
};

// Malformed input, or a value that the format cannot hold: Invalid.
class Error : public wrenfold::Error {
  public:
    explicit Error(std::string message) : wrenfold::Error(std::move(message), ErrorKind::Invalid) {}
};

struct Tag;

// Entries in file order.
struct Compound {
    std::vector<std::pair<std::string, Tag>> entries;

    Tag* find(std::string_view name);
    const Tag* find(std::string_view name) const;
    // Replaces the first entry of that name, or appends one.
    void set(std::string_view name, Tag value);
    bool operator==(const Compound&) const;
};

struct List {
    TagType element_type = TagType::End;  // End for an empty list
    std::vector<Tag> items;
    bool operator==(const List&) const;
};

struct Tag {
    using Value = std::variant<std::int8_t, std::int16_t, std::int32_t, std::int64_t, float, double,
                               std::vector<std::int8_t>, std::string, List, Compound, std::vector<std::int32_t>,
                               std::vector<std::int64_t>>;
    Value value;

    TagType type() const { return static_cast<TagType>(value.index() + 1); }
    bool operator==(const Tag&) const = default;

    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    template <class T>
    T* get() {
        return std::get_if<T>(&value);
    }
};

// The root tag of a document and its name ("" in "servers.dat").
struct Document {
    std::string name;
    Tag root;
};

// Throws nbt::Error on malformed input, trailing bytes or nesting deeper than 512.
Document read(std::span<const std::uint8_t> bytes);
// Throws nbt::Error for a value the format cannot hold (a string over 65535
// bytes in the file, a list with mixed element types).
std::vector<std::uint8_t> write(const Document& document);

// Java's modified UTF-8 and back (invalid input is an nbt::Error).
std::string to_modified_utf8(std::string_view utf8);
std::string from_modified_utf8(std::string_view mutf8);

}  // namespace wrenfold::nbt
