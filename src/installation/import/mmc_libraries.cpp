/*
 * Rewrites one library entry of a component patch so that the launch can find the jar below its
 * libraries folder. An entry marked as local has its jar copied out of the instance and gets a new
 * entry with the matching path. Another entry is returned as it was, except that a missing
 * artifact path is filled in from its download URL. Problems with a copy are logged and do not
 * stop the caller.
 */
#include "installation/import/mmc_libraries.hpp"

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "installation/import/common.hpp"
#include "installation/import/library_path.hpp"
#include "model/maven_path.hpp"
#include "platform/digest/digest.hpp"
#include "platform/log.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::import::mmc {

namespace fs = std::filesystem;
namespace maven = wrenfold::model::maven;

namespace {

const auto& logger() {
    static const auto log = log::get("installation::import::mmc");
    return log;
}

using text::split;

// The Maven path of a coordinate whose pieces (and the path made of them) can
// only name a place below a libraries folder.
std::optional<maven::MavenPath> local_path(const std::string& name) {
    // A coordinate needs at least group, artifact and version. The pieces are tested before the
    // path is built and the path's own parts again afterwards, because the dots of the group
    // become folders: "com.x:lib:1.0" leads to "com/x/lib/1.0".
    const auto pieces = split(name, ':');
    if (pieces.size() < 3) return std::nullopt;
    for (std::size_t i = 0; i < pieces.size() && i < 4; ++i)
        if (!common::is_plain_name(pieces[i])) return std::nullopt;
    auto path = maven::maven_path(name);
    if (!path || !common::is_plain_name(path->file_name)) return std::nullopt;
    for (const auto part : split(path->directory, '/'))
        if (!common::is_plain_name(part)) return std::nullopt;
    return path;
}

const json::Value* member(const json::Value& v, std::string_view key) {
    return v.is_object() ? v.find(key) : nullptr;
}

json::Value* member(json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto& members = v.members();
    // Searches from the back, so with duplicate keys the last one is found and changed.
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

bool same_content(const fs::path& a, const fs::path& b) {
    try {
        return digest::hash_file(digest::Algorithm::Sha256, a) == digest::hash_file(digest::Algorithm::Sha256, b);
    } catch (const std::exception&) {
        // A file that cannot be hashed counts as different, which in add_library leads to a
        // warning and not to a replacement.
        return false;
    }
}

// Adds `target` as a copy of `source`; a file already at `target` stays.
void add_library(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    // symlink_status does not follow links, so even a link that leads nowhere counts as existing
    // and stays. The same goes for a target whose state cannot be read.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
        if (!same_content(source, target))
            logger()->warn("Kept the existing library {}, which differs from the instance's copy",
                           text::display(target));
        return;
    }
    // The error code is not looked at here: if the folder could not be made, the copy into it
    // throws and is logged below.
    fs::create_directories(target.parent_path(), ec);
    // Copied beside and linked in, so a jar appears whole or not at all and
    // one that appeared meanwhile is not replaced.
    const fs::path temp = paths::unique_temp_beside(target);
    try {
        fs::copy_file(source, temp, fs::copy_options::overwrite_existing);
        // Unlike a rename, link fails with EEXIST when the target is there, and that outcome is
        // accepted quietly. It needs both names on one file system, which is why the temporary
        // file lies beside the target.
        if (::link(temp.c_str(), target.c_str()) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), text::display(target));
    } catch (const std::exception& e) {
        logger()->warn("Failed to copy local library {}: {}", text::display(target.filename()), e.what());
    }
    // Removes only the temporary name; after a successful link the data lives on as the target.
    // After a failure this clears away a partial copy.
    fs::remove(temp, ec);
}

// Builds the entry anew from the name and path; no other key of the patch's entry is carried over.
json::Value local_entry(const std::string& name, const maven::MavenPath& path) {
    using json::Value;
    Value artifact = Value::object({{"path", Value::string(path.directory + "/" + path.file_name)},
                                    {"sha1", Value::string("")},
                                    {"size", Value::number("0", true)},
                                    {"url", Value::string("")}});
    return Value::object({{"downloads", Value::object({{"artifact", std::move(artifact)}})},
                          {"name", Value::string(name)}});
}

}  // namespace

json::Value rewrite_library(const fs::path& instance_dir, const fs::path& libraries_dir, const json::Value& entry) {
    const json::Value* name_value = member(entry, "name");
    const std::string name = name_value && name_value->is_string() ? name_value->as_string() : std::string();
    const json::Value* hint = member(entry, "MMC-hint");

    // A local library whose name gives no usable path falls through and is handled like a
    // downloaded one.
    if (hint && hint->is_string() && hint->as_string() == "local")
        if (const auto path = local_path(name)) {
            // The instance keeps its jars flat while the target is nested: "libraries/lib-1.0.jar"
            // goes to "com/x/lib/1.0/lib-1.0.jar".
            const fs::path source = instance_dir / "libraries" / path->file_name;
            const fs::path target = libraries_dir / path->directory / path->file_name;
            std::error_code ec;
            const auto status = fs::status(source, ec);
            if (!ec && status.type() != fs::file_type::not_found)
                add_library(source, target);
            else
                logger()->warn("Local library not found in instance: {}", text::display(source));
            // Returned even when the jar was missing or could not be copied; only the log tells of
            // it.
            return local_entry(name, *path);
        }

    json::Value out = entry;
    json::Value* downloads = member(out, "downloads");
    json::Value* artifact = downloads ? member(*downloads, "artifact") : nullptr;
    if (!artifact || !artifact->is_object()) return out;
    const json::Value* path = member(*artifact, "path");
    // A path that is already given is kept, even if the URL would lead to another one.
    if (path && path->is_string() && !path->as_string().empty()) return out;
    const json::Value* url = member(*artifact, "url");
    if (!url || !url->is_string()) return out;
    const auto library_path = common::url_to_library_path(url->as_string());
    if (!library_path) return out;
    // An empty or non-string path is replaced in place, since appending would leave the key twice.
    if (json::Value* p = member(*artifact, "path"))
        *p = json::Value::string(*library_path);
    else
        artifact->members().emplace_back("path", json::Value::string(*library_path));
    return out;
}

}  // namespace wrenfold::installation::import::mmc
