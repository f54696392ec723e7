#include "installation/leftovers.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "config/folders.hpp"
#include "installation/commands.hpp"
#include "installation/fixture.hpp"

namespace wrenfold::installation {
namespace {

namespace fs = std::filesystem;
using wrenfold::testing::write_file;

class Leftovers : public wrenfold::testing::InstallationTest {};

// A kill during a mod's download leaves its part file in the content folder;
// the next start after an unclean end takes it, and only it: a player's file
// of the same shape whose name carries no identity of an unclean run stays.
TEST_F(Leftovers, AnUncleanStartRemovesTheContentDownloadsAKillLeft) {
    const std::string id = add_installation(model::Installation::make("Fold", "1.21")).id;
    const fs::path game = get_installation(id)->game_directory_path();
    const std::string run = "00001234cafef00d";
    const fs::path killed[] = {game / "mods" / (".a.jar.part-" + run + "0"),
                               game / "resourcepacks" / (".p.zip.part-" + run + "1a"),
                               game / "shaderpacks" / "nested" / (".s.zip.part-" + run + "2")};
    const fs::path kept[] = {game / "mods" / "a.jar", game / "mods" / ".notes.part-mine",
                             game / "mods" / ".b.jar.part-0123456789ab",
                             game / "resourcepacks" / ".q.zip.part-00001234cafef00e0",
                             game / "saves" / (".w.part-" + run + "3")};
    for (const auto& f : killed) write_file(f, "cut short");
    for (const auto& f : kept) write_file(f, "the player's");
    const auto later = std::chrono::system_clock::now() + std::chrono::minutes(1);

    // After a clean end the game folders are not walked.
    remove_leftovers(later, EarlierRuns{});
    for (const auto& f : killed) EXPECT_TRUE(fs::exists(f)) << f;

    remove_leftovers(later, EarlierRuns({run}, {}));
    for (const auto& f : killed) EXPECT_FALSE(fs::exists(f)) << f;
    for (const auto& f : kept) EXPECT_EQ(wrenfold::testing::read_file(f), "the player's") << f;
}

// The launcher's temporary folder holds its own folders and whatever else
// someone put there: only its own names go.
TEST_F(Leftovers, OnlyTheLaunchersOwnTemporaryFoldersGo) {
    const fs::path tmp = config::folders::temp_dir();
    const fs::path own = create_own_temp_dir((fs::create_directories(tmp), tmp));
    write_file(own / "pack" / "a.txt", "extracted");
    const fs::path kept[] = {tmp / "mine", tmp / "import-", tmp / "import-abc", tmp / "import-abcdef7",
                             tmp / "import-abc.ef"};
    for (const auto& d : kept) write_file(d / "notes.txt", "the player's");
    EXPECT_EQ(remove_abandoned_temp_dirs(tmp, std::chrono::system_clock::now() + std::chrono::minutes(1)), 1u);
    EXPECT_FALSE(fs::exists(own));
    for (const auto& d : kept) EXPECT_EQ(wrenfold::testing::read_file(d / "notes.txt"), "the player's") << d;
}

}  // namespace
}  // namespace wrenfold::installation
