#pragma once

// The launcher's built-in translation tables (the Discord presence texts, the
// console window's title, the window's own question about a stalled page) and
// their lookup by locale and key.

#include <optional>
#include <string_view>

namespace wrenfold::translation {

// The locale that answers when neither the given locale nor a shorter form of
// it has the key.
inline constexpr std::string_view kFallbackLocale = "ru";

// The text for `key` in `locale`, else in the shorter forms of the locale (cut
// at its last "-" with trailing "-x" removed, repeatedly), else in the fallback
// locale; nothing when no table has it. Locales and keys match exactly, with
// letter case. The tables are built once, on first use, and read without locks.
std::optional<std::string_view> try_translate(std::string_view locale, std::string_view key);

}  // namespace wrenfold::translation
