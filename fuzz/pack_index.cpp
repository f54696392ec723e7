// The modpack indexes: a Modrinth pack's modrinth.index.json or a CurseForge
// pack's manifest.json with any text is read into its records or refused with
// wrenfold::Error, and what the installer derives from a record (loader,
// CDN ids, file names, entries) is derived without anything worse.
//
// Input: one byte choosing the format (bit 0: CurseForge), then the index.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "check.hpp"
#include "modification/modpacks/formats.hpp"
#include "platform/zip/writer.hpp"

using namespace wrenfold;
namespace mp = modification::modpacks;

namespace {

std::string pack_of(std::string_view entry, std::string_view text) {
    const int fd = ::memfd_create("pack", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    {
        zip::Writer w(fd);
        w.add_file(std::string(entry), text, {.modified = 0});
        w.finish();
    }
    std::string bytes(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    FUZZ_CHECK(::pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        if (data[0] & 1) {
            const auto manifest = mp::read_cf_manifest(pack_of("manifest.json", text));
            for (const auto& loader : manifest.minecraft.mod_loaders) (void)mp::parse_cf_modloader_id(loader.id);
            std::vector<mp::CfManifestFile> required;
            for (const auto& f : manifest.files)
                if (f.required) required.push_back(f);
            try {
                (void)mp::cf_entries(required, {});
                FUZZ_CHECK(required.empty());
            } catch (const Error&) {
            }
        } else {
            const auto index = mp::read_mrpack_index(pack_of("modrinth.index.json", text));
            (void)mp::extract_modloader_from_mrpack(index.dependencies);
            for (const auto& file : index.files) {
                (void)mp::file_stem_of(file.path);
                for (const auto& url : file.downloads) (void)mp::parse_modrinth_cdn_ids(url);
            }
        }
    } catch (const Error&) {
    }
    return 0;
}
