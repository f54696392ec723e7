/*
 * Ties each supported launcher kind to the object that reads its instances, and finds the folder
 * where that launcher keeps them. row alone turns a kind into a source; source_of, detect and
 * resolve_root build on it. detect answers what is present in the usual places and treats an
 * absent launcher as a normal result, while resolve_root gives an import its source and root or
 * throws. The rows are constants of this file, and the exported references and the archive table
 * point into them.
 */
#include "installation/import/registry.hpp"

#include "installation/import/atlauncher.hpp"
#include "installation/import/curseforge.hpp"
#include "installation/import/gdlauncher.hpp"
#include "installation/import/legacy_launcher.hpp"
#include "installation/import/mmc.hpp"
#include "installation/import/modrinth_app.hpp"
#include "installation/import/mojang.hpp"
#include "platform/error.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::import::registry {

namespace {

// Three launchers share one layout type and differ only in the names passed to it.
const source::DirectorySource<mmc::MmcLayout> prism_row{
    mmc::MmcLayout{"PrismLauncher", "prismlauncher", "org.prismlauncher.PrismLauncher/data/PrismLauncher"}};
const source::DirectorySource<mmc::MmcLayout> multimc_row{
    mmc::MmcLayout{"MultiMC", "multimc", "org.multimc.MultiMC/data/multimc"}};
const source::DirectorySource<mmc::MmcLayout> polymc_row{
    mmc::MmcLayout{"PolyMC", "polymc", "org.polymc.PolyMC/data/PolyMC"}};
const source::DirectorySource<curseforge::CurseForgeLayout> curseforge_row;
const source::DirectorySource<modrinth::ModrinthLayout> modrinth_row;
const source::DirectorySource<legacy_launcher::LegacyLauncherLayout> legacy_launcher_row;
const source::DirectorySource<atlauncher::AtLauncherLayout> atlauncher_row;
const source::DirectorySource<gdlauncher::GdLauncherLayout> gdlauncher_row;

const source::InstanceSource* row(LauncherKind kind) {
    switch (kind.value) {
        case LauncherKind::Prism:
            return &prism_row;
        case LauncherKind::MultiMc:
            return &multimc_row;
        case LauncherKind::PolyMc:
            return &polymc_row;
        case LauncherKind::CurseForge:
            return &curseforge_row;
        case LauncherKind::Modrinth:
            return &modrinth_row;
        case LauncherKind::Mojang:
            // This kind and TLauncher keep a profiles file instead of one folder per instance, so
            // their sources are ProfileSource objects defined elsewhere and not rows of this file.
            return &mojang::MOJANG;
        case LauncherKind::TLauncher:
            return &mojang::TLAUNCHER;
        case LauncherKind::LegacyLauncher:
            return &legacy_launcher_row;
        case LauncherKind::AtLauncher:
            return &atlauncher_row;
        case LauncherKind::GdLauncher:
            return &gdlauncher_row;
    }
    // Reached by a value that no case names. Throwing here means that row never returns null,
    // which source_of relies on when it dereferences the result.
    throw Error("Unknown launcher kind", ErrorKind::Invalid);
}

std::optional<fs::path> first_root_with_instances(const source::InstanceSource& source,
                                                  const std::vector<fs::path>& data_dirs) {
    // The first match wins, so the order of the data folders and of the source's own roots decides
    // between two copies of a launcher.
    for (const auto& root : source.default_roots(data_dirs))
        if (source.has_instances(root)) return root;
    return std::nullopt;
}

}  // namespace

const source::InstanceSource& PRISM = prism_row;
const source::InstanceSource& MULTIMC = multimc_row;
const source::InstanceSource& POLYMC = polymc_row;
const source::InstanceSource& CURSEFORGE = curseforge_row;
const source::InstanceSource& MODRINTH = modrinth_row;
const source::InstanceSource& LEGACY_LAUNCHER = legacy_launcher_row;
const source::InstanceSource& ATLAUNCHER = atlauncher_row;
const source::InstanceSource& GDLAUNCHER = gdlauncher_row;

// Must stay below the rows: layout() is called while this table is initialised, and objects of one
// source file are initialised in the order of their definition. MultiMC and PolyMC have no entry
// of their own, as their layout type is that of the Prism entry.
const std::array<ArchiveLayout, 5> ARCHIVE_LAYOUTS{{
    {LauncherKind{LauncherKind::Prism}, &prism_row.layout()},
    {LauncherKind{LauncherKind::CurseForge}, &curseforge_row.layout()},
    {LauncherKind{LauncherKind::Modrinth}, &modrinth_row.layout()},
    {LauncherKind{LauncherKind::GdLauncher}, &gdlauncher_row.layout()},
    {LauncherKind{LauncherKind::AtLauncher}, &atlauncher_row.layout()},
}};

const source::InstanceSource& source_of(LauncherKind kind) {
    return *row(kind);
}

DetectedLauncher detect(LauncherKind kind, const std::vector<fs::path>& data_dirs) {
    const auto& source = source_of(kind);
    DetectedLauncher out{kind, std::nullopt, 0, false};
    if (const auto root = first_root_with_instances(source, data_dirs)) {
        out.root = text::display(*root);
        out.instance_count = source.count(*root);
    } else {
        // Asked only when no root with instances was found, so a result with a root never carries
        // the unsupported mark.
        out.unsupported = source.stores_unreadable_format(data_dirs);
    }
    return out;
}

Resolved resolve_root(LauncherKind kind, const std::optional<fs::path>& picked) {
    const auto& source = source_of(kind);
    if (picked) {
        // The source may answer with another folder than the picked one. When it finds none, the
        // usual places are not tried instead, so the user does not get instances from a folder
        // they did not pick.
        auto root = source.normalize_root(*picked);
        if (!root) throw Error("import.error.noInstancesInFolder");
        return {&source, std::move(*root)};
    }
    // The same search as in detect, but always over this machine's own data folders.
    auto root = first_root_with_instances(source, common::data_dirs());
    if (!root) throw Error("import.error.notInstalled");
    return {&source, std::move(*root)};
}

}  // namespace wrenfold::installation::import::registry
