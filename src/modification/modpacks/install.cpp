#include "modification/modpacks/install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "cancellation/cancellation.hpp"
#include "installation/commands.hpp"
#include "installation/removal.hpp"
#include "modification/content_download.hpp"
#include "modification/modpacks/contents.hpp"
#include "modification/modpacks/fetch.hpp"
#include "modification/modpacks/formats.hpp"
#include "modification/modpacks/journal.hpp"
#include "modification/modpacks/lock.hpp"
#include "modification/modpacks/logger.hpp"
#include "modification/modpacks/staging.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"
#include "platform/unicode/unicode.hpp"
#include "platform/zip/reader.hpp"

namespace wrenfold::modification::modpacks {

namespace {

namespace fs = std::filesystem;
using installation::model::Image;
using installation::model::ImageType;

// A fresh folder in the system's temporary directory, removed with its
// contents when the scope ends, whatever the outcome. It is held locked
// meanwhile, so that the start-up sweep leaves it alone.
class ScopedTempDir {
  public:
    static ScopedTempDir create() {
        std::string pattern = (temp_root() / (std::string(kTempDirPrefix) + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) {
            const int code = errno;
            throw os_failure("Failed to create a folder in", temp_root(), code);
        }
        const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);
        return ScopedTempDir(pattern, fd);
    }
    ScopedTempDir(ScopedTempDir&& o) noexcept : path_(std::exchange(o.path_, {})), fd_(std::exchange(o.fd_, -1)) {}
    ScopedTempDir& operator=(ScopedTempDir&&) = delete;
    ~ScopedTempDir() { remove(); }

    const fs::path& path() const { return path_; }
    void remove() noexcept {
        if (!path_.empty()) (void)paths::remove_tree(std::exchange(path_, {}));
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

  private:
    ScopedTempDir(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    fs::path path_;
    int fd_ = -1;
};

installation::model::Installation new_record(const InstallModpackArgs& args, const ModpackMeta& meta) {
    const bool named = args.installation_name && !unicode::trim(*args.installation_name).empty();
    auto record = installation::model::Installation::make(named ? *args.installation_name : args.modpack_name,
                                                           meta.mc_version);
    record.modloader = meta.modloader;
    if (args.icon_url) record.icon = Image{*args.icon_url, ImageType::Url};
    record.linked_modpack = installation::model::LinkedModpack{
        .source = args.source,
        .project_id = args.modpack_id,
        .version_id = meta.version_id,
        .name = args.modpack_name,
        .author = args.author,
        .icon_url = args.icon_url,
        .website_url = args.website_url,
        .version_number = meta.version_number,
    };
    return record;
}

// False when the installation could not be removed; the next start tries again.
// A game folder that was there before the install stays.
awaitable<bool> roll_back(std::string id, bool made_its_folder) {
    const auto folder = made_its_folder ? installation::FolderAction::Delete : installation::FolderAction::Keep;
    const auto remove = [id, folder] { (void)installation::remove_installation_now(id, folder); };
    try {
        co_await runtime::spawn_blocking(remove);
        co_return true;
    } catch (...) {
        logger()->error("Failed to roll back the failed modpack installation: {}", error_text(std::current_exception()));
    }
    co_return false;
}

// Everything after the archive is fetched: the new installation and its
// contents. `skipped` gets the pack's files that were left out.
awaitable<installation::model::Installation> install_into_new(const InstallModpackArgs& args,
                                                              const ModpackMeta& meta,
                                                              const fs::path& archive_path,
                                                              const cancellation::CancelWatch& cancel,
                                                              std::vector<content::SkippedFile>& skipped) {
    installation::model::Installation record = new_record(args, meta);
    // Written before the installation exists: a kill from here on is rolled back at the next start.
    const auto begin = [&record] { return InstallJournal::begin(record); };
    InstallJournal journal = co_await runtime::spawn_blocking(begin);
    // Listed before its files are in: not removable until the install has ended.
    std::optional<installation::BeingInstalled> installing;
    auto add = [&record, &journal, &installing] {
        try {
            // The record names the installation and whether its folder is new
            // before either is made; a failure to write it refuses the add.
            const auto accept = [&journal, &installing](const installation::model::Installation& r) {
                journal.adding(r);
                installing.emplace(r.id);
            };
            // A folder of the pack's name that is there already stays the
            // player's: the pack gets one of its own.
            return installation::add_installation(std::move(record), accept, installation::NewFolder::MustBeNew);
        } catch (...) {
            journal.finish();
            throw;
        }
    };
    const installation::model::Installation stored = co_await runtime::spawn_blocking(add);
    const fs::path game_dir = stored.game_directory_path();

    std::string failure;

    std::exception_ptr cause;  // kept for its kind
    try {
        const std::string source = args.source;
        const auto open = [source, archive_path] { return open_pack_archive(source, archive_path); };
        const zip::Archive archive = co_await runtime::spawn_blocking(open);
        auto reading = read_pack_contents(args.source, archive);
        PackContents contents = co_await std::move(reading);
        // Shares the packed entries with the placing (no copy of the list).
        const PackEntries entries = contents.entries;
        skipped = skipped_entries(entries);
        auto placing =
            install_pack_contents(archive, std::move(contents.entries), std::move(contents.override_prefixes),
                                  InstallTarget{game_dir, args.modpack_id, stored.id, args.modpack_name,
                                                cancel, journal.made_its_folder()});
        const std::vector<fs::path> written = co_await std::move(placing);
        const auto lock = [game_dir, meta, &entries, &journal, &written] {
            write_lock(game_dir, meta, entries, written);
            journal.finish();
        };
        co_await runtime::spawn_blocking(lock);
    } catch (...) {
        failure = error_text(std::current_exception());
        cause = std::current_exception();
    }
    if (failure.empty()) co_return stored;
    logger()->error("Modpack {} failed to install: {}", args.modpack_name, failure);
    const bool rolled_back = co_await roll_back(stored.id, journal.made_its_folder());
    if (rolled_back) {
        const auto done = [&journal] { journal.finish(); };
        co_await runtime::spawn_blocking(done);
    }
    skipped.clear();
    throw Error(failure, cause);
}

}  // namespace

awaitable<installation::model::Installation> install_modpack(InstallModpackArgs args) {
    cancellation::Registration registration = cancellation::register_operation(args.modpack_id);
    std::optional<installation::model::Installation> installed;
    std::vector<content::SkippedFile> skipped;
    std::string failure;
    std::exception_ptr cause;  // kept for its kind
    try {
        ScopedTempDir temp = ScopedTempDir::create();
        FetchRequest fetch{args.source,        args.modpack_id, args.modpack_id, args.modpack_name,
                           temp.path() / kArchiveName, registration.watch(), args.version_id};
        const fs::path archive_path = fetch.destination;
        auto fetching = fetch_archive(std::move(fetch));
        const ModpackMeta meta = co_await std::move(fetching);
        auto installing = install_into_new(args, meta, archive_path, registration.watch(), skipped);
        installed = co_await std::move(installing);
        const auto cleanup = [&temp] { temp.remove(); };
        co_await runtime::spawn_blocking(cleanup);
    } catch (...) {
        failure = error_text(std::current_exception());
        cause = std::current_exception();
    }
    registration.reset();
    content::emit_mod_phase(args.modpack_id, args.modpack_name, "done", std::nullopt, std::move(skipped));
    if (!installed) throw Error(failure, cause);
    co_return std::move(*installed);
}

}  // namespace wrenfold::modification::modpacks
