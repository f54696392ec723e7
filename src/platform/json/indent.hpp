#pragma once

// The indented form of JSON, for the few documents people open in an editor:
// each array item and object member on a line of its own, indented by two
// spaces per level, a colon and one space after each key, no line break after
// the last bracket. Empty arrays and objects stay "[]" and "{}". Keys keep
// their order unless sorted is asked for (byte order, at every level).

#include <string>
#include <string_view>

#include "platform/json/codec.hpp"

namespace wrenfold::json {

enum class KeyOrder { Kept, Sorted };

// `compact` (JSON as the codec writes it, without white space) indented.
// Sorting parses it first, so it must be valid JSON then (throws json::Error).
std::string indent(std::string_view compact, KeyOrder order = KeyOrder::Kept);

// A value written through the codec, indented.
template <class T>
std::string to_indented_text(const T& value, KeyOrder order = KeyOrder::Kept) {
    return indent(to_text(value), order);
}

}  // namespace wrenfold::json
