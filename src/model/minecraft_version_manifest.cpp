#include "model/minecraft_version_manifest.hpp"

#include <fmt/format.h>

#include "model/package.hpp"
#include "platform/text.hpp"

namespace wrenfold::model::minecraft_version_manifest {

using arch::Arch;

namespace {

bool rule_matches(const ApplyRule& rule, Arch arch) {
    if (rule.features) return false;
    if (!rule.os) return true;
    const auto& os = *rule.os;
    return (os.name.empty() || os.name == "linux") &&
           (os.arch.empty() || os.arch == arch::arch_name(arch));
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

bool is_allowed(const std::vector<ApplyRule>& rules, Arch arch) {
    if (rules.empty()) return true;
    bool allowed = false;
    for (const auto& rule : rules)
        if (rule_matches(rule, arch)) allowed = rule.action == RuleAction::Allow;
    return allowed;
}

bool is_allowed(const Library& library, Arch arch) {
    const std::string_view name = library.name;
    if (contains(name, "arm64")) return arch == Arch::Aarch64;
    if (contains(name, "x86_64") || contains(name, "x64")) return arch == Arch::X86_64;
    if (contains(name, "x86")) return arch == Arch::X86;
    return true;
}

void fix_libraries(std::vector<Library>& libraries, Arch arch) {
    for (auto& library : libraries) {
        if (library.downloads || library.natives || !is_allowed(library.rules, arch)) continue;
        const auto package = model::package::parse_package_name(library.name);
        if (!package) continue;
        std::string path = package->to_maven_jar_path("");
        path.erase(0, path.find_first_not_of('/'));
        library.downloads = LibraryDownload{
            .artifact =
                DownloadItem{
                    .path = std::move(path),
                    .sha1 = library.sha1.value_or(""),
                    .size = library.size.value_or(0),
                    .url = library.url.value_or(""),
                },
            .classifiers = std::nullopt,
        };
    }
}

std::vector<std::string> string_or_seq(const json::Value& value) {
    constexpr std::string_view expected = "string or list of strings";
    if (value.is_string()) return {value.as_string()};
    if (!value.is_array()) json::invalid_type(value, expected);
    std::vector<std::string> out;
    out.reserve(value.items().size());
    for (const auto& item : value.items()) {
        if (!item.is_string()) json::invalid_type(item, expected);
        out.push_back(item.as_string());
    }
    return out;
}

std::string debug_string(const JavaVersion& java) {
    return fmt::format("JavaVersion {{ component: {}, major_version: {} }}",
                       text::quoted(std::string_view(java.component)), java.major_version);
}

std::string debug_string(const std::optional<JavaVersion>& java) {
    return java ? debug_string(*java) : std::string("None");
}

void MinecraftVersionManifest::add_assign(MinecraftVersionManifest derived) {
    if (!derived.main_class.empty()) main_class = std::move(derived.main_class);
    if (derived.minecraft_arguments) minecraft_arguments = std::move(derived.minecraft_arguments);
    append(libraries, std::move(derived.libraries));
    append(extra_classpath, std::move(derived.extra_classpath));
    if (derived.downloads) {
        if (!downloads) {
            downloads = std::move(derived.downloads);
        } else {
            for (auto& [name, item] : *derived.downloads) downloads->insert_or_assign(name, std::move(item));
        }
    }
    if (derived.arguments) {
        if (!arguments) {
            arguments = std::move(derived.arguments);
        } else {
            append(arguments->game, std::move(derived.arguments->game));
            append(arguments->jvm, std::move(derived.arguments->jvm));
        }
    }
    if (derived.logging) logging = std::move(derived.logging);
}

MinecraftVersionManifest parse_manifest(std::string_view text) {
    return json::from_text<MinecraftVersionManifest>(text);
}

MinecraftVersionManifest parse_manifest(std::span<const std::byte> bytes) {
    return parse_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string write_manifest(const MinecraftVersionManifest& manifest) {
    return json::to_text(manifest);
}

}  // namespace wrenfold::model::minecraft_version_manifest
