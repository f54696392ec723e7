// The ZIP index: an archive's central directory is read or refused with a
// ZipError, and each entry it lists is then opened, read (at most 1 MiB),
// copied raw and looked up by name without anything worse.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "platform/zip/reader.hpp"

using namespace wrenfold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<zip::Archive> archive;
    try {
        archive.emplace(zip::Archive::from_memory(std::string_view(reinterpret_cast<const char*>(data), size)));
    } catch (const zip::ZipError&) {
        return 0;
    }
    FUZZ_CHECK(archive->size() == archive->entries().size());
    const std::size_t n = std::min<std::size_t>(archive->size(), 64);
    for (std::size_t i = 0; i < n; ++i) {
        const zip::Entry& e = archive->entry(i);
        (void)e.is_directory();
        (void)e.unix_mode();
        const auto found = archive->find(e.name);
        FUZZ_CHECK(found && *found <= i && archive->entry(*found).name == e.name);
        try {
            const std::string content = archive->read(i, 1 << 20);
            FUZZ_CHECK(content.size() <= e.uncompressed_size);
        } catch (const zip::ZipError&) {
        }
        try {
            std::uint64_t raw = 0;
            archive->read_raw(i, [&](std::string_view piece) { raw += piece.size(); });
            FUZZ_CHECK(raw == e.compressed_size);
        } catch (const zip::ZipError&) {
        }
    }
    (void)archive->has_duplicate_names();
    return 0;
}
