#include "platform/json/indent.hpp"

namespace wrenfold::json {

std::string indent(std::string_view compact) {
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
                if (i + 1 < compact.size() && (compact[i + 1] == ']' || compact[i + 1] == '}')) {
                    out += compact[++i];
                } else {
                    ++depth;
                    line();
                }
                break;
            case ']':
            case '}':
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
