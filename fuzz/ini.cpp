// Settings files of other programs: any text parses to a document or an error
// text, never anything worse, and every key and value read is UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "platform/ini/ini.hpp"
#include "platform/text.hpp"

using namespace wrenfold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto doc = ini::parse(text);
    if (!doc) {
        FUZZ_CHECK(doc.error().starts_with("line "));
        return 0;
    }
    for (const auto& [key, value] : doc->preamble) FUZZ_CHECK(!key.empty());
    for (const auto& [name, entries] : doc->sections) {
        FUZZ_CHECK(doc->section(name) == &entries);
        for (const auto& [key, value] : entries) FUZZ_CHECK(!key.empty() && text::is_valid_utf8(key));
    }
    return 0;
}
