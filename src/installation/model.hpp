#pragma once

// The installation record of "installations.json" and its sub-records, with
// their one JSON form. Every key is always written, in declaration order; on
// reading, unknown keys are skipped, a repeated key or a missing required key
// fails, and a record may also be given as an array of its values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/version_list_repository/lists.hpp"
#include "config/common_config.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::json {
class Stream;
}

namespace wrenfold::installation::model {

// ---- codec helpers -------------------------------------------------------------

// An enumeration that also reads in the tagged form {"Name": null}.
template <class E>
struct UnitVariantCodec {
    static E read(const json::Value& v) {
        if (v.is_object() && v.members().size() == 1 && v.members().front().second.is_null())
            return json::read<E>(json::Value::string(v.members().front().first));
        return json::read<E>(v);
    }
    static void write(json::Writer& w, E e) { json::write(w, e); }
};

// A record whose array form must carry at least `Min` values, although the
// object form may leave out the same keys.
template <class T, std::size_t Min>
struct MinArrayCodec {
    static T read(const json::Value& v) {
        constexpr std::size_t n = std::tuple_size_v<decltype(T::json_fields())>;
        if (v.is_array() && v.items().size() < Min)
            throw json::Error(fmt::format("invalid length {}, expected struct {} with {} elements",
                                          v.items().size(), T::json_name, n));
        return json::read<T>(v);
    }
    static void write(json::Writer& w, const T& value) { json::write(w, value); }
};

template <class T, std::size_t Min>
struct MinArrayCodec<std::optional<T>, Min> {
    static std::optional<T> read(const json::Value& v) {
        if (v.is_null()) return std::nullopt;
        return MinArrayCodec<T, Min>::read(v);
    }
    static void write(json::Writer& w, const std::optional<T>& value) { json::write(w, value); }
};

template <class T, std::size_t Min>
struct MinArrayCodec<std::vector<T>, Min> {
    static std::vector<T> read(const json::Value& v) {
        if (!v.is_array()) return json::read<std::vector<T>>(v);  // the reader's own type error
        std::vector<T> out;
        for (std::size_t i = 0; i < v.items().size(); ++i) {
            try {
                out.push_back(MinArrayCodec<T, Min>::read(v.items()[i]));
            } catch (const json::Error& e) {
                e.rethrow_within_index(i);
            }
        }
        return out;
    }
    static void write(json::Writer& w, const std::vector<T>& value) { json::write(w, value); }
};

// ---- sub-records ---------------------------------------------------------------

enum class LoaderType { Forge, NeoForge, Fabric, Quilt };

constexpr auto json_enum(LoaderType*) {
    return json::strict_enum<LoaderType>({{LoaderType::Forge, "Forge"},
                                          {LoaderType::NeoForge, "NeoForge"},
                                          {LoaderType::Fabric, "Fabric"},
                                          {LoaderType::Quilt, "Quilt"}});
}

// "forge", "neoforge", "fabric", "quilt": how other code names a loader in lower case.
std::string_view display_name(LoaderType t);

struct Modloader {
    LoaderType type = LoaderType::Forge;
    std::optional<std::string> version;

    static constexpr std::string_view json_name = "Modloader";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&Modloader::type>("type").required().with<UnitVariantCodec<LoaderType>>(),
                          json::field<&Modloader::version>("version")};
    }
    bool operator==(const Modloader&) const = default;
};
using ModloaderCodec = MinArrayCodec<Modloader, 2>;

// The log form: the JSON name, a blank and the version, or "(no version)".
std::string log_form(const Modloader& m);

enum class ImageType { Url, File, Svg };

constexpr auto json_enum(ImageType*) {
    return json::strict_enum<ImageType>({{ImageType::Url, "Url"}, {ImageType::File, "File"}, {ImageType::Svg, "Svg"}});
}

struct Image {
    std::string value;
    ImageType type = ImageType::Url;

    static constexpr std::string_view json_name = "Image";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&Image::value>("value").required(),
                          json::field<&Image::type>("type").required().with<UnitVariantCodec<ImageType>>()};
    }
    bool operator==(const Image&) const = default;
};

struct Component {
    std::string uid;
    std::optional<std::string> version;
    std::optional<std::string> meta_url;

    static constexpr std::string_view json_name = "Component";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&Component::uid>("uid").required(), json::field<&Component::version>("version"),
                          json::field<&Component::meta_url>("meta_url")};
    }
    bool operator==(const Component&) const = default;
};
using ComponentCodec = MinArrayCodec<Component, 3>;

struct LinkedModpack {
    std::string source;
    std::string project_id;
    std::string version_id;
    std::string name;
    std::optional<std::string> author;
    std::optional<std::string> icon_url;
    std::optional<std::string> website_url;
    std::optional<std::string> version_number;

    static constexpr std::string_view json_name = "LinkedModpack";
    static constexpr auto json_fields() {
        using L = LinkedModpack;
        return std::tuple{json::field<&L::source>("source").required(),
                          json::field<&L::project_id>("project_id").required(),
                          json::field<&L::version_id>("version_id").required(),
                          json::field<&L::name>("name").required(),
                          json::field<&L::author>("author"),
                          json::field<&L::icon_url>("icon_url"),
                          json::field<&L::website_url>("website_url"),
                          json::field<&L::version_number>("version_number")};
    }
    bool operator==(const LinkedModpack&) const = default;
};

// The installation's own Java overrides; unset values leave the settings'.
struct JavaSettings {
    std::optional<std::int32_t> xms;
    std::optional<std::string> java_path;
    std::optional<std::string> java_args;
    std::optional<std::string> java_mode;

    static constexpr std::string_view json_name = "JavaSettings";
    static constexpr auto json_fields() {
        using J = JavaSettings;
        return std::tuple{json::field<&J::xms>("xms"), json::field<&J::java_path>("java_path"),
                          json::field<&J::java_args>("java_args"), json::field<&J::java_mode>("java_mode")};
    }
    bool operator==(const JavaSettings&) const = default;
};

// The installation's own window options.
struct WindowSettings {
    std::optional<bool> fullscreen;
    std::optional<config::common_config::WindowSize> window_size;
    std::optional<bool> open_with_start;
    std::optional<bool> close_with_exit;
    std::optional<bool> close_with_error;

    static constexpr std::string_view json_name = "WindowSettings";
    static constexpr auto json_fields() {
        using W = WindowSettings;
        return std::tuple{json::field<&W::fullscreen>("fullscreen"), json::field<&W::window_size>("window_size"),
                          json::field<&W::open_with_start>("open_with_start"),
                          json::field<&W::close_with_exit>("close_with_exit"),
                          json::field<&W::close_with_error>("close_with_error")};
    }
    bool operator==(const WindowSettings&) const = default;
};

struct OtherSettings {
    std::optional<std::string> description;
    std::optional<std::string> server;
    std::optional<std::string> start_command;
    std::optional<std::string> wrapper_command;
    std::optional<std::string> stop_command;

    static constexpr std::string_view json_name = "OtherSettings";
    static constexpr auto json_fields() {
        using O = OtherSettings;
        return std::tuple{json::field<&O::description>("description"), json::field<&O::server>("server"),
                          json::field<&O::start_command>("start_command"),
                          json::field<&O::wrapper_command>("wrapper_command"),
                          json::field<&O::stop_command>("stop_command")};
    }
    bool operator==(const OtherSettings&) const = default;
};

// ---- the installation ------------------------------------------------------------

using u128 = unsigned __int128;

struct Installation {
    std::string id;
    std::string name;
    std::string version;
    std::string version_type;
    std::optional<Image> banner;
    std::optional<Image> icon;
    std::optional<Modloader> modloader;
    std::optional<api::version_list_repository::OptifineVersion> optifine;
    JavaSettings java_settings;
    WindowSettings window_settings;
    OtherSettings other_settings;
    std::optional<std::string> game_directory;
    std::optional<std::string> launch_directory;
    u128 played_time = 0;
    u128 create_time = 0;
    u128 last_launch_time = 0;
    std::uint64_t mods_count = 0;
    std::uint64_t resource_packs_count = 0;
    std::uint64_t shader_packs_count = 0;
    std::uint64_t worlds_count = 0;
    bool favourite = false;
    std::vector<Component> components;
    std::optional<LinkedModpack> linked_modpack;

    static constexpr std::string_view json_name = "Installation";
    static constexpr auto json_fields() {
        using I = Installation;
        return std::tuple{
            json::field<&I::id>("id").required(),
            json::field<&I::name>("name").required(),
            json::field<&I::version>("version").required(),
            json::field<&I::version_type>("version_type").required(),
            json::field<&I::banner>("banner"),
            json::field<&I::icon>("icon"),
            json::field<&I::modloader>("modloader").with<MinArrayCodec<std::optional<Modloader>, 2>>(),
            json::field<&I::optifine>("optifine"),
            json::field<&I::java_settings>("java_settings").required(),
            json::field<&I::window_settings>("window_settings").required().with<MinArrayCodec<WindowSettings, 5>>(),
            json::field<&I::other_settings>("other_settings").required().with<MinArrayCodec<OtherSettings, 5>>(),
            json::field<&I::game_directory>("game_directory"),
            json::field<&I::launch_directory>("launch_directory"),
            json::field<&I::played_time>("played_time").required(),
            json::field<&I::create_time>("create_time").required(),
            json::field<&I::last_launch_time>("last_launch_time").required(),
            json::field<&I::mods_count>("mods_count"),
            json::field<&I::resource_packs_count>("resource_packs_count"),
            json::field<&I::shader_packs_count>("shader_packs_count"),
            json::field<&I::worlds_count>("worlds_count"),
            json::field<&I::favourite>("favourite"),
            json::field<&I::components>("components").with<MinArrayCodec<std::vector<Component>, 3>>(),
            json::field<&I::linked_modpack>("linked_modpack"),
        };
    }
    bool operator==(const Installation&) const = default;

    // A fresh record: id and name `name`, game version `version`, created now.
    static Installation make(std::string name, std::string version);
    // A fresh record of the catalogue's latest release; none without a catalogue.
    static std::optional<Installation> latest();
    // "Release", "Snapshot", "OldBeta", "OldAlpha", "Unknown" as the catalogue
    // names the version's kind; "unknown" when it does not list the version.
    static std::string get_version_type(std::string_view version);

    // The installation's game directory: its own when set, else the
    // installations directory joined with the id.
    std::filesystem::path game_directory_path() const;
    // Where the game runs: its own launch directory, else the shared game directory.
    std::filesystem::path launch_directory_path() const;
    // Lays out a new game directory: the content folders and the empty
    // settings files the game expects. Throws wrenfold::Error; refuses a
    // record whose id cannot be a folder name while it has no own directory.
    void create_files() const;
};

// Milliseconds since the Unix epoch now; 0 before the epoch.
u128 now_millis();

// ---- the document ----------------------------------------------------------------

struct InstallationConfiguration {
    std::vector<Installation> installations;
    std::string current_installation;

    static constexpr std::string_view json_name = "InstallationConfiguration";
    static constexpr auto json_fields() {
        using C = InstallationConfiguration;
        return std::tuple{json::field<&C::installations>("installations"),
                          json::field<&C::current_installation>("current_installation")};
    }
    bool operator==(const InstallationConfiguration&) const = default;

    // launcher_dir / "installations.json".
    static std::filesystem::path get_file_path();
    // The document decoded from `s` as the codec decodes its tree, the list
    // reserved from `sizes` (Stream::survey of the same text): thousands of
    // installations are read without a tree several times their text.
    static InstallationConfiguration read_stream(json::Stream& s, std::span<const std::size_t> sizes);
    // One installation of the latest release, current; its files are created.
    // Without a catalogue: an empty list and an empty current id.
    static InstallationConfiguration make_new();
};

}  // namespace wrenfold::installation::model

namespace wrenfold::json {

// Keys missing from the document take the values of the default document.
template <>
struct Codec<installation::model::InstallationConfiguration> {
    static installation::model::InstallationConfiguration read(const Value& v);
    static void write(Writer& w, const installation::model::InstallationConfiguration& doc);
};

}  // namespace wrenfold::json
