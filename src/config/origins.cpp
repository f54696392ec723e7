#include "config/origins.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/json/codec.hpp"
#include "platform/paths/read_file.hpp"

#ifndef WRENFOLD_BACKEND_ORIGIN
#define WRENFOLD_BACKEND_ORIGIN ""
#endif
#ifndef WRENFOLD_BACKEND_MIRROR_ORIGIN
#define WRENFOLD_BACKEND_MIRROR_ORIGIN ""
#endif
#ifndef WRENFOLD_BACKEND_MODAPI_ORIGIN
#define WRENFOLD_BACKEND_MODAPI_ORIGIN ""
#endif
#ifndef WRENFOLD_BACKEND_CONTENT_ORIGIN
#define WRENFOLD_BACKEND_CONTENT_ORIGIN ""
#endif

namespace wrenfold::config::origins {

namespace {

struct Entry {
    std::string_view name;
    std::string_view origin;  // empty: not configured
};

constexpr Entry kBuiltIn[] = {
    // The launcher backend; build settings, empty in a build that names none.
    {"backend", WRENFOLD_BACKEND_ORIGIN},
    {"backend_mirror", WRENFOLD_BACKEND_MIRROR_ORIGIN},
    {"backend_modapi", WRENFOLD_BACKEND_MODAPI_ORIGIN},
    {"backend_content", WRENFOLD_BACKEND_CONTENT_ORIGIN},
    // Mojang and Microsoft.
    {"mojang_meta", "https://piston-meta.mojang.com"},
    {"mojang_resources", "https://resources.download.minecraft.net"},
    {"mojang_libraries", "https://libraries.minecraft.net"},
    {"mojang_api", "https://api.mojang.com"},
    {"mojang_session", "https://sessionserver.mojang.com"},
    {"mojang_textures", "https://textures.minecraft.net"},
    {"microsoft_login", "https://login.live.com"},
    {"xbox_user", "https://user.auth.xboxlive.com"},
    {"xbox_xsts", "https://xsts.auth.xboxlive.com"},
    {"minecraft_services", "https://api.minecraftservices.com"},
    // Content providers.
    {"modrinth_api", "https://api.modrinth.com"},
    {"modrinth_cdn", "https://cdn.modrinth.com"},
    {"modrinth_site", "https://modrinth.com"},  // only ever shown as a link
    {"curseforge_api", "https://api.curseforge.com"},
    {"curseforge_cdn", "https://edge.forgecdn.net"},
    {"curseforge_media", "https://media.forgecdn.net"},  // logos and screenshots
    {"curseforge_site", "https://www.curseforge.com"},  // only ever shown as a link
    // Mod loaders.
    {"forge_files", "https://files.minecraftforge.net"},
    {"forge_maven", "https://maven.minecraftforge.net"},
    {"neoforge_maven", "https://maven.neoforged.net"},
    {"fabric_meta", "https://meta.fabricmc.net"},
    {"fabric_maven", "https://maven.fabricmc.net"},
    {"quilt_meta", "https://meta.quiltmc.org"},
    {"quilt_maven", "https://maven.quiltmc.org"},
    {"prism_meta", "https://meta.prismlauncher.org"},
    // The GT New Horizons component metadata service: no published address
    // is known, so its components use the default service.
    {"gtnh_meta", ""},
    {"optifine_site", "https://optifine.net"},
    // Tools and small services.
    {"authlib_injector", "https://authlib-injector.yushi.moe"},
    {"visualvm", "https://github.com"},
    {"ip_info", "https://ipinfo.io"},
    // Log-paste services.
    {"paste_mclogs", "https://api.mclo.gs"},
    {"paste_hastebin", "https://hastebin.skyra.pw"},
    {"paste_pasters", "https://paste.rs"},
};

struct Table {
    std::mutex mutex;
    std::map<std::string, std::optional<std::string>, std::less<>> entries;

    void fill() {
        entries.clear();
        for (const auto& e : kBuiltIn)
            entries.emplace(std::string(e.name),
                            e.origin.empty() ? std::nullopt : std::optional<std::string>(e.origin));
    }
};

Table& table() {
    static Table* t = [] {
        auto* t = new Table;
        t->fill();
        return t;
    }();
    return *t;
}

}  // namespace

NotConfigured::NotConfigured(std::string_view name)
    : Error(fmt::format("The service \"{}\" is not configured in this build", name), ErrorKind::NotConfigured) {}

std::optional<std::string> get(std::string_view name) {
    auto& t = table();
    std::lock_guard g(t.mutex);
    const auto it = t.entries.find(name);
    if (it == t.entries.end()) throw std::invalid_argument(fmt::format("unknown origin entry {}", name));
    return it->second;
}

std::string require(std::string_view name) {
    auto origin = get(name);
    if (!origin) throw NotConfigured(name);
    return *origin;
}

std::optional<std::string> join(std::string_view name, std::string_view path) {
    auto origin = get(name);
    if (!origin) return std::nullopt;
    return *origin + std::string(path);
}

void replace(std::string_view name, std::optional<std::string> origin) {
    auto& t = table();
    std::lock_guard g(t.mutex);
    const auto it = t.entries.find(name);
    if (it == t.entries.end()) throw std::invalid_argument(fmt::format("unknown origin entry {}", name));
    if (origin && origin->empty()) origin.reset();
    it->second = std::move(origin);
}

void replace_from_file(const std::filesystem::path& file) {
    std::map<std::string, std::string> entries;
    try {
        entries = json::from_text<std::map<std::string, std::string>>(paths::read_file(file));
        for (const auto& [name, origin] : entries) get(name);
    } catch (const std::exception& e) {
        throw Error(fmt::format("{}: {}", file.string(), e.what()), classify(e));
    }
    for (const auto& [name, origin] : entries) replace(name, origin);
}

void reset() {
    auto& t = table();
    std::lock_guard g(t.mutex);
    t.fill();
}

std::vector<std::string> names() {
    auto& t = table();
    std::lock_guard g(t.mutex);
    std::vector<std::string> out;
    for (const auto& [k, v] : t.entries) out.push_back(k);
    return out;
}

}  // namespace wrenfold::config::origins
