/*
 * Splits a line in one left-to-right pass, with the first character of each piece choosing the
 * branch: blank, comment, backslash, quote or plain. Pieces that touch add to the same word, so
 * a"b c"'d' gives the single word ab cd. A word is stored when a blank or the end of the line
 * follows it.
 */
#include "platform/shell_words.hpp"

namespace wrenfold::shell_words {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

std::optional<std::vector<std::string>> split(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // a word has started, even an empty quoted one
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n) {
        const char c = line[i];
        if (is_blank(c)) {
            if (in_word) {
                words.push_back(std::move(word));
                // A moved-from string has unspecified content, so it is emptied before the next
                // word.
                word.clear();
                in_word = false;
            }
            ++i;
        } else if (c == '#' && !in_word) {
            while (i < n && line[i] != '\n') ++i;
        } else if (c == '\\') {
            if (i + 1 >= n) return std::nullopt;
            // An escaped newline adds nothing and starts no word, so a "#" right after it can
            // still open a comment.
            if (line[i + 1] != '\n') {
                word += line[i + 1];
                in_word = true;
            }
            i += 2;
        } else if (c == '\'') {
            const auto close = line.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            word.append(line.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
        } else if (c == '"') {
            ++i;
            // Set at the opening quote, so that "" yields an empty word.
            in_word = true;
            for (;;) {
                if (i >= n) return std::nullopt;
                const char d = line[i];
                if (d == '"') {
                    ++i;
                    break;
                }
                // Before any other character the backslash is kept: "\n" typed in quotes stays two
                // characters. A backslash that ends the line is kept too, and the next turn then
                // fails on the unclosed quote.
                if (d == '\\' && i + 1 < n) {
                    const char e = line[i + 1];
                    if (e == '$' || e == '`' || e == '"' || e == '\\') {
                        word += e;
                        i += 2;
                        continue;
                    }
                    if (e == '\n') {
                        i += 2;
                        continue;
                    }
                }
                word += d;
                ++i;
            }
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

}  // namespace wrenfold::shell_words
