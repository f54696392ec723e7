#include "installation/leftovers.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "installation/commands.hpp"
#include "installation/fixture.hpp"

namespace wrenfold::installation {
namespace {

namespace fs = std::filesystem;
using wrenfold::testing::write_file;

class Leftovers : public wrenfold::testing::InstallationTest {};

// A kill during a mod's download leaves its part file in the content folder;
// the next start after an unclean end takes it, and only it.
TEST_F(Leftovers, AnUncleanStartRemovesTheContentDownloadsAKillLeft) {
    const std::string id = add_installation(model::Installation::make("Fold", "1.21")).id;
    const fs::path game = get_installation(id)->game_directory_path();
    const fs::path killed[] = {game / "mods" / ".a.jar.part-0123456789ab",
                               game / "resourcepacks" / ".p.zip.part-abcdef012345",
                               game / "shaderpacks" / "nested" / ".s.zip.part-fedcba987654"};
    const fs::path kept[] = {game / "mods" / "a.jar", game / "mods" / ".notes.part-mine", game / "saves" / ".w.part-0123456789ab"};
    for (const auto& f : killed) write_file(f, "cut short");
    for (const auto& f : kept) write_file(f, "the player's");
    const auto later = std::chrono::system_clock::now() + std::chrono::minutes(1);

    // After a clean end the game folders are not walked.
    remove_leftovers(later, false);
    for (const auto& f : killed) EXPECT_TRUE(fs::exists(f)) << f;

    remove_leftovers(later, true);
    for (const auto& f : killed) EXPECT_FALSE(fs::exists(f)) << f;
    for (const auto& f : kept) EXPECT_EQ(wrenfold::testing::read_file(f), "the player's") << f;
}

}  // namespace
}  // namespace wrenfold::installation
