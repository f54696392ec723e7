#pragma once

// The user's own main-menu backgrounds: files of the media folder, served by
// the loopback video server, one of them chosen in the settings.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "ipc/command.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::main {

struct MainMedia {
    std::string name;
    std::string url;
    std::string kind;  // "image" or "video"

    static constexpr std::string_view json_name = "MainMedia";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&MainMedia::name>("name"), json::field<&MainMedia::url>("url"),
                          json::field<&MainMedia::kind>("kind")};
    }
    bool operator==(const MainMedia&) const = default;
};

// "image" or "video" by the extension of `name`, or nothing.
std::optional<std::string> main_media_kind(std::string_view name);

// The name, or the error "invalid media name".
std::string checked_media_name(std::string_view name);

// The record of a media file; fails with "unsupported media type" or
// "video server failed to start".
MainMedia main_media_entry(std::string_view name);

MainMedia add_main_media(const std::string& path);
std::optional<MainMedia> get_main_media();
std::vector<MainMedia> list_main_media();
MainMedia select_main_media(const std::string& name);
void clear_main_media();
void delete_main_media(const std::string& name);
void open_main_media_dir();
void open_game_path();

void register_media_commands(ipc::CommandTable& table);

}  // namespace wrenfold::main
