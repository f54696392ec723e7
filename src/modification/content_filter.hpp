#pragma once

// The regional content filter of catalogue searches: whether a text mentions
// one of a fixed set of terms, also written with vowels put in between or
// with its letters spread out by punctuation and blanks.

#include <string>
#include <string_view>
#include <vector>

#include "modification/model.hpp"

namespace wrenfold::modification::content_filter {

// The text lower-cased (full Unicode lower-casing) without the Latin and
// Cyrillic vowels a e i o u y а е ё и о у ы э ю я.
std::string squeeze(std::string_view text);

bool contains_blocked_term(std::string_view text);

// Drops every hit whose name, slug, description or a category name is
// blocked; the others keep their order.
void drop_blocked_hits(std::vector<model::Modification>& hits);

}  // namespace wrenfold::modification::content_filter
