#include "game/downloader/runtime_marker.hpp"

#include <sys/stat.h>

#include <span>
#include <string>
#include <tuple>

#include "game/util/paths.hpp"
#include "platform/download/part_file.hpp"
#include "platform/json/codec.hpp"
#include "platform/log.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/text.hpp"

namespace wrenfold::game::downloader::runtime_marker {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("game::downloader::client_downloader"); }

// runtime/<component>/<kRuntimeMarker>, beside the platform folder that holds
// the manifest's files, so no file of the runtime can take its name.
constexpr std::string_view kRuntimeMarker = "installed.json";

// What the marker says: every file of the component's manifest is in place.
struct RuntimeMarker {
    std::string component;
    std::uint64_t files = 0;

    static constexpr std::string_view json_name = "RuntimeMarker";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&RuntimeMarker::component>("component"),
                          json::field<&RuntimeMarker::files>("files")};
    }
};

fs::path marker_path(const fs::path& base, std::string_view component) {
    return base / "runtime" / std::string(component) / std::string(kRuntimeMarker);
}

}  // namespace

// The runtime's files are on disk: written only after they are durable, since
// a marker that reached the disk before them would stand for a runtime that
// a power cut took apart. Files kept from an interrupted run were renamed into
// place unsynced, so the sync covers them too.
void mark_runtime_installed(const fs::path& base, std::string_view component, const fs::path& root,
                            std::uint64_t files) {
    const fs::path marker = marker_path(base, component);
    try {
        download::sync_file_systems(std::span<const fs::path>(&root, 1));
    } catch (const std::exception& e) {
        logger()->warn("Java runtime {} not marked installed: {}", text::display(root), e.what());
        return;
    }
    const std::string text = json::to_text(RuntimeMarker{std::string(component), files});
    if (const int err = paths::write_atomically(marker, text, paths::temp_beside(marker), 0644))
        logger()->warn("Java runtime {} not marked installed: {}", text::display(root), text::os_error(err));
}

bool runtime_marked_installed(const fs::path& base, std::string_view component) {
    // bin/java alone is what an interrupted batch leaves behind: the marker is
    // written only once every file of the runtime landed.
    struct stat st {};
    const fs::path marker = marker_path(base, component);
    if (::stat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return game::util::is_executable_file(game::util::runtime_bin(base, component, false));
}

}  // namespace wrenfold::game::downloader::runtime_marker
