/*
 * Works out the defaults that depend on the machine or the desktop, resolves folders and service
 * addresses, and saves the process settings. A folder that is not absolute, or an address that is
 * empty, counts as unset and gives way to a fallback. Saves go through one mutex, taken before the
 * lock of COMMON_CONFIG, and commit after that lock is released.
 */
#include "config/common_config.hpp"
#include "config/settings_save.hpp"

#include <glib.h>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "config/folders.hpp"
#include "config/origins.hpp"
#include "platform/sysinfo/memory.hpp"

namespace wrenfold::config::common_config {

namespace fs = std::filesystem;
using config::folders::FILE_UTIL;

std::int32_t memory_default_xms(std::uint64_t total_memory_bytes) {
    // The shift turns bytes into whole MiB. For example, 3 GiB is 3072 MiB and gives 1536, 1 GiB
    // gives 512 and is raised to 1024, and 16 GiB gives 8192 and is lowered to 4096.
    const std::uint64_t mib = total_memory_bytes >> 20;
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(mib));
    std::int32_t half = low / 2;
    if (half < 1024) half = 1024;
    if (half > 4096) half = 4096;
    return half;
}

std::int32_t machine_default_xms() {
    return memory_default_xms(sysinfo::total_memory_bytes());
}

OptionalString backend_modapi_default(std::string_view path) {
    return origins::join("backend_modapi", path);
}

OptionalString backend_mirror_default(std::string_view path) {
    return origins::join("backend_mirror", path);
}

fs::path CommonConfiguration::get_file_path() {
    return FILE_UTIL->launcher_dir / "common.json";
}

namespace {

// Only absolute folders count as set: an empty or relative value would make
// the launcher create or delete things relative to its working directory.
const fs::path* usable(const OptionalPath& p) {
    // The pointer refers into p, so it is valid only as long as that setting; the callers copy the
    // path at once.
    return p && p->is_absolute() ? &*p : nullptr;
}

}  // namespace

fs::path CommonConfiguration::get_minecraft_dir() const {
    if (auto* p = usable(minecraft_settings.default_game_path)) return *p;
    return FILE_UTIL->minecraft_dir;
}

fs::path CommonConfiguration::get_installation_dir() const {
    if (auto* p = usable(minecraft_settings.default_installations_path)) return *p;
    return FILE_UTIL->launcher_dir / "installations";
}

fs::path CommonConfiguration::get_icons_dir() const {
    if (auto* p = usable(minecraft_settings.icons_path)) return *p;
    return FILE_UTIL->launcher_dir / "icons";
}

fs::path CommonConfiguration::media_dir() {
    return FILE_UTIL->launcher_dir / "media";
}

std::optional<fs::path> CommonConfiguration::main_media_path() const {
    // The name is checked before the join, because an absolute right-hand side would replace
    // media_dir() and ".." would climb out of it.
    if (!main_media || !is_valid_media_name(*main_media)) return std::nullopt;
    fs::path path = media_dir() / *main_media;
    std::error_code ec;
    // With ec, a file system error counts as no media file instead of throwing.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

bool is_valid_media_name(std::string_view name) {
    // Two dots are refused anywhere in the name, so "a..b.png" fails although it is a single file
    // name, while "clip.mp4" passes.
    return !name.empty() && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos &&
           !name.starts_with('.');
}

// Without a separator the whole name is the language part: "uk" gives "uk-UA". "C.UTF-8" is cut to
// "C", which matches no entry.
std::optional<std::string> language_of_locale(std::string_view locale) {
    // "language[_territory][.codeset][@modifier]": the language part decides.
    const std::string_view language = locale.substr(0, locale.find_first_of("_-.@"));
    static constexpr std::pair<std::string_view, std::string_view> kSpoken[] = {
        {"ru", "ru-RU"}, {"en", "en-US"}, {"es", "es-ES"}, {"de", "de-DE"}, {"fr", "fr-FR"}, {"uk", "uk-UA"},
    };
    for (const auto& [code, tag] : kSpoken)
        if (language == code) return std::string(tag);
    return std::nullopt;
}

std::optional<std::string> desktop_language() {
    // The desktop's own order: each name of LANGUAGE (or else the locale that
    // decides the messages) followed by its plainer forms, "C" last.
    for (const char* const* name = g_get_language_names(); *name; ++name)
        if (auto language = language_of_locale(*name)) return language;
    return std::nullopt;
}

CommonConfiguration CommonConfiguration::make_new() {
    CommonConfiguration fresh;
    // When no desktop language matches, the member's default "ru-RU" stays.
    if (auto language = desktop_language()) fresh.language = std::move(*language);
    return fresh;
}

CommonConfiguration load_common_config() {
    return document::load<CommonConfiguration>();
}

std::string base_url_or(const OptionalString& configured, std::string_view fallback) {
    if (!configured || configured->empty()) return std::string(fallback);
    std::string s = *configured;
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

namespace {

std::string service_base(OptionalString NetworkSettings::*key, std::string_view origin,
                         std::string_view path) {
    // The lock lasts for this statement only; the value is copied so that the rest runs without
    // it.
    OptionalString configured = COMMON_CONFIG->lock()->network_settings.*key;
    if (configured && !configured->empty()) return base_url_or(configured, "");
    return origins::require(origin) + std::string(path);
}

}  // namespace

namespace {

// Shared by both ways of saving, so the snapshot and commit of one save finish before the next
// begins and an older snapshot cannot overwrite a newer one.
std::mutex& settings_saves() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

// Calls `change` twice, first on a copy whose snapshot is committed, then on the live settings, so
// it must give the same effect when repeated. Both calls run with the settings locked. If the
// commit throws, the second call is not reached and the live settings stay as they were.
CommonConfiguration change_settings(const std::function<void(CommonConfiguration&)>& change) {
    std::lock_guard order(settings_saves());
    document::PendingSave pending;
    {
        auto held = COMMON_CONFIG->lock();
        CommonConfiguration next = *held;
        change(next);
        pending = snapshot(next);
    }
    document::commit(pending);
    auto held = COMMON_CONFIG->lock();
    // Applying the change again, rather than assigning the earlier copy, keeps edits that others
    // made to the live settings during the commit.
    change(*held);
    return *held;
}

void save_settings_or_log() noexcept {
    std::lock_guard order(settings_saves());
    // The temporary lock ends with this statement, so the commit does not block readers of the
    // settings.
    const document::PendingSave pending = snapshot(*COMMON_CONFIG->lock());
    document::commit_or_log(pending);
}

std::string get_quilt_meta_base_url() {
    return service_base(&NetworkSettings::quilt_meta_base_url, "quilt_meta", "");
}
std::string get_fabric_meta_base_url() {
    return service_base(&NetworkSettings::fabric_meta_base_url, "fabric_meta", "");
}
std::string get_forge_files_base_url() {
    return service_base(&NetworkSettings::forge_files_base_url, "forge_files", "");
}
std::string get_fabric_maven_base_url() {
    return service_base(&NetworkSettings::fabric_maven_base_url, "fabric_maven", "");
}
std::string get_forge_maven_base_url() {
    return service_base(&NetworkSettings::forge_maven_base_url, "forge_maven", "");
}
std::string get_neoforge_maven_base_url() {
    return service_base(&NetworkSettings::neoforge_maven_base_url, "neoforge_maven", "/releases");
}
// The path belongs to the built-in origin only: a configured "host/x/" gives "host/x", without
// "/api/v1/social", so an override must carry its full path.
std::string get_social_base_url() {
    return service_base(&NetworkSettings::social_base_url, "backend", "/api/v1/social");
}
std::string get_servers_base_url() {
    return service_base(&NetworkSettings::servers_base_url, "backend", "/api/v1/servers");
}

}  // namespace wrenfold::config::common_config
