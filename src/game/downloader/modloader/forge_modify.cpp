// The installer copy that the runner starts: the profile says the launcher's
// version id, and the signature files are gone (a signed jar whose profile
// changed would no longer verify).

#include <unistd.h>

#include <limits>

#include <fmt/format.h>

#include "config/origins.hpp"
#include "game/downloader/client_downloader.hpp"
#include "game/downloader/error.hpp"
#include "game/downloader/modloader/forge_installer.hpp"
#include "game/downloader/modloader/loader_util.hpp"
#include "platform/json/indent.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/unique_fd.hpp"

namespace wrenfold::game::downloader::modloader::forge_downloader {

namespace {

using error::ClientDownloaderError;

// Rewrites a Forge installer jar entry by entry: signature files, links and unsafe names are
// dropped, install_profile.json is parsed, edited and written anew, and the rest is copied raw.
// The profile edits work in place on the JSON tree through small helpers that look up, remove and
// set members. A pointer from a lookup is valid only until members are added to or removed from
// the same object, so such changes come before the lookups. The member function at the end runs
// the work as a blocking job that owns both descriptors.
json::Value* member(json::Value& object, std::string_view key) {
    auto& members = object.members();
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

// Erases each member of that name, not just the last one, so no earlier duplicate comes to light
// afterwards.
void remove_member(json::Value& object, std::string_view key) {
    std::erase_if(object.members(), [&](const json::Value::Member& m) { return m.first == key; });
}

// Keeps the place of an existing member and replaces its value; otherwise the member is added at
// the end, which can move the others in memory.
void set_member(json::Value& object, std::string_view key, json::Value value) {
    if (json::Value* existing = member(object, key)) {
        *existing = std::move(value);
        return;
    }
    object.members().emplace_back(std::string(key), std::move(value));
}

// For example {"name": "x", "serverreq": true} becomes {"name": "x", "clientreq": true}, and a
// clientreq of false is turned to true.
void make_client_side(json::Value& library) {
    remove_member(library, "serverreq");
    set_member(library, "clientreq", json::Value::boolean(true));
}

std::string forge_maven() { return config::origins::get("forge_maven").value_or("https://maven.minecraftforge.net"); }
// "/maven" belongs to the prefix that is cut off: a library at "/maven/net/x.jar" on the file
// server ends up at "/net/x.jar" below the root of the Forge maven.
std::string forge_file_server() {
    return config::origins::get("forge_files").value_or("https://files.minecraftforge.net") + "/maven";
}

// `url` moved from `prefix` onto the Forge maven; false when it does not start with it.
bool rebase(std::string& url, const std::string& prefix) {
    if (!url.starts_with(prefix)) return false;
    url = forge_maven() + url.substr(prefix.size());
    return true;
}

std::string zip_debug(const std::exception& e) { return fmt::format("ZipError({})", text::quoted(std::string_view(e.what()))); }

// "META-INF/FORGE.SF" and "META-INF/FORGE.RSA" match, while "META-INF/MANIFEST.MF" does not and
// stays in the copy. Files with these endings outside META-INF are kept.
bool is_signature_file(std::string_view name) {
    if (!first_component_is(name, "META-INF")) return false;
    if (name.size() <= 3) return false;
    return name.ends_with(".SF") || name.ends_with(".RSA") || name.ends_with(".DSA") || name.ends_with(".EC");
}

}  // namespace

void edit_install_profile(json::Value& profile, std::string_view version_id) {
    // Anything but an object with members is left as it is and raises no error; the caller still
    // writes it back.
    if (!profile.is_object() || profile.members().empty()) return;
    const auto log = forge_logger();
    // Only a string that is already there is replaced. A profile without this field does not gain
    // one, and the same goes for install.target below.
    if (json::Value* version = member(profile, "version"); version && version->is_string()) {
        version->as_string() = std::string(version_id);
        log->debug("Modified version field to {}", version_id);
    }
    if (json::Value* install = member(profile, "install"); install && install->is_object()) {
        if (json::Value* target = member(*install, "target"); target && target->is_string()) {
            target->as_string() = std::string(version_id);
            log->debug("Modified install.target field to {}", version_id);
        }
    }
    if (json::Value* libraries = member(profile, "libraries"); libraries && libraries->is_array()) {
        auto& items = libraries->items();
        for (std::size_t i = 0; i < items.size(); ++i) {
            json::Value& library = items[i];
            if (!library.is_object()) continue;
            // Has to run before the lookups that follow: it removes and adds members of this
            // library, which could leave pointers taken earlier dangling.
            make_client_side(library);
            json::Value* downloads = member(library, "downloads");
            json::Value* artifact = downloads && downloads->is_object() ? member(*downloads, "artifact") : nullptr;
            json::Value* url = artifact && artifact->is_object() ? member(*artifact, "url") : nullptr;
            if (url && url->is_string() && rebase(url->as_string(), forge_maven()))
                log->debug("Modified libraries[{}].download.artifact.url field", i);
            if (json::Value* plain = member(library, "url"); plain && plain->is_string()) {
                if (rebase(plain->as_string(), forge_maven())) log->debug("Modified libraries[{}].url field", i);
                if (rebase(plain->as_string(), forge_file_server())) log->debug("Modified libraries[{}].url field", i);
            }
        }
    }
    if (json::Value* info = member(profile, "versionInfo"); info && info->is_object()) {
        if (json::Value* libraries = member(*info, "libraries"); libraries && libraries->is_array()) {
            for (json::Value& library : libraries->items()) {
                // Unlike in the top-level list, a library with neither flag is left alone here;
                // only those marked for a side are switched to the client.
                if (!library.is_object() || (!member(library, "clientreq") && !member(library, "serverreq"))) continue;
                make_client_side(library);
            }
        }
    }
}

void modify_installer(int installer_fd, int output_fd, std::string_view version_id) {
    // Optional so that the archive can be opened inside the try block, with its own error text,
    // and still be used after it.
    std::optional<zip::Archive> archive;
    try {
        archive.emplace(zip::Archive::from_fd(installer_fd));
    } catch (const std::exception& e) {
        throw ClientDownloaderError::unknown("Failed to open Forge installer", classify(e));
    }
    const auto log = forge_logger();
    log->debug("Opening file");
    zip::Writer out(output_fd);
    log->debug("Reading file");
    for (std::size_t i = 0; i < archive->size(); ++i) {
        const zip::Entry& entry = archive->entry(i);
        // Signature files go because the edited profile would no longer match the digests they
        // hold.
        if (!is_enclosed_entry_name(entry.name) || is_signature_file(entry.name)) continue;
        if (entry.is_directory()) {
            try {
                out.add_directory(entry.name);
            } catch (const std::exception& e) {
                throw ClientDownloaderError::unknown(fmt::format("Failed to create directory {}", zip_debug(e)), classify(e));
            }
            continue;
        }
        if (is_symlink_entry(entry)) continue;
        // Only the profile at the root of the jar matches; an entry of that name in a folder is
        // copied raw like the others.
        if (entry.name == "install_profile.json") {
            std::string text;
            try {
                text = archive->read(i, std::numeric_limits<std::uint64_t>::max());
            } catch (const std::exception& e) {
                throw ClientDownloaderError::io(e.what(), classify(e));
            }
            std::string edited;
            try {
                // Parsing, editing and writing back share one try block, so a failure in any of
                // them is reported as a JSON error, and the profile is not added to the copy.
                json::Value profile = json::parse(text);
                edit_install_profile(profile, version_id);
                edited = json::indent(json::to_text(profile), json::KeyOrder::Sorted);
            } catch (const std::exception& e) {
                throw ClientDownloaderError::json(e.what(), classify(e));
            }
            try {
                // Added as a new file, since the edited text differs from the stored data and a
                // raw copy would bring back the old profile.
                out.add_file("install_profile.json", edited);
            } catch (const std::exception& e) {
                throw ClientDownloaderError::zip(e.what(), classify(e));
            }
            continue;
        }
        try {
            out.copy_raw(*archive, i);
        } catch (const std::exception& e) {
            throw ClientDownloaderError::unknown(fmt::format("Failed to copy file {}", zip_debug(e)), classify(e));
        }
    }
    try {
        // Completes the archive with its central directory, without which readers could not open
        // it, so it has to follow the last entry and precede the flush.
        out.finish();
    } catch (const std::exception& e) {
        throw ClientDownloaderError::zip(e.what(), classify(e));
    }
    (void)::fsync(output_fd);
}

}  // namespace wrenfold::game::downloader::modloader::forge_downloader

namespace wrenfold::game::downloader::client_downloader {

awaitable<void> DownloadForge::download_forge_modify(UniqueFd installer, UniqueFd output,
                                                     std::string version_id) {
    // The descriptors are moved into the job and so live as long as it does. It is mutable because
    // its body moves them out of the captures, which also means it can run only once.
    auto job = [installer = std::move(installer), output = std::move(output),
                      version_id = std::move(version_id)]() mutable {
        // Both files close with the job, whatever its outcome.
        const UniqueFd in = std::move(installer), out = std::move(output);
        modloader::forge_downloader::modify_installer(in.get(), out.get(), version_id);
    };
    co_await modloader::blocking(std::move(job));
}

}  // namespace wrenfold::game::downloader::client_downloader
