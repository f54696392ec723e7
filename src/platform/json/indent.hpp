#pragma once

// The indented form of JSON, for the few documents people open in an editor:
// each array item and object member on a line of its own, indented by two
// spaces per level, a colon and one space after each key, no line break after
// the last bracket. Empty arrays and objects stay "[]" and "{}".

#include <string>
#include <string_view>

#include "platform/json/codec.hpp"

namespace wrenfold::json {

// `compact` (JSON as the codec writes it, without white space) indented.
std::string indent(std::string_view compact);

// A value written through the codec, indented.
template <class T>
std::string to_indented_text(const T& value) {
    return indent(to_text(value));
}

}  // namespace wrenfold::json
