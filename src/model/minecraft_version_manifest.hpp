#pragma once

// The version JSON document: how to install and start one game version. The
// same record holds mod-loader profiles and component documents.
//
// Digests and sizes of downloads: a DownloadItem's `sha1` and `size` are
// verified by everything downstream when they are known, that is a non-empty
// `sha1` and a non-zero `size`; an empty `sha1` or a zero `size` means
// "unknown" and that check is skipped, never failed. fix_libraries fills an
// artifact's `sha1` and `size` from the library's own when it has them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/arch.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::model::minecraft_version_manifest {

// ---- rules -----------------------------------------------------------------

enum class RuleAction { Allow, Disallow };

constexpr auto json_enum(RuleAction*) {
    return json::strict_enum<RuleAction>({{RuleAction::Allow, "allow"}, {RuleAction::Disallow, "disallow"}});
}

struct OSRule {
    std::string name;
    std::string version;  // kept and written, never evaluated
    std::string arch;

    static constexpr std::string_view json_name = "OSRule";
    static constexpr auto json_fields() {
        return std::tuple{
            json::field<&OSRule::name>("name"),
            json::field<&OSRule::version>("version"),
            json::field<&OSRule::arch>("arch"),
        };
    }
    bool operator==(const OSRule&) const = default;
};

struct ApplyRule {
    RuleAction action = RuleAction::Allow;
    std::optional<OSRule> os;
    std::optional<std::map<std::string, bool>> features;

    static constexpr std::string_view json_name = "ApplyRule";
    static constexpr auto json_fields() {
        return std::tuple{
            json::field<&ApplyRule::action>("action").required(),
            json::field<&ApplyRule::os>("os").omit_if_absent(),
            json::field<&ApplyRule::features>("features").omit_if_absent(),
        };
    }
    bool operator==(const ApplyRule&) const = default;
};

// Whether a rule list applies on a machine of architecture `arch`: an empty list
// always does; otherwise the last matching rule decides and no match means no.
// A rule with `features` never matches: the launcher offers none.
bool is_allowed(const std::vector<ApplyRule>& rules, arch::Arch arch);
inline bool is_allowed(const std::vector<ApplyRule>& rules) {
    return is_allowed(rules, arch::native_arch());
}

// ---- libraries -------------------------------------------------------------

// One downloadable file; also the value type of a document's `downloads`.
struct DownloadItem {
    std::string path;  // relative to the libraries folder; join it only through paths::safe_join
    std::string sha1;
    std::uint64_t size = 0;
    std::string url;

    static constexpr std::string_view json_name = "DownloadItem";
    static constexpr auto json_fields() {
        return std::tuple{
            json::field<&DownloadItem::path>("path"),
            json::field<&DownloadItem::sha1>("sha1").required(),
            json::field<&DownloadItem::size>("size").required(),
            json::field<&DownloadItem::url>("url").required(),
        };
    }
    bool operator==(const DownloadItem&) const = default;
};

struct LibraryDownload {
    std::optional<DownloadItem> artifact;
    std::optional<std::map<std::string, DownloadItem>> classifiers;

    static constexpr std::string_view json_name = "LibraryDownload";
    static constexpr auto json_fields() {
        return std::tuple{
            json::field<&LibraryDownload::artifact>("artifact").omit_if_absent(),
            json::field<&LibraryDownload::classifiers>("classifiers").omit_if_absent(),
        };
    }
    bool operator==(const LibraryDownload&) const = default;
};

struct Library {
    std::vector<ApplyRule> rules;
    std::optional<LibraryDownload> downloads;
    std::optional<std::string> url;  // base URL of the Maven repository that serves it
    std::optional<std::map<std::string, std::string>> natives;  // OS name -> classifier
    std::string name;                                           // Maven coordinate
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha1;

    static constexpr std::string_view json_name = "Library";
    static constexpr auto json_fields() {
        return std::tuple{
            json::field<&Library::rules>("rules").omit_if_empty(),
            json::field<&Library::downloads>("downloads").omit_if_absent(),
            json::field<&Library::url>("url").omit_if_absent(),
            json::field<&Library::natives>("natives").omit_if_absent(),
            json::field<&Library::name>("name"),
            json::field<&Library::size>("size").omit_if_absent(),
            json::field<&Library::sha1>("sha1").omit_if_absent(),
        };
    }
    bool operator==(const Library&) const = default;
};

// The architecture filter by library name ("arm64", then "x86_64"/"x64", then
// "x86"). It does not look at the library's rules; callers that need both ask
// both.
bool is_allowed(const Library& library, arch::Arch arch);
inline bool is_allowed(const Library& library) {
    return is_allowed(library, arch::native_arch());
}

// Gives every library that applies here and has neither `downloads` nor
// `natives` an artifact at its Maven jar path, fetched from its own `url` (the
// repository base) and carrying its own sha1 and size when it has them. A name
// that is not a coordinate leaves the entry as it was; a second run changes
// nothing.
void fix_libraries(std::vector<Library>& libraries, arch::Arch arch);

// ---- arguments -------------------------------------------------------------

// A JSON string or an array of strings, held as a list and written as an array.
std::vector<std::string> string_or_seq(const json::Value& value);

struct StringOrVec {
    static std::vector<std::string> read(const json::Value& value) { return string_or_seq(value); }
    static void write(json::Writer& w, const std::vector<std::string>& value) { json::write(w, value); }
};

// Argument texts that apply only where their rules allow.
struct SpecificalArgument {
    std::vector<ApplyRule> rules;
    std::vector<std::string> value;

    static constexpr std::string_view json_name = "SpecificalArgument";
    // "value" is written even when empty so that every written entry reads back.
    static constexpr auto json_fields() {
        return std::tuple{
            json::field<&SpecificalArgument::rules>("rules").omit_if_empty(),
            json::field<&SpecificalArgument::value>("value").required().with<StringOrVec>(),
        };
    }
    bool operator==(const SpecificalArgument&) const = default;
};

// A plain argument text, or texts guarded by rules.
struct Argument : std::variant<std::string, SpecificalArgument> {
    using variant_type = std::variant<std::string, SpecificalArgument>;
    using variant_type::variant;
    static constexpr std::string_view json_untagged = "Argument";

    friend bool operator==(const Argument& a, const Argument& b) {
        return static_cast<const variant_type&>(a) == static_cast<const variant_type&>(b);
    }
};

struct Arguments {
    std::vector<Argument> game;
    std::vector<Argument> jvm;

    static constexpr std::string_view json_name = "Arguments";
    static constexpr auto json_fields() {
        return std::tuple{
            json::field<&Arguments::game>("game"),
            json::field<&Arguments::jvm>("jvm"),
        };
    }
    bool operator==(const Arguments&) const = default;
};

// ---- asset index, Java, logging --------------------------------------------

struct AssetIndex {
    std::string id;
    std::string sha1;
    std::uint32_t size = 0;
    std::uint32_t total_size = 0;
    std::string url;

    static constexpr std::string_view json_name = "AssetIndex";
    static constexpr auto json_fields() {
        return std::tuple{
            json::field<&AssetIndex::id>("id").required(),
            json::field<&AssetIndex::sha1>("sha1").required(),
            json::field<&AssetIndex::size>("size").required(),
            json::field<&AssetIndex::total_size>("totalSize").required(),
            json::field<&AssetIndex::url>("url").required(),
        };
    }
    bool operator==(const AssetIndex&) const = default;
};

struct JavaVersion {
    std::string component;  // runtime name, such as "jre-legacy"
    std::uint8_t major_version = 0;

    static constexpr std::string_view json_name = "JavaVersion";
    static constexpr auto json_fields() {
        return std::tuple{
            json::field<&JavaVersion::component>("component").required(),
            json::field<&JavaVersion::major_version>("majorVersion").required(),
        };
    }
    bool operator==(const JavaVersion&) const = default;
};

// `JavaVersion { component: "jre-legacy", major_version: 8 }`; "None" when absent.
std::string debug_string(const JavaVersion& java);
std::string debug_string(const std::optional<JavaVersion>& java);

struct LoggingFile {
    std::string id;
    std::string sha1;
    std::uint32_t size = 0;
    std::string url;

    static constexpr std::string_view json_name = "LoggingFile";
    static constexpr auto json_fields() {
        return std::tuple{
            json::field<&LoggingFile::id>("id").required(),
            json::field<&LoggingFile::sha1>("sha1").required(),
            json::field<&LoggingFile::size>("size").required(),
            json::field<&LoggingFile::url>("url").required(),
        };
    }
    bool operator==(const LoggingFile&) const = default;
};

struct LoggingConfig {
    std::string argument;
    std::string type;
    LoggingFile file;

    static constexpr std::string_view json_name = "LoggingConfig";
    static constexpr auto json_fields() {
        return std::tuple{
            json::field<&LoggingConfig::argument>("argument").required(),
            json::field<&LoggingConfig::type>("type").required(),
            json::field<&LoggingConfig::file>("file").required(),
        };
    }
    bool operator==(const LoggingConfig&) const = default;
};

struct Logging {
    std::optional<LoggingConfig> client;

    static constexpr std::string_view json_name = "Logging";
    static constexpr auto json_fields() { return std::tuple{json::field<&Logging::client>("client")}; }
    bool operator==(const Logging&) const = default;
};

// ---- the document ----------------------------------------------------------

// Plain strings are empty when the document does not give them: test them for
// emptiness, not presence. The writer always writes all sixteen keys.
struct MinecraftVersionManifest {
    std::string inherits_from;
    std::string client_version;
    std::optional<Arguments> arguments;
    std::optional<std::string> minecraft_arguments;
    std::optional<AssetIndex> asset_index;
    std::optional<std::string> assets;
    std::optional<std::int32_t> compliance_level;
    std::optional<std::map<std::string, DownloadItem>> downloads;
    std::string id;
    std::optional<JavaVersion> java_version;
    std::vector<Library> libraries;
    std::optional<Logging> logging;
    std::string main_class;
    std::string release_time;
    std::string time;
    std::string type;

    // Full paths of jars that go on the class path after the libraries. In
    // memory only: never read from or written to JSON.
    std::vector<std::string> extra_classpath;

    static constexpr std::string_view json_name = "MinecraftVersionManifest";
    static constexpr auto json_fields() {
        using M = MinecraftVersionManifest;
        return std::tuple{
            json::field<&M::inherits_from>("inheritsFrom"),
            json::field<&M::client_version>("clientVersion"),
            json::field<&M::arguments>("arguments"),
            json::field<&M::minecraft_arguments>("minecraftArguments"),
            json::field<&M::asset_index>("assetIndex"),
            json::field<&M::assets>("assets"),
            json::field<&M::compliance_level>("complianceLevel"),
            json::field<&M::downloads>("downloads"),
            json::field<&M::id>("id").alias("uid"),
            json::field<&M::java_version>("javaVersion"),
            json::field<&M::libraries>("libraries"),
            json::field<&M::logging>("logging"),
            json::field<&M::main_class>("mainClass"),
            json::field<&M::release_time>("releaseTime"),
            json::field<&M::time>("time"),
            json::field<&M::type>("type"),
        };
    }

    // Folds a derived document (a loader profile, an OptiFine or component
    // document) into this base document. The base keeps its identity, parent
    // reference, asset index and Java version; in every list the derived
    // entries come last, so consumers that want one entry per name read from
    // the end.
    void add_assign(MinecraftVersionManifest derived);
    MinecraftVersionManifest& operator+=(MinecraftVersionManifest derived) {
        add_assign(std::move(derived));
        return *this;
    }

    // An independent copy, extra_classpath included.
    MinecraftVersionManifest clone() const { return *this; }

    void fix_libraries() { minecraft_version_manifest::fix_libraries(libraries, arch::native_arch()); }

    bool operator==(const MinecraftVersionManifest&) const = default;
};

// Reads one document from UTF-8 text or bytes; a json::Error otherwise.
MinecraftVersionManifest parse_manifest(std::string_view text);
MinecraftVersionManifest parse_manifest(std::span<const std::byte> bytes);

// Compact JSON: no whitespace, keys in declaration order, non-ASCII as UTF-8.
std::string write_manifest(const MinecraftVersionManifest& manifest);

}  // namespace wrenfold::model::minecraft_version_manifest
