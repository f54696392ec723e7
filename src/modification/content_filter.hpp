#pragma once

// The regional content filter of catalogue searches: whether a text mentions
// one of a fixed set of terms, also written with vowels put in between or
// with its letters spread out by punctuation and blanks.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modification/model.hpp"

namespace wrenfold::modification::content_filter {

// The text lower-cased (full Unicode lower-casing) without the Latin and
// Cyrillic vowels a e i o u y а е ё и о у ы э ю я.
std::string squeeze(std::string_view text);

bool contains_blocked_term(std::string_view text);

// Drops every hit whose name, slug, description or a category name is
// blocked; the others keep their order. Answers how many were dropped.
std::size_t drop_blocked_hits(std::vector<model::Modification>& hits);

// A country code of the filtered region: "ru" in any letter case, exactly.
bool is_restricted_country(std::string_view country);

// Whether the user's IP country is in the filtered region. Looks the country
// up until a lookup succeeds; a failed lookup counts as unrestricted.
boost::asio::awaitable<bool> is_restricted_region();

}  // namespace wrenfold::modification::content_filter
