#include "installation/import/registry.hpp"

#include "installation/import/curseforge.hpp"
#include "installation/import/gdlauncher.hpp"
#include "installation/import/legacy_launcher.hpp"
#include "installation/import/mojang.hpp"
#include "platform/error.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::import::registry {

namespace {

// The layout of a row whose reader is not built yet: no default roots, no
// root and no instance folder, so the launcher is reported absent and an
// archive is never taken for it.
class StandInLayout final : public source::InstanceLayout {
  public:
    explicit StandInLayout(std::string_view row) : row_(row) {}

    std::string_view row() const { return row_; }

    std::vector<fs::path> default_roots(const std::vector<fs::path>&) const override { return {}; }
    fs::path instances_dir(const fs::path& root) const override { return root / "instances"; }
    bool is_root(const fs::path&) const override { return false; }
    bool is_instance_dir(const fs::path&) const override { return false; }
    std::optional<source::ParsedInstance> parse(const fs::path&, const fs::path&) const override {
        return std::nullopt;
    }

  private:
    std::string_view row_;
};

// One line per row: plugging a real layout in means changing the type and
// the object of that row here, nothing else.
using PrismRowLayout = StandInLayout;
using MultiMcRowLayout = StandInLayout;
using PolyMcRowLayout = StandInLayout;
using ModrinthRowLayout = StandInLayout;
using AtLauncherRowLayout = StandInLayout;

const source::DirectorySource<PrismRowLayout> prism_row{StandInLayout("prism")};
const source::DirectorySource<MultiMcRowLayout> multimc_row{StandInLayout("multimc")};
const source::DirectorySource<PolyMcRowLayout> polymc_row{StandInLayout("polymc")};
const source::DirectorySource<curseforge::CurseForgeLayout> curseforge_row;
const source::DirectorySource<ModrinthRowLayout> modrinth_row{StandInLayout("modrinth")};
const source::DirectorySource<legacy_launcher::LegacyLauncherLayout> legacy_launcher_row;
const source::DirectorySource<AtLauncherRowLayout> atlauncher_row{StandInLayout("atlauncher")};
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
    throw Error("Unknown launcher kind");
}

std::optional<fs::path> first_root_with_instances(const source::InstanceSource& source,
                                                  const std::vector<fs::path>& data_dirs) {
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
        out.unsupported = source.stores_unreadable_format(data_dirs);
    }
    return out;
}

Resolved resolve_root(LauncherKind kind, const std::optional<fs::path>& picked) {
    const auto& source = source_of(kind);
    if (picked) {
        auto root = source.normalize_root(*picked);
        if (!root) throw Error("import.error.noInstancesInFolder");
        return {&source, std::move(*root)};
    }
    auto root = first_root_with_instances(source, common::data_dirs());
    if (!root) throw Error("import.error.notInstalled");
    return {&source, std::move(*root)};
}

}  // namespace wrenfold::installation::import::registry
