/*
 * Turns a pack archive, a Modrinth or a CurseForge one, into the files to download and the archive
 * folders to copy. An index is streamed out of its ZIP entry twice, first to check and count it,
 * then to read its records; one the stream refuses is read whole instead. A Modrinth index yields
 * its entries directly, while a CurseForge manifest gives only ids, so the files' metadata is
 * asked over the network before entries can be built. Both end in PackEntries, which packs the
 * strings of many entries into blocks that copies share until one is written to.
 */
#include "modification/modpacks/formats.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <span>

#include <fmt/format.h>

#include "modification/content_download.hpp"
#include "modification/curseforge/repository.hpp"
#include "modification/modpacks/logger.hpp"
#include "platform/error.hpp"
#include "platform/json/stream.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"
#include "platform/zip/reader.hpp"

namespace wrenfold::modification::modpacks {

namespace {

using curseforge::models::CurseForgeFile;
using installation::model::LoaderType;

// What differs between the two formats when an index is read: the entry's name and the error
// texts. `open_failed` and `parse_failed` are format strings that take one argument and go through
// fmt::runtime, so a wrong placeholder shows up only when the error is raised; `missing` is used
// as it stands.
struct IndexTexts {
    std::string_view entry;
    std::string_view open_failed;
    std::string_view missing;
    std::string_view parse_failed;
};

constexpr IndexTexts kMrpack{"modrinth.index.json", "Failed to read mrpack: {}", "modrinth.index.json not found in mrpack",
                             "Failed to parse modrinth.index.json: {}"};
constexpr IndexTexts kCurseForge{"manifest.json", "Failed to read modpack archive: {}",
                                 "manifest.json not found in modpack archive", "Failed to parse manifest.json: {}"};

// Gives a reference to one of two constants, so it stays valid in the lambdas that hold on to it.
const IndexTexts& texts_of(std::string_view source) { return source == "curseforge" ? kCurseForge : kMrpack; }

// Takes the opening itself as a callable, so that an archive from a path and one from memory
// report a ZipError with the same text and kind.
template <class Open>
zip::Archive open_archive(const IndexTexts& texts, Open&& open) {
    try {
        return open();
    } catch (const zip::ZipError& e) {
        throw Error(fmt::format(fmt::runtime(texts.open_failed), e.what()), classify(e));
    }
}

zip::Archive archive_of(std::string_view bytes, const IndexTexts& texts) {
    return open_archive(texts, [bytes] { return zip::Archive::from_memory(bytes); });
}

// The result is never empty: an entry that is not found and one that cannot be opened both end in
// the throw. It is optional only so that the stream can be made inside the try block and used
// after it.
std::optional<zip::EntryStream> open_index(const zip::Archive& archive, const IndexTexts& texts) {
    const auto index = archive.find(texts.entry);
    std::optional<zip::EntryStream> in;
    try {
        if (index) in.emplace(archive.open_entry(*index));
    } catch (const zip::ZipError&) {
        // An entry that cannot be opened (an encrypted one among them) counts as missing.
    }
    if (!in) throw Error(std::string(texts.missing), ErrorKind::Damaged);
    return in;
}

// The index entry's bytes, up to the limit; the ZIP layer's failures in our words.
json::Stream::Source source_of(zip::EntryStream& in, const IndexTexts& texts) {
    // Holds `in` and `texts` by reference, so the entry stream must outlive the source. `total`
    // belongs to this one source, so each pass over the entry counts from zero.
    return [&in, &texts, total = std::uint64_t{0}](char* out, std::size_t size) mutable {
        std::size_t n = 0;
        try {
            n = in.read(out, size);
        } catch (const zip::ZipError& e) {
            throw Error(e.what(), classify(e));
        }
        total += n;
        // Counts the bytes really unpacked, not a size the archive declares. An index of exactly
        // 64 MiB passes and one byte more throws, which also ends the reading of an entry that
        // unpacks to far more.
        if (total > kMaxIndexBytes) throw Error(fmt::format("{} is larger than 64 MiB", texts.entry), ErrorKind::Damaged);
        return n;
    };
}

// T has to be named by the caller. Only json::Error is translated; an Error thrown by the source,
// such as the size limit, keeps its own text.
template <class T>
T parsed(const IndexTexts& texts, const auto& read) {
    try {
        return read();
    } catch (const json::Error& e) {
        // An index the archive holds but no reader takes: the archive is damaged.
        throw Error(fmt::format(fmt::runtime(texts.parse_failed), e.what()), ErrorKind::Damaged);
    }
}

// An index the stream refuses, read whole for the JSON reader's own error.
template <class T>
T read_whole(const zip::Archive& archive, const IndexTexts& texts) {
    // The entry is opened anew, because the refused pass has already consumed part of its own
    // stream.
    std::optional<zip::EntryStream> in = open_index(archive, texts);
    const auto source = source_of(*in, texts);
    std::string text;
    char buffer[64 * 1024];
    while (const std::size_t n = source(buffer, sizeof buffer)) text.append(buffer, n);
    // Tested before parsing, so that a wrong encoding gets its own message and not a parse error.
    if (!text::is_valid_utf8(text)) throw Error(fmt::format("{} is not valid UTF-8", texts.entry), ErrorKind::Damaged);
    return parsed<T>(texts, [&] {
        // The check comes before the conversion, which keeps the order of the two streamed passes:
        // faults of the text first, then faults of the contents.
        json::check(text);
        return json::from_text<T>(text);
    });
}

// Two passes over the entry: the first checks the whole document and counts
// its lists, so that no fault of its text is reported after a fault of its
// contents, and the second reads the records into lists of their size.
// `read(stream, sizes)` makes the second; a document the stream refuses is
// read whole by `whole` for the JSON reader's own error.
template <class T, class Read, class Whole>
T read_index(const zip::Archive& archive, const IndexTexts& texts, const Read& read, const Whole& whole) {
    // Covers both passes, so a refusal in either one leads to `whole`. What `whole` throws goes to
    // the caller.
    try {
        std::vector<std::size_t> sizes;
        {
            std::optional<zip::EntryStream> in = open_index(archive, texts);
            json::Stream survey(source_of(*in, texts));
            sizes = survey.survey();
        }
        // An entry stream runs forward only here, so the second pass opens the entry again. The
        // first stream and its survey are gone by now, as their scope has closed; only the counts
        // remain.
        std::optional<zip::EntryStream> in = open_index(archive, texts);
        json::Stream stream(source_of(*in, texts));
        return parsed<T>(texts, [&] { return read(stream, std::span<const std::size_t>(sizes)); });
    } catch (const json::Stream::Refused&) {
        return whole();
    }
}

// For callers that want the complete record, lists included, and need no say in how its files are
// stored.
template <class T>
T read_index(const zip::Archive& archive, const IndexTexts& texts) {
    const auto read = [](json::Stream& s, std::span<const std::size_t> sizes) { return json::stream_read_record<T>(s, sizes); };
    return read_index<T>(archive, texts, read, [&] { return read_whole<T>(archive, texts); });
}

// A Modrinth index whose files go to `on_file` one at a time as they are read.
// `reserve` is told the length of the longest list first (that of the files
// in any index of real shape).
template <class OnFile, class Reserve>
MrpackIndex read_mrpack_files(const zip::Archive& archive, OnFile&& on_file, Reserve&& reserve) {
    // With lists of 3, 1200 and 2 elements, `reserve` is told 1200. The number is only a hint for
    // memory; a document without lists gives no call at all.
    const auto read = [&](json::Stream& s, std::span<const std::size_t> sizes) {
        if (!sizes.empty()) reserve(*std::max_element(sizes.begin(), sizes.end()));
        return json::stream_read_record_each<MrpackIndex, &MrpackIndex::files>(s, sizes, on_file);
    };
    // The fallback hands over the same files from a fully read index, then empties the list, since
    // the records left in it have been moved from.
    const auto whole = [&] {
        MrpackIndex index = read_whole<MrpackIndex>(archive, kMrpack);
        for (MrpackFile& file : index.files) on_file(std::move(file));
        index.files = {};
        return index;
    };
    return read_index<MrpackIndex>(archive, kMrpack, read, whole);
}

// SHA-1 wins over SHA-512, and an empty string counts as not given. The result does not say which
// one it is; in hexadecimal the first has 40 digits and the second 128.
std::optional<std::string> digest_of(const MrpackFile& file) {
    if (!file.hashes) return std::nullopt;
    if (file.hashes->sha1 && !file.hashes->sha1->empty()) return file.hashes->sha1;
    if (file.hashes->sha512 && !file.hashes->sha512->empty()) return file.hashes->sha512;
    return std::nullopt;
}

PackEntry entry_of(MrpackFile&& file) {
    PackEntry e;
    // Must come before the next line, which moves the path away. "mods/abc-1.2.jar" gives the name
    // "abc-1.2".
    e.name = file_stem_of(file.path);
    e.path = std::move(file.path);
    // Only the first download address is kept. Without one, the URL and both ids stay unset, and
    // the entry is still listed.
    if (!file.downloads.empty()) {
        e.url = std::move(file.downloads.front());
        CdnIds ids = parse_modrinth_cdn_ids(*e.url);
        e.project_id = std::move(ids.project_id);
        e.version_id = std::move(ids.version_id);
    }
    e.source = "modrinth";
    e.size = file.file_size;
    e.digest = digest_of(file);
    return e;
}

// Each file becomes its packed entry as the stream reads it, so the index's
// records are never all held, nor held beside the entries.
PackContents mrpack_contents(const zip::Archive& archive) {
    // Both callbacks write into this object while the index is being read; `reserve` runs before
    // the first file arrives.
    PackContents out;
    const auto keep = [&out](MrpackFile&& file) { out.entries.push_back(entry_of(std::move(file))); };
    const auto reserve = [&out](std::size_t files) { out.entries.reserve(files); };
    (void)read_mrpack_files(archive, keep, reserve);
    // Both folders are named whether or not the archive holds them.
    out.override_prefixes = {"overrides", "client-overrides"};
    return out;
}

struct FileIds {
    std::vector<std::int64_t> fileIds;

    static constexpr std::string_view json_name = "FileIds";
    static constexpr auto json_fields() { return std::make_tuple(json::field<&FileIds::fileIds>("fileIds")); }
};

// Files asked for in one request: 250 required files make three requests, of 100, 100 and 50 ids.
constexpr std::size_t kBatchSize = 100;

awaitable<PackContents> curseforge_contents(const zip::Archive& archive) {
    const auto read = [&archive] { return read_cf_manifest(archive); };
    // Unpacking and parsing block, so they run through spawn_blocking. The lambda's reference to
    // the archive holds because this coroutine waits for the result. Files the manifest does not
    // require are then dropped and never become entries.
    const CfManifest manifest = co_await runtime::spawn_blocking(read);
    std::vector<CfManifestFile> required;
    for (const auto& f : manifest.files)
        if (f.required) required.push_back(f);

    // Keyed by file id, so the order of the answers does not matter. With no required file, the
    // loop sends no request and the pack has no entries.
    std::map<std::int64_t, CurseForgeFile> metadata;
    // The other batches are still asked; a pack short of files then fails as
    // its first failed lookup did (a time-out, an HTTP status).
    std::exception_ptr first_failure;
    for (std::size_t start = 0; start < required.size(); start += kBatchSize) {
        FileIds body;
        for (std::size_t i = start; i < std::min(required.size(), start + kBatchSize); ++i)
            body.fileIds.push_back(required[i].file_id);
        try {
            // A named local: g++ 12 may destroy a temporary of a co_await expression twice.
            auto request = curseforge::repository::curseforge_post("/mods/files", "CurseForge modpack files", body);
            CfBatchFilesResponse answer = co_await std::move(request).json<CfBatchFilesResponse>();
            for (auto& file : answer.data) {
                const std::int64_t id = file.id;
                metadata.insert_or_assign(id, std::move(file));
            }
        } catch (...) {
            logger()->warn("CurseForge batch file lookup failed: {}", error_text(std::current_exception()));
            if (!first_failure) first_failure = std::current_exception();
        }
    }
    PackContents out;
    try {
        out.entries = cf_entries(required, metadata);
    } catch (const Error& e) {
        // A failed lookup does not fail the pack by itself; it matters only once cf_entries
        // throws. The text of that error is kept and the first lookup failure goes with it. If
        // every lookup was answered, the error passes on unchanged.
        if (first_failure) throw Error(e.what(), first_failure);
        throw;
    }
    out.override_prefixes = {manifest.overrides.value_or("overrides")};
    co_return out;
}

}  // namespace

zip::Archive open_pack_archive(std::string_view source, const std::filesystem::path& path) {
    return open_archive(texts_of(source), [&path] { return zip::Archive::open(path); });
}

MrpackIndex read_mrpack_index(const zip::Archive& archive) {
    return read_index<MrpackIndex>(archive, kMrpack);
}

CfManifest read_cf_manifest(const zip::Archive& archive) {
    return read_index<CfManifest>(archive, kCurseForge);
}

MrpackIndex read_mrpack_index_without_files(const zip::Archive& archive) {
    return read_mrpack_files(archive, [](MrpackFile&&) {}, [](std::size_t) {});
}

MrpackIndex read_mrpack_index(std::string_view archive) {
    // The temporary archive lives until the end of this expression, and the index owns its
    // strings, so nothing refers to the archive afterwards.
    return read_mrpack_index(archive_of(archive, kMrpack));
}

CfManifest read_cf_manifest(std::string_view archive) {
    return read_cf_manifest(archive_of(archive, kCurseForge));
}

std::optional<Modloader> extract_modloader_from_mrpack(const std::map<std::string, std::string>& dependencies) {
    // The order here decides when a pack names several loaders: with both "forge" and
    // "quilt-loader" the result is Forge. The version is passed on as written.
    static constexpr std::pair<std::string_view, LoaderType> kOrder[] = {{"fabric-loader", LoaderType::Fabric},
                                                                         {"forge", LoaderType::Forge},
                                                                         {"quilt-loader", LoaderType::Quilt},
                                                                         {"neoforge", LoaderType::NeoForge}};
    for (const auto& [key, type] : kOrder)
        if (auto it = dependencies.find(std::string(key)); it != dependencies.end())
            return Modloader{.type = type, .version = it->second};
    return std::nullopt;
}

// Splits an id at its known prefix: "fabric-0.14.9" gives Fabric and "0.14.9". Prefixes are
// matched at the start and by case, so "neoforge-" is never taken for "forge-". An id that ends
// with its prefix gives an empty version.
std::optional<Modloader> parse_cf_modloader_id(std::string_view id) {
    const auto with = [&](std::string_view prefix, LoaderType type) {
        return Modloader{.type = type, .version = std::string(id.substr(prefix.size()))};
    };
    if (id.size() >= 9 && id.starts_with("neoforge-")) return with("neoforge-", LoaderType::NeoForge);
    if (id.size() < 6) return std::nullopt;
    if (id.starts_with("forge-")) return with("forge-", LoaderType::Forge);
    if (id.starts_with("fabric-")) return with("fabric-", LoaderType::Fabric);
    if (id.starts_with("quilt-")) return with("quilt-", LoaderType::Quilt);
    return std::nullopt;
}

CdnIds parse_modrinth_cdn_ids(std::string_view url) {
    constexpr std::string_view kData = "/data/";
    const auto at = url.find(kData);
    if (at == std::string_view::npos) return {};
    std::string_view rest = url.substr(at + kData.size());
    // Only the text up to a second "/data/" counts: "/data/A/data/B" leaves "A", which is too
    // short to give ids.
    if (const auto next = rest.find(kData); next != std::string_view::npos) rest = rest.substr(0, next);
    std::vector<std::string_view> parts;
    // Splits at each slash and keeps empty segments, so the positions tested below stay fixed.
    // "A/versions/B/x.jar" becomes "A", "versions", "B", "x.jar", and the ids are the first and
    // the third.
    for (std::size_t from = 0;;) {
        const auto slash = rest.find('/', from);
        parts.push_back(rest.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
        if (slash == std::string_view::npos) break;
        from = slash + 1;
    }
    if (parts.size() < 3 || parts[1] != "versions") return {};
    return {std::string(parts[0]), std::string(parts[2])};
}

// The suffix is removed repeatedly and by case: "mods/a.jar.jar" gives "a", while "a.JAR" stays
// whole. A path that ends in a separator gives an empty name.
std::string file_stem_of(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
    while (last.ends_with(".jar")) last.remove_suffix(4);
    return std::string(last);
}

const std::string& pack_file_name(const std::string& name) {
    try {
        return content::checked_file_name(name);
    } catch (const Error&) {
        // A folder in the name would place the file anywhere in the game directory.
        throw Error(std::string(kBadFileNameKey) + "|" + name);
    }
}

PackEntries cf_entries(const std::vector<CfManifestFile>& required,
                                  const std::map<std::int64_t, CurseForgeFile>& metadata) {
    // Counted before anything is built, so that an incomplete answer is reported with its numbers:
    // 247 found of 250 names 3 dropped mods. An id listed twice counts twice on both sides and
    // makes two entries.
    std::size_t found = 0;
    for (const auto& f : required)
        if (metadata.contains(f.file_id)) ++found;
    if (found < required.size())
        throw Error(fmt::format("CurseForge returned metadata for only {} of {} required files; installing now "
                                "would silently drop {} mods",
                                found, required.size(), required.size() - found));
    PackEntries out;
    out.reserve(required.size());
    for (const auto& f : required) {
        // Cannot throw, since the count above has shown that each required id is present.
        const CurseForgeFile& file = metadata.at(f.file_id);
        PackEntry e;
        // Each file goes to "mods/", whatever kind of file it is. The name is checked first
        // because it becomes part of a path.
        e.path = "mods/" + pack_file_name(file.file_name);
        e.name = file.display_name ? *file.display_name : file_stem_of(file.file_name);
        e.url = file.download_url;
        e.project_id = std::to_string(f.project_id);
        e.version_id = std::to_string(file.id);
        e.display_name = file.display_name;
        e.source = "curseforge";
        e.size = file.file_length;
        out.push_back(e);
    }
    return out;
}

// An empty list leaves `store_` null, which size() reads as zero.
PackEntries::PackEntries(std::initializer_list<PackEntry> entries) {
    for (const PackEntry& e : entries) push_back(e);
}

PackEntries::PackEntries(const std::vector<PackEntry>& entries) {
    for (const PackEntry& e : entries) push_back(e);
}

// Both writers, reserve and push_back, get the store here, so a change never shows in another copy
// of the list. A sole owner writes in place; a shared store is copied whole first. Copied blocks
// need not keep their spare room, so the next push_back may start a new block.
PackEntries::Store& PackEntries::own() {
    if (!store_)
        store_ = std::make_shared<Store>();
    else if (store_.use_count() > 1)
        store_ = std::make_shared<Store>(*store_);
    return *store_;
}

// Makes room for the records only, not for their text. On a shared list this already makes the
// separate copy.
void PackEntries::reserve(std::size_t entries) {
    own().records.reserve(entries);
}

void PackEntries::push_back(const PackEntry& e) {
    const auto text_of = [](const std::optional<std::string>& s) { return s ? std::string_view(*s) : std::string_view(); };
    // The order of these eight strings is the storage format: operator[] reads them back by
    // position, so both must change together. The same holds for the order of the flags below,
    // which become bits 0 to 4.
    const std::string_view strings[kStrings] = {e.path,           e.name,   text_of(e.url),  text_of(e.project_id),
                                                text_of(e.version_id), text_of(e.display_name), e.source, text_of(e.digest)};
    const bool present[] = {e.url.has_value(), e.project_id.has_value(), e.version_id.has_value(),
                            e.display_name.has_value(), e.digest.has_value()};
    Record r;
    r.size = e.size;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < kStrings; ++i) {
        // The strings come from an index of at most 64 MiB or an answer of bounded size.
        if (strings[i].size() > kBlockBytes * 64) throw Error("A modpack file entry is too large");
        // The limit above is 64 MiB a string, so a length fits in 32 bits. Eight such strings come
        // to 512 MiB at most, which keeps offsets in range as well.
        r.lengths[i] = static_cast<std::uint32_t>(strings[i].size());
        bytes += strings[i].size();
    }
    for (std::size_t i = 0; i < std::size(present); ++i)
        if (present[i]) r.present |= static_cast<std::uint8_t>(1u << i);
    Store& s = own();
    // An entry's strings all go into one block, so a single offset finds them. With 100 bytes
    // left, an entry of 130 starts a new block and the rest stays unused; an entry of 3 MiB gets a
    // block of that size.
    if (s.blocks.empty() || s.blocks.back().capacity() - s.blocks.back().size() < bytes) {
        s.blocks.emplace_back().reserve(std::max(kBlockBytes, bytes));
    }
    std::string& block = s.blocks.back();
    r.block = static_cast<std::uint32_t>(s.blocks.size() - 1);
    // Taken before the append, when the block's size is still the place where this entry's text
    // begins.
    r.offset = static_cast<std::uint32_t>(block.size());
    for (const std::string_view text : strings) block.append(text);
    s.records.push_back(r);
}

// `i` must be below size(); nothing checks it, and an empty list may have no store. The strings
// are copied out, so the entry stays valid when the list changes or goes away.
PackEntry PackEntries::operator[](std::size_t i) const {
    const Record& r = store_->records[i];
    std::string_view rest = std::string_view(store_->blocks[r.block]).substr(r.offset);
    std::string_view strings[kStrings];
    // Cuts the strings off the front one by one: with lengths 10 and 4, the path is the first 10
    // bytes from the offset and the name the next 4.
    for (std::size_t k = 0; k < kStrings; ++k) {
        strings[k] = rest.substr(0, r.lengths[k]);
        rest.remove_prefix(r.lengths[k]);
    }
    // An unset string and an empty one both have length 0; only the bit tells them apart. The
    // digest is string 7 but bit 4, because path, name and source have no bit.
    const auto optional = [&](std::size_t bit, std::string_view text) {
        return (r.present >> bit) & 1u ? std::optional<std::string>(text) : std::nullopt;
    };
    return PackEntry{.path = std::string(strings[0]),
                     .name = std::string(strings[1]),
                     .url = optional(0, strings[2]),
                     .project_id = optional(1, strings[3]),
                     .version_id = optional(2, strings[4]),
                     .display_name = optional(3, strings[5]),
                     .source = std::string(strings[6]),
                     .size = r.size,
                     .digest = optional(4, strings[7])};
}

// Compares the entries as built, not the stores, since equal lists may have their text spread over
// blocks differently.
bool operator==(const PackEntries& a, const PackEntries& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

awaitable<PackContents> read_pack_contents(std::string source, const zip::Archive& archive) {
    if (source == "curseforge") co_return co_await curseforge_contents(archive);
    // The whole Modrinth read, entries included, is one blocking task; the CurseForge branch is a
    // coroutine because it also waits for the network.
    const auto read = [&archive] { return mrpack_contents(archive); };
    co_return co_await runtime::spawn_blocking(read);
}

awaitable<PackContents> read_pack_contents(std::string source, std::string_view archive) {
    // Kept in the coroutine's frame, so the archive outlives the awaited call, as the other
    // overload requires.
    const zip::Archive held = archive_of(archive, texts_of(source));
    co_return co_await read_pack_contents(std::move(source), held);
}

}  // namespace wrenfold::modification::modpacks
