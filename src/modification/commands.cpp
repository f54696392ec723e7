#include "modification/commands.hpp"

#include "ipc/command.hpp"
#include "modification/commands/search.hpp"

namespace wrenfold::modification {

namespace {

using commands::search::awaitable;

awaitable<std::string> download_modification(std::string source, std::string installation_id,
                                             std::string modification_id, std::string modification_name,
                                             std::optional<std::string> game_version, std::optional<std::string> loader,
                                             std::optional<std::string> icon_url,
                                             std::optional<std::string> website_url,
                                             std::optional<std::string> content_type,
                                             std::optional<std::string> author) {
    return commands::search::download_modification({
        .source = std::move(source),
        .installation_id = std::move(installation_id),
        .modification_id = std::move(modification_id),
        .modification_name = std::move(modification_name),
        .game_version = std::move(game_version),
        .loader = std::move(loader),
        .icon_url = std::move(icon_url),
        .website_url = std::move(website_url),
        .content_type = std::move(content_type),
        .author = std::move(author),
    });
}

}  // namespace

void register_commands(ipc::CommandTable& t) {
    using ipc::Arg;
    using ipc::OptArg;
    using Text = Arg<std::string>;
    using OptText = OptArg<std::string>;
    t.task("get_modification_categories", &commands::search::get_modification_categories, Text{"source"},
           Text{"projectType"});
    t.task("download_modification", &download_modification, Text{"source"}, Text{"installationId"},
           Text{"modificationId"}, Text{"modificationName"}, OptText{"gameVersion"}, OptText{"loader"},
           OptText{"iconUrl"}, OptText{"websiteUrl"}, OptText{"contentType"}, OptText{"author"});
}

}  // namespace wrenfold::modification
