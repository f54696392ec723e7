// The oldest Forge builds are archives of classes to lay over the client jar:
// the merged jar becomes the client jar of the Forge version.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include <fmt/format.h>

#include "game/downloader/error.hpp"
#include "game/downloader/modloader/forge_installer.hpp"
#include "game/downloader/modloader/loader_util.hpp"
#include "platform/error_subject.hpp"
#include "platform/unique_fd.hpp"

namespace wrenfold::game::downloader::modloader::forge_downloader {

namespace fs = std::filesystem;
using error::ClientDownloaderError;

namespace {


// Lays an old Forge archive over a client jar and installs the result as the jar of the Forge
// version. One blocking job creates the folders and picks the client jar, and a second writes the
// merged jar to a temporary file and renames it into place. The merge first collects the names
// both archives have, then copies the client without them and the Forge archive after it, so no
// shared name is written twice. The Forge archive must already be in the libraries folder.
zip::Archive open_zip(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ClientDownloaderError::io(os_failure("", path, errno));
    // Closes the descriptor when this function returns or throws; the returned archive is still
    // read from after that.
    const UniqueFd owned(fd);
    try {
        return zip::Archive::from_fd(owned.get());
    } catch (const std::exception& e) {
        fail(fmt::format("Failed to open zip file {}", text::display(path)), classify(e), text::display(path));
    }
}

// A bare file name such as "a.jar" has an empty parent, which is reported here instead of being
// passed on as a folder to create.
fs::path parent_of(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (parent.empty()) fail(fmt::format("Failed to resolve parent directory for {}", text::display(path)));
    return parent;
}

}  // namespace

void copy_entries_skipping_meta_inf(const zip::Archive& from, zip::Writer& to, const std::vector<std::string>& skip) {
    // The set holds views into the strings of "skip", which outlive it for the length of this
    // call.
    const std::unordered_set<std::string_view> skipped(skip.begin(), skip.end());
    for (std::size_t i = 0; i < from.size(); ++i) {
        const zip::Entry& entry = from.entry(i);
        // META-INF is dropped because a jar's signature data lives there, and it would not match
        // classes replaced by the merge.
        if (!is_enclosed_entry_name(entry.name) || first_component_is(entry.name, "META-INF")) continue;
        if (skipped.contains(entry.name)) continue;
        if (entry.is_directory()) {
            to.add_directory(entry.name);
            continue;
        }
        if (is_symlink_entry(entry)) continue;
        // The entry's stored data is taken over as it is, without unpacking and compressing it
        // again.
        to.copy_raw(from, i);
    }
}

void merge_legacy_archive(const fs::path& forge_archive, const fs::path& client_jar, const fs::path& temp_jar) {
    const zip::Archive forge = open_zip(forge_archive);
    const zip::Archive client = open_zip(client_jar);
    // Truncates a temporary jar that an interrupted merge may have left, so no old bytes remain in
    // the new one.
    const int fd = ::open(temp_jar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw ClientDownloaderError::io(os_failure("Failed to create", temp_jar, errno));
    const UniqueFd out(fd);
    // The archive's classes are the point of the merge: they win over the client's.
    std::vector<std::string> replaced;
    // Directories are collected too. If both archives have "a.class" and "net/", the client copy
    // leaves both out and the Forge copy writes them once; a name written twice would make the
    // writer throw.
    for (const zip::Entry& entry : forge.entries())
        if (client.find(entry.name)) replaced.push_back(entry.name);
    try {
        zip::Writer writer(out.get());
        copy_entries_skipping_meta_inf(client, writer, replaced);
        copy_entries_skipping_meta_inf(forge, writer);
        writer.finish();
    } catch (const zip::ZipError& e) {
        throw ClientDownloaderError::zip(e.what(), classify(e));
    }
    // The data is flushed before the caller renames the file, so that a crash cannot leave the
    // final name on a half-written jar.
    if (::fsync(out.get()) != 0) throw ClientDownloaderError::io(os_failure("Failed to write", temp_jar, errno));
}

boost::asio::awaitable<void> merge_legacy_forge(fs::path launch_dir, std::string game_version,
                                                std::string forge_version, std::string classifier) {
    const std::string id = fmt::format("{}-forge-{}", game_version, forge_version);
    const std::string libraries = text::display(launch_dir / "libraries");
    const std::string versions = text::display(launch_dir / "versions");
    const fs::path forge_archive = fmt::format("{}/net/minecraftforge/forge/{}-{}/forge-{}-{}-{}.zip", libraries,
                                              game_version, forge_version, game_version, forge_version, classifier);
    const fs::path target = fmt::format("{}/{}/{}.jar", versions, id, id);
    const fs::path temp_jar = fmt::format("{}/{}/{}.tmp.jar", versions, id, id);

    auto prepare = [&] {
        create_dirs(parent_of(target));
        create_dirs(parent_of(forge_archive));
        // With the error code overload a failed check does not throw; it counts as no earlier
        // merge, and the vanilla jar is chosen.
        std::error_code ec;
        // Nothing writes a Forge client jar before the merge: start from the
        // vanilla one unless an earlier merge's is there.
        if (fs::is_regular_file(target, ec)) return target;
        // The explicit type is needed: both returns of the lambda must deduce to the same one.
        return fs::path(fmt::format("{}/{}/{}.jar", versions, game_version, game_version));
    };
    const fs::path client_jar = co_await blocking(std::move(prepare));

    // On a repeated merge the client jar is the target itself. Reading it while writing is
    // possible only because the output goes to the temporary file, which shares its folder, so the
    // rename stays within one file system.
    auto merge = [&] {
        merge_legacy_archive(forge_archive, client_jar, temp_jar);
        // Renamed over the old jar: there is never a moment without one.
        if (::rename(temp_jar.c_str(), target.c_str()) != 0)
            throw ClientDownloaderError::io(os_failure("Failed to replace", target, errno));
    };
    co_await blocking(std::move(merge));
}

}  // namespace wrenfold::game::downloader::modloader::forge_downloader
