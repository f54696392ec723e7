#pragma once

// The head of a long text from outside, for an error or a log line that
// quotes it: a server's answer or a value found in a document may be of any
// size up to the limit it was read with, and its quote must stay small.

#include <cstddef>
#include <string>
#include <string_view>

namespace wrenfold::text {

// `text` when it holds at most `limit` bytes; otherwise its first `limit`
// bytes or fewer, cut where a character starts (never inside a UTF-8
// sequence), then "… (N bytes in all)".
std::string excerpt(std::string_view text, std::size_t limit);

}  // namespace wrenfold::text
