/*
 * Binds three page commands to the functions of the same names; the release list takes its two
 * unsigned numbers from the arguments "page" and "pageSize", in that order.
 */
#include "updater_support/commands.hpp"

#include "updater_support/updater_support.hpp"

namespace wrenfold::updater_support {

void register_commands(ipc::CommandTable& t) {
    t.task("check_for_update", [] { return check_for_update(); });
    t.task("download_and_install_update", [] { return download_and_install_update(); });
    t.task(
        "get_launcher_releases",
        [](std::uint32_t page, std::uint32_t page_size) { return get_launcher_releases(page, page_size); },
        ipc::Arg<std::uint32_t>{"page"}, ipc::Arg<std::uint32_t>{"pageSize"});
}

}  // namespace wrenfold::updater_support
