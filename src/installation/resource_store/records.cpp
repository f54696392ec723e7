/*
 * Turns names, paths and digests into the forms the index and the store folders use, reads and
 * writes the index's digest sets and pins, and builds the store's errors. Blob paths join
 * domain_name and fanout_of, so a change to either moves where existing blobs are looked for. A
 * folder's record keys start with the text from reconcile_prefix, and prefix_in relies on its
 * closing colon to find the folder part of a key again. Apart from the logger, nothing here keeps
 * state.
 */
#include "installation/resource_store/records.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "config/folders.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::resource_store {

namespace fs = std::filesystem;

// Looked up once, on the first call, and shared from then on.
const std::shared_ptr<spdlog::logger>& logger() {
    static const auto log = log::get("installation::resource_store");
    return log;
}

std::string_view domain_name(Domain domain) {
    return json::enum_name(domain);
}

std::optional<Domain> domain_named(std::string_view name) {
    for (Domain d : kDomains)
        if (domain_name(d) == name) return d;
    return std::nullopt;
}

std::optional<Domain> domain_for(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
        if (p == path.end() || *p != *r) return std::nullopt;
    }
    if (p == path.end()) return std::nullopt;
    const std::string& first = p->native();
    if (!text::is_valid_utf8(first)) return std::nullopt;
    return domain_named(first);
}

// "ab12" gives "ab"; "a" is too short and gives "__".
std::string fanout_of(std::string_view digest) {
    if (digest.size() < 2) return "__";
    // The two bytes must end on a character boundary.
    if (digest.size() > 2 && (static_cast<unsigned char>(digest[2]) & 0xC0) == 0x80) return "__";
    if (!text::is_valid_utf8(digest.substr(0, 2))) return "__";
    return std::string(digest.substr(0, 2));
}

fs::path store_path_in(const fs::path& root, Domain domain, std::string_view digest) {
    return root / domain_name(domain) / fanout_of(digest) / std::string(digest);
}

bool is_shared_archive(const fs::path& name) {
    const fs::path file = name.filename();
    std::string_view s = file.native();
    constexpr std::string_view disabled = ".disabled";
    // One suffix is taken off, no more: a.jar.disabled is judged as a.jar, while
    // a.jar.disabled.disabled is refused.
    if (s.ends_with(disabled)) s.remove_suffix(disabled.size());
    // The strict size comparison refuses a bare ".jar", which has no name before its extension.
    const auto has = [&](std::string_view ext) { return s.size() > ext.size() && s.ends_with(ext); };
    return has(".jar") || has(".zip");
}

std::string reconcile_prefix(const fs::path& folder) {
    std::string out = text::display(folder);
    std::replace(out.begin(), out.end(), '\\', '/');
    // The colon closes the folder name, so the prefix of /g/mods does not also match the records
    // of /g/mods2.
    out += ':';
    return out;
}

std::optional<std::string> prefix_in(std::string_view key, const std::unordered_set<std::string>& prefixes) {
    if (prefixes.empty()) return std::nullopt;
    // A folder path may hold a colon itself, so each one is tried from the left: for
    // C:/g/mods:a.jar the candidates are "C:" and then "C:/g/mods:", and the first found in the
    // set wins.
    for (std::size_t pos = key.find(':'); pos != std::string_view::npos; pos = key.find(':', pos + 1)) {
        std::string candidate(key.substr(0, pos + 1));
        if (prefixes.contains(candidate)) return candidate;
    }
    return std::nullopt;
}

fs::path component_form(const fs::path& path) {
    fs::path out;
    for (const auto& part : path) {
        // A trailing separator yields an empty last component, so /a/./b/ becomes /a/b; ".." is
        // kept.
        if (part.empty() || part == ".") continue;
        out /= part;
    }
    return out;
}

DigestSet DigestSetCodec::read(const json::Value& v) {
    DigestSet out;
    for (auto& s : json::read<std::vector<std::string>>(v)) out.insert(std::move(s));
    return out;
}

void DigestSetCodec::write(json::Writer& w, const DigestSet& set) {
    w.begin_array();
    // The set has no order, so equal sets may be written as differently ordered arrays.
    for (const auto& s : set) w.string(s);
    w.end_array();
}

std::unordered_map<std::string, DigestSet> PinsCodec::read(const json::Value& v) {
    if (!v.is_object()) json::invalid_type(v, "a map");
    std::unordered_map<std::string, DigestSet> out;
    for (const auto& [key, item] : v.members()) {
        try {
            out.insert_or_assign(key, DigestSetCodec::read(item));
        } catch (const json::Error& e) {
            // Passes the key along with the error, to place the failure within the map.
            e.rethrow_within(key);
        }
    }
    return out;
}

void PinsCodec::write(json::Writer& w, const std::unordered_map<std::string, DigestSet>& pins) {
    w.begin_object();
    for (const auto& [key, set] : pins) {
        w.key(key);
        DigestSetCodec::write(w, set);
    }
    w.end_object();
}

fs::path StoreRegistry::get_file_path() {
    return config::folders::FILE_UTIL->launcher_dir / "store-roots.json";
}

StoreError StoreError::degraded() {
    return {Kind::Degraded, "the resource store index is degraded and cannot be trusted"};
}

StoreError StoreError::held_by_other_process(const fs::path& root) {
    return {Kind::HeldByOtherProcess,
            fmt::format("the resource store at {} is held by another process", text::display(root)), root};
}

StoreError StoreError::content_dir_missing(const fs::path& dir) {
    return {Kind::ContentDirMissing, fmt::format("content directory {} does not exist", text::quoted(dir)), dir};
}

// Takes over the text of `e` and its class from classify; path() stays empty.
StoreError StoreError::io(const std::exception& e) {
    return {Kind::Io, e.what(), {}, classify(e)};
}

void throw_os_error(int code) {
    throw IoError(std::error_code(code, std::system_category()), text::os_error(code));
}

void throw_os_error(int code, const fs::path& path) {
    throw IoError(std::error_code(code, std::system_category()),
                  fmt::format("{}: {}", text::display(path), text::os_error(code)));
}

void throw_invalid_input(std::string text) {
    throw IoError(std::make_error_code(std::errc::invalid_argument), std::move(text));
}

std::uint64_t now_nanos() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the unsigned cast below would turn
    // into a huge number.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace wrenfold::installation::resource_store
