#pragma once

// Reads back a multipart/form-data body a fake received, part by part, so a
// test can check names, file names, content types and bytes in their order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::testing::http {

struct FormPart {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::string data;
};

namespace detail {
inline std::optional<std::string> quoted_param(std::string_view headers, std::string_view key) {
    const std::string needle = std::string(key) + "=\"";
    const auto at = headers.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + needle.size();
    return std::string(headers.substr(start, headers.find('"', start) - start));
}
}  // namespace detail

// The parts of `body` under the boundary named in `content_type`; nothing
// when the type names no boundary.
inline std::vector<FormPart> parse_multipart(std::string_view content_type, std::string_view body) {
    std::vector<FormPart> parts;
    const auto b = content_type.find("boundary=");
    if (b == std::string_view::npos) return parts;
    std::string boundary(content_type.substr(b + 9));
    if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    const std::string delimiter = "--" + boundary;
    std::size_t at = body.find(delimiter);
    while (at != std::string_view::npos) {
        at += delimiter.size();
        if (body.substr(at, 2) == "--") break;
        at += 2;  // CRLF
        const auto head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string_view::npos) break;
        const std::string_view head = body.substr(at, head_end - at);
        const auto next = body.find("\r\n" + delimiter, head_end + 4);
        if (next == std::string_view::npos) break;
        FormPart part;
        part.name = detail::quoted_param(head, "name").value_or("");
        part.file_name = detail::quoted_param(head, "filename");
        if (const auto t = head.find("Content-Type: "); t != std::string_view::npos) {
            const auto end = head.find("\r\n", t);
            part.content_type = std::string(head.substr(t + 14, end == std::string_view::npos ? end : end - t - 14));
        }
        part.data = std::string(body.substr(head_end + 4, next - head_end - 4));
        parts.push_back(std::move(part));
        at = next + 2;
    }
    return parts;
}

}  // namespace wrenfold::testing::http
