#pragma once

// The record a modpack installation keeps in the staging root while it runs
// ("install-{random}.json"), so that one cut short by a crash or a kill is
// rolled back at the next start instead of staying behind looking whole.
// Records are a few hundred bytes; one larger than 64 KiB
// (journal::kMaxRecordBytes) is unreadable and removed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "installation/model.hpp"
#include "platform/journal/journal.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::modification::modpacks {

struct InstallRecord {
    // None until the installation is added; then the record matches it by
    // its creation time and pack.
    std::optional<std::string> installation_id;
    installation::model::u128 create_time = 0;
    std::string source;
    std::string project_id;
    std::string version_id;
    // Whether nothing was at the installation's game folder before: only
    // then does undoing the install remove the folder. False in records
    // written before it was kept.
    bool made_its_folder = false;

    static constexpr std::string_view json_name = "InstallRecord";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using R = InstallRecord;
        using json::field;
        return std::make_tuple(field<&R::installation_id>("installation_id"),
                               field<&R::create_time>("create_time").required(),
                               field<&R::source>("source").required(),
                               field<&R::project_id>("project_id").required(),
                               field<&R::version_id>("version_id").required(),
                               field<&R::made_its_folder>("made_its_folder"));
    }
    friend bool operator==(const InstallRecord&, const InstallRecord&) = default;
};

// The record of one running installation. Dropping it leaves the file, as a
// kill would: only finish() removes it.
class InstallJournal {
  public:
    // Writes the record of `record` (a linked installation not added yet)
    // before anything else exists. Blocking; throws wrenfold::Error.
    static InstallJournal begin(const installation::model::Installation& record);
    InstallJournal(InstallJournal&& other) noexcept = default;
    InstallJournal& operator=(InstallJournal&&) = delete;

    // Names the installation about to be added (`record` has its id, nothing
    // of it exists yet) and whether its game folder is new. Blocking; throws
    // wrenfold::Error, leaving the record as it was, so that the add can be
    // refused before anything is made.
    void adding(const installation::model::Installation& record);
    // What adding() found: the install made its game folder.
    bool made_its_folder() const { return record_.made_its_folder; }
    // The installation is complete or rolled back. Blocking; never fails.
    void finish();

  private:
    InstallJournal(journal::Entry entry, InstallRecord record);
    journal::Entry entry_;
    InstallRecord record_;
};

// The installation a record names: the one with its id when it has one,
// else the only one with its creation time that follows its pack version;
// none otherwise.
std::optional<std::string> installation_of(const InstallRecord& record,
                                           const std::vector<installation::model::Installation>& installations);

// Rolls back the installation of every record in `root` that no
// installation of this process holds, then removes the record; an
// installation whose lock file already names the record's version was
// complete and stays. The rollback removes the game folder only when the
// record says the install made it. A failed rollback keeps its record for
// the next start. Blocking; never fails.
void recover_interrupted_installs(const std::filesystem::path& root);

// The start-up step: recover_interrupted_installs(staging_root()) off the runtime threads.
boost::asio::awaitable<void> recover_interrupted_installs();

}  // namespace wrenfold::modification::modpacks
