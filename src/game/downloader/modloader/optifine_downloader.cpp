/*
 * Clears outdated OptiFine jars out of a folder. The walk runs as one job on the blocking pool,
 * and the calling coroutine resumes when it is done. File system errors end up in the log or
 * quietly end the walk; they are not thrown.
 */
#include "game/downloader/modloader/optifine_downloader.hpp"

#include <system_error>

#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"

namespace wrenfold::game::downloader::modloader::optifine_downloader {
namespace {

auto logger() { return log::get("game::downloader::modloader::optifine_downloader"); }

// The match is case-sensitive, so "OptiFine-1.jar" is not touched. An empty keep differs from
// every name, which makes each matching jar stale.
bool is_stale(const std::string& name, const std::optional<std::string>& keep) {
    return name.size() >= 9 && name.starts_with("Optifine-") && name.ends_with(".jar") && name != keep;
}

}  // namespace

boost::asio::awaitable<void> remove_stale_optifine_jars(std::filesystem::path dir, std::optional<std::string> keep) {
    auto sweep = [dir = std::move(dir), keep = std::move(keep)] {
        std::error_code ec;
        std::filesystem::directory_iterator it(dir, ec);
        // A folder that cannot be opened sets ec, so the loop body never runs.
        for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
            const auto name = text::lossy_utf8(it->path().filename().native());
            if (!is_stale(name, keep)) continue;
            // Separate from ec, so a failed deletion does not stop the walk.
            std::error_code remove_ec;
            if (std::filesystem::remove(it->path(), remove_ec) && !remove_ec) {
                logger()->info("Removed stale OptiFine jar: {}", name);
            } else if (remove_ec) {
                logger()->warn("Failed to remove stale OptiFine jar {}: {}", name, remove_ec.message());
            }
        }
    };
    co_await runtime::spawn_blocking(std::move(sweep));
}

}  // namespace wrenfold::game::downloader::modloader::optifine_downloader
