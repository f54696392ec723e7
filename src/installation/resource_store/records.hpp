#pragma once

// What a resource store keeps on disk: the content kinds, the blob path rule,
// the index document "index.json", the registry of extra roots
// "store-roots.json", the key forms of the index, and the store's errors.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <spdlog/logger.h>

#include "platform/error.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::installation::resource_store {

// The logger of every message of the store.
const std::shared_ptr<spdlog::logger>& logger();

// The content kinds the store de-duplicates. Wherever a domain is passed it
// is optional: none means "always a plain copy".
enum class Domain { Mods, ResourcePacks, ShaderPacks };

inline constexpr Domain kDomains[] = {Domain::Mods, Domain::ResourcePacks, Domain::ShaderPacks};

constexpr auto json_enum(Domain*) {
    return json::strict_enum<Domain>(
        {{Domain::Mods, "mods"}, {Domain::ResourcePacks, "resourcepacks"}, {Domain::ShaderPacks, "shaderpacks"}});
}

// "mods", "resourcepacks", "shaderpacks": the JSON string, the content folder
// of a game directory and the domain folder of a store root alike.
std::string_view domain_name(Domain domain);
// The domain of a folder name, compared exactly.
std::optional<Domain> domain_named(std::string_view name);

// The domain of `path` below `root` (normally a game directory): the first
// component after the root, when it is one of the three names.
std::optional<Domain> domain_for(const std::filesystem::path& root, const std::filesystem::path& path);

// root / domain / first two characters of the digest ("__" when there are
// fewer or they end inside a character) / digest. Touches nothing on disk.
std::filesystem::path store_path_in(const std::filesystem::path& root, Domain domain, std::string_view digest);
// The two-character folder of a digest in the rule above.
std::string fanout_of(std::string_view digest);

// Whether the store takes a file of this name: archives only ("*.jar" or
// "*.zip", with a further ".disabled" allowed). Unpacked packs and option
// files the game rewrites in place stay plain copies.
bool is_shared_archive(const std::filesystem::path& name);

// The key prefix of a content folder: its path as UTF-8 (invalid sequences
// replaced), backslashes as "/", then ":".
std::string reconcile_prefix(const std::filesystem::path& folder);

// The range of `snapshots` whose keys start with `prefix`.
template <class Map>
auto records_of(Map& snapshots, const std::string& prefix) {
    auto first = snapshots.lower_bound(prefix);
    auto last = first;
    while (last != snapshots.end() && last->first.starts_with(prefix)) ++last;
    return std::pair{first, last};
}

// The shortest start of `key` ending with ":" that is in `prefixes`.
std::optional<std::string> prefix_in(std::string_view key, const std::unordered_set<std::string>& prefixes);

// A path with its empty and "." components dropped: how roots and probed
// folders are compared (no canonicalisation, so links stay distinct).
std::filesystem::path component_form(const std::filesystem::path& path);

using DigestSet = std::unordered_set<std::string>;

// The metadata of one blob.
struct ResourceMeta {
    Domain domain = Domain::Mods;
    std::uint64_t size = 0;
    std::string file_name;
    std::optional<std::string> source;
    std::optional<std::string> project_id;
    std::optional<std::string> version_id;
    std::optional<std::string> icon_url;
    std::optional<std::string> website_url;

    static constexpr std::string_view json_name = "ResourceMeta";
    static constexpr auto json_fields() {
        using json::field;
        using R = ResourceMeta;
        return std::tuple{field<&R::domain>("domain").required(),
                          field<&R::size>("size").required(),
                          field<&R::file_name>("file_name").required(),
                          field<&R::source>("source"),
                          field<&R::project_id>("project_id"),
                          field<&R::version_id>("version_id"),
                          field<&R::icon_url>("icon_url"),
                          field<&R::website_url>("website_url")};
    }
    friend bool operator==(const ResourceMeta&, const ResourceMeta&) = default;
};

// The last observed state of one content file.
struct IndexedFile {
    std::string sha1;
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;

    static constexpr std::string_view json_name = "IndexedFile";
    static constexpr auto json_fields() {
        using json::field;
        using R = IndexedFile;
        return std::tuple{field<&R::sha1>("sha1").required(), field<&R::size>("size").required(),
                          field<&R::mtime_ms>("mtime_ms").required()};
    }
    friend bool operator==(const IndexedFile&, const IndexedFile&) = default;
};

// A set of texts as a JSON array (duplicates collapse on reading).
struct DigestSetCodec {
    static DigestSet read(const json::Value& v);
    static void write(json::Writer& w, const DigestSet& set);
};
struct PinsCodec {
    static std::unordered_map<std::string, DigestSet> read(const json::Value& v);
    static void write(json::Writer& w, const std::unordered_map<std::string, DigestSet>& pins);
};

inline constexpr std::uint32_t kIndexVersion = 2;

// The document "index.json" of one store root.
struct StoreIndex {
    std::uint32_t version = kIndexVersion;
    std::unordered_map<std::string, ResourceMeta> resources;
    std::unordered_map<std::string, std::string> uris;
    // Ordered, so that one content folder's records (the keys starting with
    // its reconcile_prefix) are one range: see records_of.
    std::map<std::string, IndexedFile> snapshots;
    std::unordered_map<std::string, DigestSet> pins;
    DigestSet migrated;

    static constexpr std::string_view json_name = "StoreIndex";
    static constexpr auto json_fields() {
        using json::field;
        using R = StoreIndex;
        return std::tuple{field<&R::version>("version"), field<&R::resources>("resources"),
                          field<&R::uris>("uris"), field<&R::snapshots>("snapshots"),
                          field<&R::pins>("pins").with<PinsCodec>(),
                          field<&R::migrated>("migrated").with<DigestSetCodec>()};
    }
};

// The document "store-roots.json": the extra store roots, in registration order.
struct StoreRegistry {
    std::vector<std::filesystem::path> roots;

    static constexpr std::string_view json_name = "StoreRegistry";
    static constexpr auto json_fields() { return std::tuple{json::field<&StoreRegistry::roots>("roots").required()}; }
    static std::filesystem::path get_file_path();
    static StoreRegistry make_new() { return {}; }
};

// The error of opening or using a store.
class StoreError : public Error {
  public:
    enum class Kind { Degraded, HeldByOtherProcess, ContentDirMissing, Io };

    static StoreError degraded();
    static StoreError held_by_other_process(const std::filesystem::path& root);
    static StoreError content_dir_missing(const std::filesystem::path& dir);
    static StoreError io(const std::exception& e);

    Kind kind() const { return kind_; }
    // The root or folder of HeldByOtherProcess and ContentDirMissing.
    const std::filesystem::path& path() const { return path_; }

  private:
    StoreError(Kind kind, std::string text, std::filesystem::path path = {}, ErrorClass c = {ErrorKind::File, 0})
        : Error(std::move(text), c), kind_(kind), path_(std::move(path)) {}
    Kind kind_;
    std::filesystem::path path_;
};

// An I/O failure whose display text is exactly its message (std::system_error
// would append the category's text to it).
class IoError : public std::system_error {
  public:
    IoError(std::error_code code, std::string text) : std::system_error(code), text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

// The failure of an operating-system call: "message (os error N)", after
// "path: " when a path is given.
[[noreturn]] void throw_os_error(int code);
[[noreturn]] void throw_os_error(int code, const std::filesystem::path& path);
// An invalid-input failure with a fixed text.
[[noreturn]] void throw_invalid_input(std::string text);

// The reconciliation outcome of one content folder.
struct ReconcileReport {
    std::uint64_t added = 0;
    std::uint64_t changed = 0;
    std::uint64_t removed = 0;
    std::uint64_t hashed = 0;
    friend bool operator==(const ReconcileReport&, const ReconcileReport&) = default;
};

// Nanoseconds since the Unix epoch now; 0 before the epoch.
std::uint64_t now_nanos();

}  // namespace wrenfold::installation::resource_store
