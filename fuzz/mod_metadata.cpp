// What a mod archive says about itself: a jar carrying one metadata file
// (fabric.mod.json, quilt.mod.json, mods.toml, neoforge.mods.toml or
// mcmod.info) with any text gives metadata or nothing, never anything worse,
// and its icon path is looked up without harm.
//
// Input: one byte choosing the metadata file, then its text; a "\0MANIFEST\0"
// in the text starts the jar's manifest.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "installation/mod_metadata.hpp"
#include "platform/zip/writer.hpp"

using namespace wrenfold;
namespace mm = installation::mod_metadata;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr const char* kNames[] = {"fabric.mod.json", "quilt.mod.json", "META-INF/mods.toml",
                                             "META-INF/neoforge.mods.toml", "mcmod.info"};
    const char* name = kNames[data[0] % 5];
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string_view manifest;
    constexpr std::string_view kManifest("\0MANIFEST\0", 10);
    if (const auto at = text.find(kManifest); at != std::string_view::npos) {
        manifest = text.substr(at + kManifest.size());
        text = text.substr(0, at);
    }
    const int fd = ::memfd_create("mod-jar", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    {
        zip::Writer jar(fd);
        jar.add_file(name, text, {.method = zip::method::stored, .modified = 0});
        if (!manifest.empty()) jar.add_file("META-INF/MANIFEST.MF", manifest, {.modified = 0});
        jar.add_file("icon.png", "\x89PNG", {.method = zip::method::stored, .modified = 0});
        jar.finish();
    }
    const auto metadata = mm::parse_mod_jar("/proc/self/fd/" + std::to_string(fd));
    FUZZ_CHECK(metadata.has_value());
    if (metadata->icon_path) {
        const auto archive = zip::Archive::from_fd(fd);
        if (const auto icon = mm::read_icon_base64(archive, *metadata->icon_path)) FUZZ_CHECK(icon->starts_with("data:"));
    }
    ::close(fd);
    return 0;
}
