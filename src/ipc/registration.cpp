/*
 * Fills one command table by passing it by reference through the register functions of the
 * subsystems, one after another. An exception from one of these calls goes straight to the caller,
 * and the calls after it do not run.
 */
#include "ipc/registration.hpp"

#include "api/version_list_repository/commands.hpp"
#include "config/commands.hpp"
#include "config/common_storage.hpp"
#include "installation/commands.hpp"
#include "main/main_media.hpp"
#include "main/shell_commands.hpp"
#include "main/video_server.hpp"
#include "updater_support/updater_support.hpp"
#include "util/http/pastebin.hpp"

namespace wrenfold::ipc {

void register_all(CommandTable& table) {
    main::register_commands(table);
    main::register_video_commands(table);
    main::register_media_commands(table);
    config::register_commands(table);
    config::common_storage::register_commands(table);
    api::version_list_repository::register_commands(table);
    installation::register_commands(table);
    util::http::register_commands(table);
    updater_support::register_commands(table);
}

}  // namespace wrenfold::ipc
