#include "platform/crash_report/scrub.hpp"

#include "platform/text.hpp"

#include <array>
#include <cctype>

namespace wrenfold::crash_report {

namespace {

bool is_word(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '-';
}

bool is_b64url(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '-';
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

// Where an unquoted value ends.
bool ends_value(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isspace(u)) return true;
    switch (c) {
        case '&':
        case ',':
        case ';':
        case '"':
        case '\'':
        case '<':
        case '>':
        case ')':
        case ']':
        case '}':
        case '\\':
            return true;
        default:
            return false;
    }
}

std::string normalized(std::string_view word) {
    std::string out;
    for (const char c : word)
        if (c != '_' && c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

enum class KeyKind { None, Sensitive, OnlyWithEquals };

KeyKind key_kind(std::string_view word) {
    const auto n = normalized(word);
    static constexpr std::array<std::string_view, 9> kSuffixes{"token",  "secret",    "password",
                                                               "passwd", "apikey",    "authorization",
                                                               "cookie", "sessionid", "signature"};
    for (const auto s : kSuffixes)
        if (n.ends_with(s)) return KeyKind::Sensitive;
    if (n == "pwd" || n == "privatekey" || n == "credential" || n == "credentials") return KeyKind::Sensitive;
    if (n == "code") return KeyKind::OnlyWithEquals;
    return KeyKind::None;
}

using wrenfold::text::iequals;

std::size_t word_end(std::string_view t, std::size_t i) {
    while (i < t.size() && is_word(t[i])) ++i;
    return i;
}

std::size_t b64_end(std::string_view t, std::size_t i) {
    while (i < t.size() && is_b64url(t[i])) ++i;
    return i;
}

// End of a JSON web token starting at i ("eyJ…" with at least two dots), or i.
std::size_t jwt_end(std::string_view t, std::size_t i) {
    if (t.substr(i, 3) != "eyJ") return i;
    std::size_t j = b64_end(t, i);
    int dots = 0;
    while (j < t.size() && t[j] == '.') {
        const std::size_t k = b64_end(t, j + 1);
        if (k == j + 1) break;
        j = k;
        ++dots;
    }
    return dots >= 2 ? j : i;
}

class Scrubber {
  public:
    explicit Scrubber(std::string_view t) : t_(t) { out_.reserve(t.size()); }

    std::string run() {
        while (i_ < t_.size()) {
            const bool word_start = is_word(t_[i_]) && (i_ == 0 || !is_word(t_[i_ - 1]));
            if (word_start) {
                if (const auto j = jwt_end(t_, i_); j != i_) {
                    out_ += kFiltered;
                    i_ = j;
                    continue;
                }
                word();
                continue;
            }
            if (t_.substr(i_, 3) == "://") {
                url_authority();
                continue;
            }
            out_ += t_[i_++];
        }
        return std::move(out_);
    }

  private:
    void word() {
        const std::size_t end = word_end(t_, i_);
        const std::string_view w = t_.substr(i_, end - i_);
        out_ += w;
        i_ = end;
        if (iequals(w, "bearer")) {
            credential_after_scheme();
            return;
        }
        const auto kind = key_kind(w);
        if (kind != KeyKind::None) key_value(kind);
    }

    // "Bearer <credential>": the credential after one or more spaces.
    void credential_after_scheme() {
        std::size_t j = i_;
        while (j < t_.size() && is_space(t_[j])) ++j;
        if (j == i_) return;
        std::size_t k = j;
        while (k < t_.size() && !ends_value(t_[k])) ++k;
        if (k == j) return;
        out_ += t_.substr(i_, j - i_);
        out_ += kFiltered;
        i_ = k;
    }

    // After a sensitive key: optional closing quote, ':' or '=', the value.
    void key_value(KeyKind kind) {
        std::size_t j = i_;
        if (j < t_.size() && t_[j] == '\\' && j + 1 < t_.size() && t_[j + 1] == '"')
            j += 2;
        else if (j < t_.size() && (t_[j] == '"' || t_[j] == '\''))
            ++j;
        while (j < t_.size() && is_space(t_[j])) ++j;
        if (j >= t_.size()) return;
        const char sep = t_[j];
        if (sep != '=' && !(sep == ':' && kind == KeyKind::Sensitive)) return;
        ++j;
        while (j < t_.size() && is_space(t_[j])) ++j;
        out_ += t_.substr(i_, j - i_);
        i_ = j;
        if (i_ >= t_.size()) return;

        if (t_.substr(i_, 2) == "\\\"") {
            quoted_value("\\\"");
            return;
        }
        if (t_[i_] == '"' || t_[i_] == '\'') {
            quoted_value(std::string_view(&t_[i_], 1));
            return;
        }
        // "Authorization: Bearer x", "Authorization: Basic x".
        const std::size_t scheme_end = word_end(t_, i_);
        const auto scheme = t_.substr(i_, scheme_end - i_);
        if ((iequals(scheme, "bearer") || iequals(scheme, "basic") || iequals(scheme, "token")) &&
            scheme_end < t_.size() && is_space(t_[scheme_end])) {
            out_ += scheme;
            i_ = scheme_end;
            credential_after_scheme();
            return;
        }
        std::size_t k = i_;
        while (k < t_.size() && !ends_value(t_[k])) ++k;
        if (k == i_) return;
        out_ += kFiltered;
        i_ = k;
    }

    // A value in quotes: everything up to the closing quote (backslash escapes
    // skipped) is replaced; an unclosed value runs to the end.
    void quoted_value(std::string_view quote) {
        out_ += quote;
        std::size_t k = i_ + quote.size();
        while (k < t_.size() && t_.substr(k, quote.size()) != quote) {
            if (quote.size() == 1 && t_[k] == '\\' && k + 1 < t_.size()) ++k;
            ++k;
        }
        if (k > i_ + quote.size()) out_ += kFiltered;
        if (k < t_.size()) out_ += quote;
        i_ = std::min(k + quote.size(), t_.size());
    }

    // "scheme://user:pass@host": the user part is replaced.
    void url_authority() {
        out_ += "://";
        i_ += 3;
        std::size_t end = i_;
        std::size_t at = std::string_view::npos;
        while (end < t_.size()) {
            const char c = t_[end];
            if (c == '/' || c == '?' || c == '#' || std::isspace(static_cast<unsigned char>(c)) || c == '"' ||
                c == '\'' || c == '<' || c == '>')
                break;
            if (c == '@') at = end;
            ++end;
        }
        if (at == std::string_view::npos || at == i_) return;
        out_ += kFiltered;
        i_ = at;  // the '@' and the host are copied on
    }

    std::string_view t_;
    std::size_t i_ = 0;
    std::string out_;
};

}  // namespace

std::string scrub(std::string_view text) {
    return Scrubber(text).run();
}

}  // namespace wrenfold::crash_report
