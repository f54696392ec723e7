#include <cstdlib>

#include "config/common_config.hpp"
#include "platform/log.hpp"
#include "util/file/file_util.hpp"

int main() {
    using namespace wrenfold;
    const auto log = log::get("main");
    const auto dir = util::file::FILE_UTIL->launcher_dir;
    const auto language = config::common_config::COMMON_CONFIG->lock()->language;
    log->info("Settings loaded from {} (language {})", (dir / "common.json").string(), language);
    return EXIT_SUCCESS;
}
