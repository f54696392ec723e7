#pragma once

// The launcher's settings, kept in "common.json" in the launcher directory and
// held by the process in COMMON_CONFIG.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/document/document.hpp"
#include "platform/json/codec.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/sync/lazy.hpp"

namespace wrenfold::config::common_config {

using json::field;
using OptionalString = std::optional<std::string>;
using OptionalPath = std::optional<std::filesystem::path>;

// The Java heap size (MiB) for a machine with `total_memory_bytes` of memory:
// half of it, within 1024..4096.
std::int32_t memory_default_xms(std::uint64_t total_memory_bytes);

// memory_default_xms of this machine, queried afresh.
std::int32_t machine_default_xms();

struct ConsoleSettings {
    bool show_console_after_game_launching = false;
    bool close_console_after_game_exiting = false;
    bool show_console_after_game_crashing = false;
    std::int32_t rows_limit = 1000;
    OptionalString font;
    std::int32_t font_size = 14;

    static constexpr std::string_view json_name = "ConsoleSettings";
    static constexpr auto json_fields() {
        return std::tuple{
            field<&ConsoleSettings::show_console_after_game_launching>("show_console_after_game_launching"),
            field<&ConsoleSettings::close_console_after_game_exiting>("close_console_after_game_exiting"),
            field<&ConsoleSettings::show_console_after_game_crashing>("show_console_after_game_crashing"),
            field<&ConsoleSettings::rows_limit>("rows_limit"),
            field<&ConsoleSettings::font>("font"),
            field<&ConsoleSettings::font_size>("font_size"),
        };
    }
    bool operator==(const ConsoleSettings&) const = default;
};

struct WindowPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;

    static constexpr std::string_view json_name = "WindowPosition";
    static constexpr auto json_fields() {
        return std::tuple{field<&WindowPosition::x>("x").required(),
                          field<&WindowPosition::y>("y").required()};
    }
    bool operator==(const WindowPosition&) const = default;
};

// The main window's geometry as last seen, in physical pixels.
struct LauncherWindowSize {
    std::uint32_t height = 700;
    std::uint32_t width = 1100;
    WindowPosition position;  // a coordinate of 0: no position to restore
    bool is_maximized = false;

    static constexpr std::string_view json_name = "LauncherWindowSize";
    static constexpr auto json_fields() {
        return std::tuple{
            field<&LauncherWindowSize::height>("height"),
            field<&LauncherWindowSize::width>("width"),
            field<&LauncherWindowSize::position>("position"),
            field<&LauncherWindowSize::is_maximized>("is_maximized"),
        };
    }
    bool operator==(const LauncherWindowSize&) const = default;
};

struct PlayButtonFilters {
    bool installation_allow = true;
    bool release_allow = true;
    bool modification_allow = true;
    bool snapshot_allow = true;
    bool old_version_allow = true;

    static constexpr std::string_view json_name = "PlayButtonFilters";
    static constexpr auto json_fields() {
        return std::tuple{
            field<&PlayButtonFilters::installation_allow>("installation_allow"),
            field<&PlayButtonFilters::release_allow>("release_allow"),
            field<&PlayButtonFilters::modification_allow>("modification_allow"),
            field<&PlayButtonFilters::snapshot_allow>("snapshot_allow"),
            field<&PlayButtonFilters::old_version_allow>("old_version_allow"),
        };
    }
    bool operator==(const PlayButtonFilters&) const = default;
};

struct Skin {
    std::string username;
    std::string url;

    static constexpr std::string_view json_name = "Skin";
    static constexpr auto json_fields() {
        return std::tuple{field<&Skin::username>("username").required(), field<&Skin::url>("url").required()};
    }
    bool operator==(const Skin&) const = default;
};

struct JavaSettings {
    // MiB; null is kept as null (the launch then uses 1024).
    std::optional<std::int32_t> xms = machine_default_xms();
    OptionalString java_path;
    OptionalString java_args;
    OptionalString java_mode;

    static constexpr std::string_view json_name = "JavaSettings";
    static constexpr auto json_fields() {
        return std::tuple{
            field<&JavaSettings::xms>("xms"),
            field<&JavaSettings::java_path>("java_path"),
            field<&JavaSettings::java_args>("java_args"),
            field<&JavaSettings::java_mode>("java_mode"),
        };
    }
    bool operator==(const JavaSettings&) const = default;
};

struct WindowSize {
    std::uint32_t height = 0;
    std::uint32_t width = 0;
    std::uint32_t refresh_rate = 0;

    static constexpr std::string_view json_name = "WindowSize";
    static constexpr auto json_fields() {
        return std::tuple{
            field<&WindowSize::height>("height"),
            field<&WindowSize::width>("width"),
            field<&WindowSize::refresh_rate>("refresh_rate"),
        };
    }
    bool operator==(const WindowSize&) const = default;
};

struct WindowSettings {
    bool fullscreen = false;
    std::optional<WindowSize> window_size;
    bool open_with_start = false;
    bool close_with_exit = false;
    bool close_with_error = false;

    static constexpr std::string_view json_name = "WindowSettings";
    static constexpr auto json_fields() {
        return std::tuple{
            field<&WindowSettings::fullscreen>("fullscreen"),
            field<&WindowSettings::window_size>("window_size"),
            field<&WindowSettings::open_with_start>("open_with_start"),
            field<&WindowSettings::close_with_exit>("close_with_exit"),
            field<&WindowSettings::close_with_error>("close_with_error"),
        };
    }
    bool operator==(const WindowSettings&) const = default;
};

struct MinecraftSettings {
    bool show_not_installed_versions = true;
    bool show_snapshots = false;
    bool show_old_releases = true;
    bool show_alphas = false;
    OptionalPath default_installations_path;
    OptionalPath default_game_path;
    OptionalPath icons_path;
    JavaSettings java_settings;
    WindowSettings window_settings;
    OptionalString connect_to_server;
    OptionalString pre_launch_command;
    OptionalString wrapper_command;
    OptionalString post_exit_command;

    static constexpr std::string_view json_name = "MinecraftSettings";
    static constexpr auto json_fields() {
        using M = MinecraftSettings;
        return std::tuple{
            field<&M::show_not_installed_versions>("show_not_installed_versions"),
            field<&M::show_snapshots>("show_snapshots"),
            field<&M::show_old_releases>("show_old_releases"),
            field<&M::show_alphas>("show_alphas"),
            field<&M::default_installations_path>("default_installations_path"),
            field<&M::default_game_path>("default_game_path"),
            field<&M::icons_path>("icons_path"),
            field<&M::java_settings>("java_settings"),
            field<&M::window_settings>("window_settings"),
            field<&M::connect_to_server>("connect_to_server"),
            field<&M::pre_launch_command>("pre_launch_command"),
            field<&M::wrapper_command>("wrapper_command"),
            field<&M::post_exit_command>("post_exit_command"),
        };
    }
    bool operator==(const MinecraftSettings&) const = default;
};

enum class UpdateChannel { Stable, Beta };
constexpr auto json_enum(UpdateChannel*) {
    return json::strict_enum<UpdateChannel>(
        {{UpdateChannel::Stable, "stable"}, {UpdateChannel::Beta, "beta"}});
}

struct ProxySettings {
    std::string proxy_type = "none";  // "none", else the proxy's scheme
    OptionalString ip;
    std::optional<std::uint16_t> port;  // unset: 8080
    OptionalString login;
    OptionalString password;

    static constexpr std::string_view json_name = "ProxySettings";
    static constexpr auto json_fields() {
        return std::tuple{
            field<&ProxySettings::proxy_type>("proxy_type"),
            field<&ProxySettings::ip>("ip"),
            field<&ProxySettings::port>("port"),
            field<&ProxySettings::login>("login"),
            field<&ProxySettings::password>("password"),
        };
    }
    bool operator==(const ProxySettings&) const = default;
};

// Defaults on the launcher backend's mirror hosts; unset when the build names
// no such host, so their readers use the public services.
OptionalString backend_modapi_default(std::string_view path);
OptionalString backend_mirror_default(std::string_view path);

// The name of the default log-paste service.
inline constexpr std::string_view kDefaultPastebinService = "mclogs";

struct NetworkSettings {
    bool check_updates = true;
    UpdateChannel update_channel = UpdateChannel::Stable;
    std::uint64_t request_timeout = 10;  // seconds; 0 means 10
    std::string pastebin_service{kDefaultPastebinService};
    OptionalString pastebin_api_url;
    OptionalString modrinth_api_key;
    OptionalString curseforge_api_key;
    OptionalString modrinth_base_url = backend_modapi_default("/modrinth/v2");
    OptionalString curseforge_base_url = backend_modapi_default("/curseforge/v1");
    OptionalString modrinth_cdn_base_url = backend_mirror_default("/mr");
    OptionalString curseforge_cdn_base_url = backend_mirror_default("/cf");
    OptionalString forge_files_base_url = backend_mirror_default("/ff");
    OptionalString forge_maven_base_url = backend_mirror_default("/fm");
    OptionalString neoforge_maven_base_url;
    OptionalString fabric_meta_base_url = backend_mirror_default("/fat");
    OptionalString fabric_maven_base_url = backend_mirror_default("/fam");
    OptionalString quilt_meta_base_url = backend_mirror_default("/qut");
    OptionalString quilt_maven_base_url = backend_mirror_default("/qum");
    OptionalString wrenfold_base_url;
    OptionalString mojang_api_base_url;
    OptionalString mojang_session_base_url;
    OptionalString mojang_textures_base_url;
    OptionalString skins_api_base_url;
    OptionalString social_base_url;
    OptionalString servers_base_url;
    OptionalString authlib_injector_url;
    // SHA-256 of the agent jar at authlib_injector_url; unset: the build's
    // digest of the default agent, which a custom address does not inherit.
    OptionalString authlib_injector_sha256;
    OptionalString microsoft_client_id;
    ProxySettings proxy_settings;

    static constexpr std::string_view json_name = "NetworkSettings";
    static constexpr auto json_fields() {
        using N = NetworkSettings;
        return std::tuple{
            field<&N::check_updates>("check_updates"),
            field<&N::update_channel>("update_channel"),
            field<&N::request_timeout>("request_timeout"),
            field<&N::pastebin_service>("pastebin_service"),
            field<&N::pastebin_api_url>("pastebin_api_url"),
            field<&N::modrinth_api_key>("modrinth_api_key"),
            field<&N::curseforge_api_key>("curseforge_api_key"),
            field<&N::modrinth_base_url>("modrinth_base_url"),
            field<&N::curseforge_base_url>("curseforge_base_url"),
            field<&N::modrinth_cdn_base_url>("modrinth_cdn_base_url"),
            field<&N::curseforge_cdn_base_url>("curseforge_cdn_base_url"),
            field<&N::forge_files_base_url>("forge_files_base_url"),
            field<&N::forge_maven_base_url>("forge_maven_base_url"),
            field<&N::neoforge_maven_base_url>("neoforge_maven_base_url"),
            field<&N::fabric_meta_base_url>("fabric_meta_base_url"),
            field<&N::fabric_maven_base_url>("fabric_maven_base_url"),
            field<&N::quilt_meta_base_url>("quilt_meta_base_url"),
            field<&N::quilt_maven_base_url>("quilt_maven_base_url"),
            field<&N::wrenfold_base_url>("wrenfold_base_url").alias("identity_base_url"),
            field<&N::mojang_api_base_url>("mojang_api_base_url"),
            field<&N::mojang_session_base_url>("mojang_session_base_url"),
            field<&N::mojang_textures_base_url>("mojang_textures_base_url"),
            field<&N::skins_api_base_url>("skins_api_base_url"),
            field<&N::social_base_url>("social_base_url"),
            field<&N::servers_base_url>("servers_base_url"),
            field<&N::authlib_injector_url>("authlib_injector_url"),
            field<&N::authlib_injector_sha256>("authlib_injector_sha256"),
            field<&N::microsoft_client_id>("microsoft_client_id"),
            field<&N::proxy_settings>("proxy_settings"),
        };
    }
    bool operator==(const NetworkSettings&) const = default;
};

struct CommonConfiguration {
    std::string language = "ru-RU";
    std::string after_launch_behavior = "keep_open";  // "hide", "close"; anything else keeps it open
    bool show_discord = true;
    bool enable_telemetry = true;
    bool system_decorations = true;
    bool add_servers = true;
    ConsoleSettings console_settings;
    LauncherWindowSize window_size;
    PlayButtonFilters play_button_filters;
    bool enable_beta_optifine = false;
    MinecraftSettings minecraft_settings;
    NetworkSettings network_settings;
    std::uint16_t parallel_downloads = 8;
    std::vector<Skin> skins;
    bool link_resources = false;
    bool create_snapshots = true;
    OptionalString main_media;

    static constexpr std::string_view json_name = "CommonConfiguration";
    static constexpr auto json_fields() {
        using C = CommonConfiguration;
        return std::tuple{
            field<&C::language>("language"),
            field<&C::after_launch_behavior>("after_launch_behavior"),
            field<&C::show_discord>("show_discord"),
            field<&C::enable_telemetry>("enable_telemetry"),
            field<&C::system_decorations>("system_decorations"),
            field<&C::add_servers>("add_servers"),
            field<&C::console_settings>("console_settings"),
            field<&C::window_size>("window_size"),
            field<&C::play_button_filters>("play_button_filters"),
            field<&C::enable_beta_optifine>("enable_beta_optifine"),
            field<&C::minecraft_settings>("minecraft_settings"),
            field<&C::network_settings>("network_settings"),
            field<&C::parallel_downloads>("parallel_downloads"),
            field<&C::skins>("skins"),
            field<&C::link_resources>("link_resources"),
            field<&C::create_snapshots>("create_snapshots"),
            field<&C::main_media>("main_media"),
        };
    }
    bool operator==(const CommonConfiguration&) const = default;

    // The document store's two operations.
    static std::filesystem::path get_file_path();
    // Fresh settings speak the desktop's language (desktop_language) when it
    // is one of the window's; a stored document never gets it.
    static CommonConfiguration make_new();

    // The directories the launcher works with: the configured folder when it
    // is set to an absolute path, else a fixed place under the launcher or
    // default game directory. Nothing is created.
    std::filesystem::path get_minecraft_dir() const;
    std::filesystem::path get_installation_dir() const;
    std::filesystem::path get_icons_dir() const;
    static std::filesystem::path media_dir();
    // The chosen main-menu media file when it names an existing regular file.
    std::optional<std::filesystem::path> main_media_path() const;
};

// The window's language for a POSIX locale name ("de_AT.UTF-8" -> "de-DE"),
// matched by its language part alone; nothing for "C", "POSIX" or a language
// the window does not speak.
std::optional<std::string> language_of_locale(std::string_view locale);

// The first spoken language_of_locale in g_get_language_names()'s order: LANGUAGE's list first, else
// the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty, each followed by its plainer forms.
std::optional<std::string> desktop_language();

// A media file name: not empty, no "/" or "\", no "..", not starting with ".".
bool is_valid_media_name(std::string_view name);

CommonConfiguration load_common_config();

// The settings of the process, loaded from "common.json" at first use.
// Lock, copy what is needed, release; never hold it across slow work.
inline sync::Lazy<sync::Guarded<CommonConfiguration>, load_common_config> COMMON_CONFIG;

// Serialises the locked settings for a save outside the lock.
inline document::PendingSave snapshot(const CommonConfiguration& locked) {
    return document::snapshot(locked);
}

// The mod-loader service bases: the configured address without trailing "/",
// or the public service when the key is unset or empty.
std::string get_quilt_meta_base_url();
std::string get_fabric_meta_base_url();
std::string get_forge_files_base_url();
std::string get_fabric_maven_base_url();
std::string get_forge_maven_base_url();
std::string get_neoforge_maven_base_url();
// The backend's social API and server catalogue, by the same rule.
std::string get_social_base_url();
std::string get_servers_base_url();

// The configured base without trailing "/" characters, or `fallback` when it
// is unset or empty ("/" alone gives the empty string).
std::string base_url_or(const OptionalString& configured, std::string_view fallback);

}  // namespace wrenfold::config::common_config
