/*
 * Parses INI text line by line into a Document that owns its strings, and looks sections up in it.
 * parse checks the whole text as UTF-8 first, then cuts off each line, trims it and files its
 * entry under the section currently open. Values are trimmed raw and only then unquoted and
 * unescaped, so blanks inside quotes survive. The first fault ends the parse, and no partial
 * Document is returned.
 */
#include "platform/ini/ini.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace wrenfold::ini {

namespace {

constexpr std::string_view kBlanks = " \t";

// The result is a view into the caller's text and lives only as long as that text.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value with its quotes and escapes decoded; an error text on a fault.
std::expected<std::string, std::string> decode_value(std::string_view raw) {
    std::string out;
    bool quoted = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '"') {
            // Quotes toggle wherever they stand and are dropped: a"b c"d decodes to ab cd. An
            // escaped quote is consumed by the switch below and does not toggle.
            quoted = !quoted;
            continue;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == raw.size()) return std::unexpected("a backslash ends the value");
        switch (const char e = raw[i]) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '0': out += '\0'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            case 'x': {
                // The bounds tests keep a value ending in \x or \x4 from being read past its end.
                // For \x41 the result is 4 * 16 + 1 = 65, the letter A.
                const int hi = i + 1 < raw.size() ? hex_digit(raw[i + 1]) : -1;
                const int lo = i + 2 < raw.size() ? hex_digit(raw[i + 2]) : -1;
                if (hi < 0 || lo < 0) return std::unexpected("\\x needs two hexadecimal digits");
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default: out += e; break;
        }
    }
    if (quoted) return std::unexpected("a quote is not closed");
    return out;
}

}  // namespace

const Entries* Document::section(std::string_view name) const {
    const auto it = sections.find(name);
    return it == sections.end() ? nullptr : &it->second;
}

std::expected<Document, std::string> parse(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (!text::is_valid_utf8(text)) return std::unexpected("line 1: the text is not UTF-8");
    Document doc;
    Entries* current = &doc.preamble;
    std::size_t number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // On a last line without a newline, npos + 1 would wrap to 0 and the loop would see the
        // same text forever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        // kBlanks has no carriage return, so trim would leave it after a closing bracket.
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim(line);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        const auto fault = [&](std::string_view what) {
            return std::unexpected(fmt::format("line {}: {}", number, what));
        };
        if (line.front() == '[') {
            if (line.back() != ']' || line.size() < 2) return fault("a section name is not closed");
            // A repeated header finds its existing section and adds to it. Map nodes stay put on
            // insertion, so current remains valid.
            current = &doc.sections[std::string(trim(line.substr(1, line.size() - 2)))];
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return fault("not a section or an entry");
        const auto key = trim(line.substr(0, eq));
        if (key.empty()) return fault("an entry without a key");
        auto value = decode_value(trim(line.substr(eq + 1)));
        if (!value) return fault(value.error());
        // The text is UTF-8, but a \x escape can give any byte: what the
        // reader hands on is text all the same.
        if (!text::is_valid_utf8(*value)) *value = text::lossy_utf8(*value);
        current->insert_or_assign(std::string(key), std::move(*value));
    }
    return doc;
}

}  // namespace wrenfold::ini
