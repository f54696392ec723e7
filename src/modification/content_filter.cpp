#include "modification/content_filter.hpp"

#include <algorithm>
#include <array>

#include "platform/text.hpp"
#include "platform/unicode/unicode.hpp"
#include "util/ip_info/ip_info.hpp"

namespace wrenfold::modification::content_filter {
namespace {

constexpr std::array<std::string_view, 5> kPhrases = {"transgender", "трансгендер", "gay pride", "гей-парад",
                                                     "гей парад"};
constexpr std::array<std::string_view, 2> kTokens = {"lgbt", "лгбт"};

constexpr std::array<char32_t, 16> kVowels = {U'a', U'e', U'i', U'o', U'u', U'y', U'а', U'е',
                                              U'ё', U'и', U'о', U'у', U'ы', U'э', U'ю', U'я'};

bool is_vowel(char32_t c) {
    return std::find(kVowels.begin(), kVowels.end(), c) != kVowels.end();
}

// Calls f(code point, its bytes) for each character; a byte that starts no
// well-formed sequence counts as U+FFFD.
template <class F>
void for_each_char(std::string_view s, F&& f) {
    for (std::size_t i = 0; i < s.size();) {
        auto [c, n] = text::decode_utf8_at(s, i);
        if (n == 0) {
            c = U'\uFFFD';
            n = 1;
        }
        f(c, s.substr(i, n));
        i += n;
    }
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

bool contains_token(std::string_view squeezed) {
    return std::any_of(kTokens.begin(), kTokens.end(),
                       [&](std::string_view token) { return contains(squeezed, squeeze(token)); });
}

}  // namespace

std::string squeeze(std::string_view text) {
    const std::string lower = unicode::to_lower(text);
    std::string out;
    out.reserve(lower.size());
    for_each_char(lower, [&](char32_t c, std::string_view bytes) {
        if (!is_vowel(c)) out.append(bytes);
    });
    return out;
}

bool contains_blocked_term(std::string_view text) {
    const std::string lower = unicode::to_lower(text);
    if (std::any_of(kPhrases.begin(), kPhrases.end(), [&](std::string_view p) { return contains(lower, p); }))
        return true;

    // Words: maximal runs of alphabetic characters.
    bool word_hit = false;
    std::string word;
    const auto end_word = [&] {
        if (!word.empty() && !word_hit) word_hit = contains_token(squeeze(word));
        word.clear();
    };
    for_each_char(text, [&](char32_t c, std::string_view bytes) {
        if (unicode::is_alphabetic(c)) word.append(bytes);
        else end_word();
    });
    end_word();
    if (word_hit) return true;

    std::string letters;
    letters.reserve(lower.size());
    for_each_char(lower, [&](char32_t c, std::string_view bytes) {
        if (unicode::is_alphabetic(c)) letters.append(bytes);
    });
    return std::any_of(kTokens.begin(), kTokens.end(), [&](std::string_view t) { return contains(letters, t); });
}

std::size_t drop_blocked_hits(std::vector<model::Modification>& hits) {
    return std::erase_if(hits, [](const model::Modification& hit) {
        if (contains_blocked_term(hit.name) || contains_blocked_term(hit.slug) ||
            contains_blocked_term(hit.description))
            return true;
        return std::any_of(hit.categories.begin(), hit.categories.end(),
                           [](const model::Category& c) { return contains_blocked_term(c.name); });
    });
}

bool is_restricted_country(std::string_view country) {
    return country.size() == 2 && (country[0] | 0x20) == 'r' && (country[1] | 0x20) == 'u';
}

boost::asio::awaitable<bool> is_restricted_region() {
    std::shared_ptr<const util::ip_info::IpInfo> info;
    try {
        info = co_await util::ip_info::ip_info();
    } catch (const std::exception&) {
        // ip_info has logged it; the next search looks up again.
        co_return false;
    }
    co_return info && is_restricted_country(info->country);
}

}  // namespace wrenfold::modification::content_filter
