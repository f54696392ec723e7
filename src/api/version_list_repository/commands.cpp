/*
 * Answers the catalogue's IPC requests with coroutine handlers that register_commands binds to
 * their command names. The handlers that read the catalogue first await await_repository, and
 * those needing loader data pass Lists::Loaders to it. They then either call a getter or pick the
 * matching records out of the repository they were handed. The Fabric and Quilt handlers skip that
 * wait and reduce the result of a VersionsRepository call to plain version texts.
 */
#include "api/version_list_repository/commands.hpp"

#include "api/version_list_repository/startup.hpp"
#include "api/version_list_repository/version_list_repository.hpp"
#include "ipc/command.hpp"

namespace wrenfold::api::version_list_repository {

namespace {

awaitable<ipc::JsonText> get_minecraft_versions_command() {
    (void)co_await await_repository();
    co_return ipc::JsonText{get_minecraft_versions_json()};
}

awaitable<std::optional<Version>> get_minecraft_version_command(std::string version) {
    (void)co_await await_repository();
    co_return get_minecraft_version(version);
}

awaitable<std::string> get_minecraft_latest_version_command() {
    (void)co_await await_repository();
    co_return get_minecraft_latest_version();
}

awaitable<ModloaderSupport> get_modloader_support_command() {
    (void)co_await await_repository(Lists::Loaders);
    co_return get_modloader_support();
}

awaitable<ForgeVersion> get_forge_versions_command(std::string version) {
    // Stopping at the first match loses nothing in a freshly built list, because
    // ForgeMavenMetadata::read folds a repeated game version into one entry and
    // build_forge_versions makes one record per entry.
    const auto repo = co_await await_repository(Lists::Loaders);
    for (const auto& f : repo->forge_versions)
        if (f.minecraft_version == version) co_return f;
    // A game version without Forge builds answers an empty record, never an error.
    ForgeVersion placeholder;
    // The argument may be moved only here, since the loop above still compares against it. The
    // answer then has no recommended build, an empty latest and an empty all_versions.
    placeholder.minecraft_version = std::move(version);
    co_return placeholder;
}

awaitable<std::vector<std::string>> get_neoforge_versions_command(std::string version) {
    const auto repo = co_await await_repository(Lists::Loaders);
    // A snapshot id such as "24w14a" has no NeoForge prefix, so the filter answers an empty list.
    co_return filter_neoforge_versions(repo->neoforge_versions, version);
}

awaitable<std::vector<OptifineVersion>> get_optifine_versions_command(std::string version) {
    const auto repo = co_await await_repository(Lists::Loaders);
    std::vector<OptifineVersion> out;
    // Preview builds and builds that name no Forge stay in the answer, in catalogue order;
    // choosing one to install is left to pick_optifine_build.
    for (const auto& o : repo->optifine_versions)
        if (o.mcversion == version) out.push_back(o);
    co_return out;
}

// Keeps the order of the items, so whatever sorting the caller's list has carries through.
std::vector<std::string> loader_versions(const std::vector<LoaderMetaItem>& items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(item.loader.version);
    return out;
}

awaitable<std::vector<std::string>> get_fabric_versions_command(std::string version) {
    co_return loader_versions(co_await VersionsRepository::get_fabric_versions(std::move(version)));
}

awaitable<std::vector<std::string>> get_quilt_versions_command(std::string version) {
    co_return loader_versions(co_await VersionsRepository::get_quilt_versions(std::move(version)));
}

}  // namespace

void register_commands(ipc::CommandTable& t) {
    // Shared by the handlers that take a game version; the others are registered without an
    // argument.
    const ipc::Arg<std::string> version{"version"};
    t.task("get_minecraft_versions", &get_minecraft_versions_command);
    t.task("get_minecraft_version", &get_minecraft_version_command, version);
    t.task("get_minecraft_latest_version", &get_minecraft_latest_version_command);
    t.task("get_modloader_support", &get_modloader_support_command);
    t.task("get_forge_versions", &get_forge_versions_command, version);
    t.task("get_neoforge_versions", &get_neoforge_versions_command, version);
    t.task("get_optifine_versions", &get_optifine_versions_command, version);
    t.task("get_fabric_versions", &get_fabric_versions_command, version);
    t.task("get_quilt_versions", &get_quilt_versions_command, version);
}

}  // namespace wrenfold::api::version_list_repository
