/*
 * Turns installation and snapshot ids into folders and pin keys, and supplies the id check, atomic
 * record writes and per-installation lock that the snapshot code shares. Both the folder and the
 * pin key go through dir_key, so the two agree for one installation. The path builders do not
 * check a snapshot id; callers do that first with is_snapshot_id or check_snapshot_id.
 */
#include "installation/snapshot/records.hpp"

#include <cstring>
#include <map>

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "config/folders.hpp"
#include "installation/registry.hpp"
#include "installation/snapshot/dir_key.hpp"
#include "platform/error.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::snapshot {

namespace fs = std::filesystem;

fs::path snapshots_root() { return config::folders::FILE_UTIL->launcher_dir / "snapshots"; }

fs::path installation_root(std::string_view installation_id) {
    return installation_root_at(snapshots_root(), installation_id);
}

fs::path installation_root_at(const fs::path& root, std::string_view installation_id) {
    // The installation id is never used as a folder name directly, only its dir_key.
    return root / dir_key(installation_id);
}

fs::path snapshot_dir(std::string_view installation_id, std::string_view snapshot_id) {
    return snapshot_dir_at(snapshots_root(), installation_id, snapshot_id);
}

fs::path snapshot_dir_at(const fs::path& root, std::string_view installation_id, std::string_view snapshot_id) {
    return installation_root_at(root, installation_id) / snapshot_id;
}

std::string pin_prefix(std::string_view installation_id) { return fmt::format("snapshot:{}:", dir_key(installation_id)); }

std::string pin_key(std::string_view installation_id, std::string_view snapshot_id) {
    return pin_prefix(installation_id).append(snapshot_id);
}

bool is_snapshot_id(std::string_view id) {
    const auto digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // Splits at the first dash, and both sides must be non-empty digits. "17-2" passes; "17-" has
    // an empty right side, and "17-2-3" leaves "2-3", whose dash is no digit.
    const auto dash = id.find('-');
    if (dash == std::string_view::npos) return digits(id);
    return digits(id.substr(0, dash)) && digits(id.substr(dash + 1));
}

void check_snapshot_id(std::string_view id) {
    if (!is_snapshot_id(id)) throw Error("Invalid snapshot id", ErrorKind::Invalid);
}

Installation find_installation(std::string_view installation_id) {
    auto found = get_installation(installation_id);
    if (!found) throw installation_not_found(installation_id);
    return std::move(*found);
}

std::uint64_t now_ms() { return static_cast<std::uint64_t>(model::now_millis()); }

bool enabled() { return config::common_config::COMMON_CONFIG->lock()->create_snapshots; }

void write_record_atomically(const fs::path& path, const std::string& text) {
    // The temporary file lies beside the target, so the rename stays within one folder.
    paths::write_atomically_or_throw(path, text, paths::unique_temp_beside(path), 0644);
}

std::unique_lock<std::mutex> lock_installation(std::string_view installation_id) {
    // One mutex per installation for the life of the process: installations
    // are few, and a mutex that someone may still wait on is never freed.
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
    std::mutex* m = nullptr;
    {
        std::lock_guard g(guard);
        // An id seen for the first time gets an empty slot, filled on the next line while the
        // guard is still held, so two callers cannot create two mutexes for it.
        auto& slot = locks[std::string(installation_id)];
        if (!slot) slot = std::make_unique<std::mutex>();
        m = slot.get();
    }
    // Taken after the guard is released: waiting for one installation must not block callers that
    // want another.
    return std::unique_lock(*m);
}

}  // namespace wrenfold::installation::snapshot
