/*
 * Lays out compact JSON in one pass over its characters, with the nesting depth as its main state:
 * brackets move it, and each line break indents by it. The pass builds no tree. When sorted keys
 * are asked for, the text is first parsed, sorted and written compact again, then sent through the
 * same pass.
 */
#include "platform/json/indent.hpp"

#include <algorithm>

namespace wrenfold::json {

namespace {

void sort_keys(Value& v) {
    if (v.is_object()) {
        auto& members = v.members();
        // Stable, so members with equal keys keep their order among themselves.
        std::stable_sort(members.begin(), members.end(),
                         [](const Value::Member& a, const Value::Member& b) { return a.first < b.first; });
        for (auto& m : members) sort_keys(m.second);
    } else if (v.is_array()) {
        for (auto& item : v.items()) sort_keys(item);
    }
}

}  // namespace

std::string indent(std::string_view compact, KeyOrder order) {
    if (order == KeyOrder::Sorted) {
        Value v = parse(compact);
        sort_keys(v);
        return indent(to_text(v), KeyOrder::Kept);
    }
    std::string out;
    out.reserve(compact.size() + compact.size() / 2);
    std::size_t depth = 0;
    const auto line = [&] {
        out += '\n';
        out.append(depth * 2, ' ');
    };
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        switch (c) {
            case '"': {
                // Copy the string whole; escapes may hide quotes.
                const std::size_t start = i++;
                while (i < compact.size() && compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
                out.append(compact.substr(start, i - start + 1));
                break;
            }
            case '[':
            case '{':
                out += c;
                // An empty container is copied as a pair and skips the depth change, so no line
                // break lands inside it.
                if (i + 1 < compact.size() && (compact[i + 1] == ']' || compact[i + 1] == '}')) {
                    out += compact[++i];
                } else {
                    ++depth;
                    line();
                }
                break;
            case ']':
            case '}':
                // Lowered before the break, so the bracket lines up with the line that opened it:
                // in {"a":[1]} the 1 sits at four spaces and its ] at two.
                --depth;
                line();
                out += c;
                break;
            case ',':
                out += c;
                line();
                break;
            case ':':
                out += ": ";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace wrenfold::json
