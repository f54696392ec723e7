#include "modification/commands.hpp"

#include "ipc/command.hpp"
#include "modification/commands/search.hpp"
#include "modification/commands/updates.hpp"

namespace wrenfold::modification {

namespace {

using commands::search::awaitable;

awaitable<model::ModificationPage> search_modifications(std::string source, std::string project_type,
                                                        std::uint64_t offset, std::uint64_t page_size,
                                                        std::optional<std::string> search_filter,
                                                        std::optional<std::string> game_version,
                                                        std::optional<std::string> modloader,
                                                        std::optional<std::string> sort,
                                                        std::vector<std::string> categories,
                                                        std::vector<std::string> excluded_categories) {
    return commands::search::search_modifications({
        .source = std::move(source),
        .project_type = std::move(project_type),
        .offset = offset,
        .page_size = page_size,
        .search_filter = std::move(search_filter),
        .game_version = std::move(game_version),
        .modloader = std::move(modloader),
        .sort = std::move(sort),
        .categories = std::move(categories),
        .excluded_categories = std::move(excluded_categories),
    });
}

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
    using Count = Arg<ipc::Count>;
    using Texts = Arg<std::vector<std::string>>;
    t.task("search_modifications", &search_modifications, Text{"source"}, Text{"projectType"}, Count{"offset"},
           Count{"pageSize"}, OptText{"searchFilter"}, OptText{"gameVersion"}, OptText{"modloader"},
           OptText{"sort"}, Texts{"categories"}, Texts{"excludedCategories"});
    t.task("get_modification_categories", &commands::search::get_modification_categories, Text{"source"},
           Text{"projectType"});
    t.task("download_modification", &download_modification, Text{"source"}, Text{"installationId"},
           Text{"modificationId"}, Text{"modificationName"}, OptText{"gameVersion"}, OptText{"loader"},
           OptText{"iconUrl"}, OptText{"websiteUrl"}, OptText{"contentType"}, OptText{"author"});
    t.task("check_mod_updates", &commands::updates::check_mod_updates, Text{"id"});
    t.task("check_resourcepack_updates", &commands::updates::check_resourcepack_updates, Text{"id"});
    t.task("check_shader_updates", &commands::updates::check_shader_updates, Text{"id"});
}

}  // namespace wrenfold::modification
