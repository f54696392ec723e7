#include "modification/commands/modpack.hpp"

#include <optional>
#include <string>

#include "ipc/command.hpp"
#include "modification/modpacks/fetch.hpp"
#include "modification/modpacks/install.hpp"
#include "modification/modpacks/lock.hpp"
#include "modification/modpacks/update.hpp"
#include "modification/modpacks/update_plan.hpp"

namespace wrenfold::modification::commands::modpack {

namespace {

namespace mp = modpacks;

boost::asio::awaitable<installation::model::Installation> install_modpack(
    std::string source, std::string modpack_id, std::string modpack_name, std::optional<std::string> icon_url,
    std::optional<std::string> website_url, std::optional<std::string> author, std::optional<std::string> version_id,
    std::optional<std::string> installation_name) {
    return mp::install_modpack({
        .source = std::move(source),
        .modpack_id = std::move(modpack_id),
        .modpack_name = std::move(modpack_name),
        .icon_url = std::move(icon_url),
        .website_url = std::move(website_url),
        .author = std::move(author),
        .version_id = std::move(version_id),
        .installation_name = std::move(installation_name),
    });
}

boost::asio::awaitable<installation::model::Installation> reinstall_modpack(std::string id,
                                                                           std::optional<std::string> version_id) {
    return mp::apply_modpack_update(std::move(id), std::move(version_id), false);
}

void unlink_modpack(std::string id) {
    mp::unlink_modpack(id);
}

}  // namespace

void register_commands(ipc::CommandTable& t) {
    using ipc::Arg;
    using ipc::OptArg;
    using Text = Arg<std::string>;
    using OptText = OptArg<std::string>;
    t.task("install_modpack", &install_modpack, Text{"source"}, Text{"modpackId"}, Text{"modpackName"},
           OptText{"iconUrl"}, OptText{"websiteUrl"}, OptText{"author"}, OptText{"versionId"},
           OptText{"installationName"});
    t.task("get_modpack_versions", &mp::get_modpack_versions, Text{"source"}, Text{"modpackId"});
    t.task("plan_modpack_update", &mp::plan_modpack_update, Text{"id"}, OptText{"versionId"});
    t.task("apply_modpack_update", &mp::apply_modpack_update, Text{"id"}, OptText{"versionId"},
           Arg<bool>{"backupSaves"});
    t.task("reinstall_modpack", &reinstall_modpack, Text{"id"}, OptText{"versionId"});
    t.blocking("unlink_modpack", &unlink_modpack, Text{"id"});
}

}  // namespace wrenfold::modification::commands::modpack
