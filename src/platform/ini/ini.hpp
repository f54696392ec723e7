#pragma once

// A small INI reader for settings files that other programs write, such as a
// Qt settings file. The dialect:
// - a UTF-8 byte-order mark at the start is skipped; the text must be UTF-8;
// - lines end in "\n" or "\r\n"; blank lines are skipped;
// - a line whose first non-blank character is ";" or "#" is a comment (only
//   whole lines: a ";" inside a value is part of it);
// - "[name]" opens a section; entries before the first section line belong to
//   no section (the preamble);
// - "key = value": split at the first "=", blanks around key and value dropped;
// - a value may be quoted ("..."), keeping its blanks; inside and outside
//   quotes a backslash escapes: \n \r \t \0 \a \b \f \v \\ \" \' and \xHH;
//   any other escaped character stands for itself; where \xHH escapes give
//   bytes that are not UTF-8, each ill-formed sequence of the decoded value
//   becomes U+FFFD, so that every value is valid UTF-8;
// - a repeated key keeps its last value; a repeated section adds to the first.
// Anything else (a line without "=", an empty key, an unclosed "[" or quote,
// a bad \x escape) makes the whole text unreadable.

#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace wrenfold::ini {

using Entries = std::map<std::string, std::string, std::less<>>;

struct Document {
    Entries preamble;
    std::map<std::string, Entries, std::less<>> sections;

    // The section's entries, or nullptr when the text has no such section.
    const Entries* section(std::string_view name) const;
};

// The document, or the first fault as "line {}: {}".
std::expected<Document, std::string> parse(std::string_view text);

}  // namespace wrenfold::ini
