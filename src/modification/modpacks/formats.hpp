#pragma once

// The two modpack archive formats as the launcher reads them: a Modrinth pack
// ("modrinth.index.json" at the root of a ZIP archive) and a CurseForge pack
// ("manifest.json"), and what a pack archive amounts to: the files to
// download (PackEntry) and the archive folders copied as they are.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "installation/model.hpp"
#include "modification/curseforge/models.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::zip {
class Archive;
}

namespace wrenfold::modification::modpacks {

template <class T>
using awaitable = boost::asio::awaitable<T>;

using installation::model::Modloader;

// The digests a Modrinth pack gives for one of its files; both optional.
struct MrpackHashes {
    std::optional<std::string> sha1;
    std::optional<std::string> sha512;

    static constexpr std::string_view json_name = "MrpackHashes";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::make_tuple(json::field<&MrpackHashes::sha1>("sha1"), json::field<&MrpackHashes::sha512>("sha512"));
    }
};

struct MrpackFile {
    std::string path;
    std::vector<std::string> downloads;
    std::uint64_t file_size = 0;
    std::optional<MrpackHashes> hashes;

    static constexpr std::string_view json_name = "MrpackFile";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using F = MrpackFile;
        return std::make_tuple(json::field<&F::path>("path").required(),
                               json::field<&F::downloads>("downloads").required(),
                               json::field<&F::file_size>("fileSize").required(), json::field<&F::hashes>("hashes"));
    }
};

struct MrpackIndex {
    std::uint32_t format_version = 0;
    std::string name;
    std::vector<MrpackFile> files;
    std::map<std::string, std::string> dependencies;

    static constexpr std::string_view json_name = "MrpackIndex";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using I = MrpackIndex;
        return std::make_tuple(json::field<&I::format_version>("formatVersion").required(),
                               json::field<&I::name>("name").required(), json::field<&I::files>("files").required(),
                               json::field<&I::dependencies>("dependencies").required());
    }
};

struct CfModLoader {
    std::string id;
    bool primary = false;

    static constexpr std::string_view json_name = "CfModLoader";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::make_tuple(json::field<&CfModLoader::id>("id").required(),
                               json::field<&CfModLoader::primary>("primary").required());
    }
};

struct CfMinecraft {
    std::string version;
    std::vector<CfModLoader> mod_loaders;

    static constexpr std::string_view json_name = "CfMinecraft";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::make_tuple(json::field<&CfMinecraft::version>("version").required(),
                               json::field<&CfMinecraft::mod_loaders>("modLoaders").required());
    }
};

struct CfManifestFile {
    std::int64_t project_id = 0;
    std::int64_t file_id = 0;
    bool required = false;

    static constexpr std::string_view json_name = "CfManifestFile";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using F = CfManifestFile;
        return std::make_tuple(json::field<&F::project_id>("projectID").required(),
                               json::field<&F::file_id>("fileID").required(),
                               json::field<&F::required>("required").required());
    }
};

struct CfManifest {
    CfMinecraft minecraft;
    std::string name;
    std::vector<CfManifestFile> files;
    std::optional<std::string> overrides;

    static constexpr std::string_view json_name = "CfManifest";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using M = CfManifest;
        return std::make_tuple(json::field<&M::minecraft>("minecraft").required(),
                               json::field<&M::name>("name").required(), json::field<&M::files>("files").required(),
                               json::field<&M::overrides>("overrides"));
    }
};

// The answer of POST "/mods/files".
struct CfBatchFilesResponse {
    std::vector<curseforge::models::CurseForgeFile> data;

    static constexpr std::string_view json_name = "CfBatchFilesResponse";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::make_tuple(json::field<&CfBatchFilesResponse::data>("data").required());
    }
};

// One file of a pack version to download.
struct PackEntry {
    std::string path;  // relative to the game directory, as the pack gives it
    std::string name;
    std::optional<std::string> url;
    std::optional<std::string> project_id;
    std::optional<std::string> version_id;
    std::optional<std::string> display_name;
    std::string source;
    std::uint64_t size = 0;  // 0: not given
    // The pack's SHA-1, else SHA-512, in hexadecimal (Modrinth packs only).
    std::optional<std::string> digest;
    friend bool operator==(const PackEntry&, const PackEntry&) = default;
};

// The files of a pack, packed: an index may list hundreds of thousands, and a
// PackEntry of its own eight strings takes some 400 bytes where its text is
// 60 to 150. The strings of all entries share one buffer, each entry is one
// fixed record of lengths beside it, and an entry is given out as a PackEntry
// value built when it is asked for. Copies share the buffer (a copy costs
// nothing) until one of them is added to.
class PackEntries {
  public:
    class Iterator;

    PackEntries() = default;
    PackEntries(std::initializer_list<PackEntry> entries);
    // A list of entries is one, packed.
    PackEntries(const std::vector<PackEntry>& entries);  // NOLINT(google-explicit-constructor)

    void reserve(std::size_t entries);
    void push_back(const PackEntry& entry);

    std::size_t size() const { return store_ ? store_->records.size() : 0; }
    bool empty() const { return size() == 0; }
    PackEntry operator[](std::size_t i) const;
    Iterator begin() const;
    Iterator end() const;

    friend bool operator==(const PackEntries& a, const PackEntries& b);

  private:
    static constexpr std::size_t kStrings = 8;  // path, name, url, project, version, display name, source, digest
    // The text is kept in blocks of this size (larger for an entry that needs
    // more), so that it never moves or holds much unused room as it grows.
    static constexpr std::size_t kBlockBytes = 1u << 20;
    struct Record {
        std::uint32_t block = 0;
        std::uint32_t offset = 0;  // of its strings in the block, one after the other
        std::uint64_t size = 0;
        std::array<std::uint32_t, kStrings> lengths{};
        std::uint8_t present = 0;  // a bit per optional string
    };
    struct Store {
        std::vector<std::string> blocks;
        std::vector<Record> records;
    };
    Store& own();

    std::shared_ptr<Store> store_;
};

// Gives each entry by value; random access, for the bounded batch.
class PackEntries::Iterator {
  public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::input_iterator_tag;  // it gives values, not references
    using value_type = PackEntry;
    using difference_type = std::ptrdiff_t;
    using reference = PackEntry;

    Iterator() = default;
    Iterator(const PackEntries* list, std::size_t at) : list_(list), at_(at) {}

    PackEntry operator*() const { return (*list_)[at_]; }
    PackEntry operator[](difference_type n) const { return (*list_)[at_ + static_cast<std::size_t>(n)]; }
    Iterator& operator++() { return ++at_, *this; }
    Iterator operator++(int) { return Iterator(list_, at_++); }
    Iterator& operator--() { return --at_, *this; }
    Iterator operator--(int) { return Iterator(list_, at_--); }
    Iterator& operator+=(difference_type n) { return at_ += static_cast<std::size_t>(n), *this; }
    Iterator& operator-=(difference_type n) { return at_ -= static_cast<std::size_t>(n), *this; }
    friend Iterator operator+(Iterator i, difference_type n) { return i += n; }
    friend Iterator operator+(difference_type n, Iterator i) { return i += n; }
    friend Iterator operator-(Iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
        return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.at_ <=> b.at_; }

  private:
    const PackEntries* list_ = nullptr;
    std::size_t at_ = 0;
};

inline PackEntries::Iterator PackEntries::begin() const { return Iterator(this, 0); }
inline PackEntries::Iterator PackEntries::end() const { return Iterator(this, size()); }

struct PackContents {
    PackEntries entries;
    std::vector<std::string> override_prefixes;
};

// The index entry of a pack is read up to this size; a larger one is unreadable.
// It is streamed out of the archive twice (a check that counts its lists, then
// the records), so the read holds the records and one 64 KiB chunk, never the
// index text or a tree of it; only an index that fails the check is read whole
// again (up to this size) for the reader's exact error.
inline constexpr std::uint64_t kMaxIndexBytes = 64u << 20;

// The pack archive at `path`, read through its central directory (never whole
// in memory); "curseforge" names a CurseForge pack, any other source a
// Modrinth pack, for the error text. Blocking; throws wrenfold::Error.
zip::Archive open_pack_archive(std::string_view source, const std::filesystem::path& path);

// The index of a pack archive. Blocking; throw wrenfold::Error with the texts
// the callers show. The forms over bytes hold the archive in memory.
MrpackIndex read_mrpack_index(const zip::Archive& archive);
CfManifest read_cf_manifest(const zip::Archive& archive);
MrpackIndex read_mrpack_index(std::string_view archive);
CfManifest read_cf_manifest(std::string_view archive);
// The index with its files read and checked as read_mrpack_index reads them,
// but not kept: `files` is empty. For what the pack needs besides its files.
MrpackIndex read_mrpack_index_without_files(const zip::Archive& archive);

std::optional<Modloader> extract_modloader_from_mrpack(const std::map<std::string, std::string>& dependencies);
std::optional<Modloader> parse_cf_modloader_id(std::string_view id);

struct CdnIds {
    std::optional<std::string> project_id;
    std::optional<std::string> version_id;
    friend bool operator==(const CdnIds&, const CdnIds&) = default;
};
// Project and version of a ".../data/PROJECT/versions/VERSION/FILE" URL.
CdnIds parse_modrinth_cdn_ids(std::string_view url);

// The last segment at "/" or "\" without any trailing ".jar".
std::string file_stem_of(std::string_view path);

// The answer of a pack whose CurseForge file name is no plain file name:
// "modpack.badFileName|{name}".
inline constexpr std::string_view kBadFileNameKey = "modpack.badFileName";
// `name` when it is one plain file name, else throws the refusal above.
const std::string& pack_file_name(const std::string& name);

// The entries of the required manifest files, or throws the incomplete-metadata
// text or the refusal of a file name.
PackEntries cf_entries(const std::vector<CfManifestFile>& required,
                                  const std::map<std::int64_t, curseforge::models::CurseForgeFile>& metadata);

// The pack's files and override folders; "curseforge" reads a CurseForge
// pack (asking CurseForge for its files' metadata), any other source a
// Modrinth pack. Throws wrenfold::Error.
// `archive` must outlive the awaiting.
awaitable<PackContents> read_pack_contents(std::string source, const zip::Archive& archive);
awaitable<PackContents> read_pack_contents(std::string source, std::string_view archive);

}  // namespace wrenfold::modification::modpacks
