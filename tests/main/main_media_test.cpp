/*
 * Checks how media files are added, listed, selected and deleted, using real files in the
 * configuration's media folder. Adding copies a source under a cleaned and free name; selecting
 * keeps that name in COMMON_CONFIG and in the settings file; deleting clears both file and
 * selection. Folder and configuration are shared by the whole process, and the second test expects
 * the folder not to exist yet, so it cannot follow the first in one process.
 */
#include "main/main_media.hpp"

#include <gtest/gtest.h>

#include "config/common_config.hpp"
#include "main/video_server.hpp"
#include "platform/document/document.hpp"
#include "platform/error_subject.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/text.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::main {
namespace {

namespace fs = std::filesystem;
using config::common_config::COMMON_CONFIG;
using config::common_config::CommonConfiguration;

// Gives "" when f returns normally, so a comparison with an expected message also fails if nothing
// was thrown.
std::string failure(auto&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(MainMedia, AddingNamesCopiesWithoutClashes) {
    testing::TempDir src;
    for (const char* n :
         {"Clip.MP4", "???.gif", ".hidden.png", "( x ).webm", "Ünïcode clip!.png", "readme", "a.TXT"})
        testing::write_file(src / n, "data");
    // The rows run in order on one folder: the second and third Clip.MP4 find the name taken and
    // get (1) and (2). Extensions become lower case, and a stem with nothing usable left turns
    // into "media".
    const std::pair<const char*, const char*> added[] = {
        {"Clip.MP4", "Clip.mp4"},
        {"Clip.MP4", "Clip (1).mp4"},
        {"Clip.MP4", "Clip (2).mp4"},
        {"???.gif", "media.gif"},
        {".hidden.png", "hidden.png"},
        {"( x ).webm", "x.webm"},
        {"Ünïcode clip!.png", "Ünïcode clip.png"},
    };
    for (const auto& [from, stored] : added) {
        const MainMedia m = add_main_media((src / from).string());
        EXPECT_EQ(m.name, stored);
        EXPECT_EQ(testing::read_file(CommonConfiguration::media_dir() / stored), "data");
    }
    EXPECT_EQ(add_main_media((src / "Clip.MP4").string()).kind, "video");
    EXPECT_EQ(failure([&] { add_main_media((src / "readme").string()); }), "file has no extension");
    EXPECT_EQ(failure([&] { add_main_media((src / "a.TXT").string()); }), "unsupported media type: txt");
    // A source that cannot be read is named, and its kind kept.
    try {
        add_main_media((src / "gone.png").string());
        ADD_FAILURE() << "a missing file was added";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to read the media file " + text::quoted(src / "gone.png") +
                                             ": No such file or directory (os error 2)");
        EXPECT_EQ(e.error_kind(), ErrorKind::File);
        EXPECT_EQ(e.subject(), (src / "gone.png").string());
    }

    // A dangling link under the first free name is never written through.
    const fs::path media = CommonConfiguration::media_dir();
    // A plain existence check follows the link, finds no target and would take the name for free.
    // Copying to it would then create target-outside.gif outside the media folder.
    fs::create_symlink(src / "target-outside.gif", media / "fresh.gif");
    testing::write_file(src / "fresh.gif", "new");
    EXPECT_EQ(add_main_media((src / "fresh.gif").string()).name, "fresh (1).gif");
    EXPECT_FALSE(fs::exists(src / "target-outside.gif"));
}

TEST(MainMedia, EntriesListsAndSelection) {
    const auto port = video_server_port();
    ASSERT_TRUE(port);
    // No such file was made here: the entry is built from the name alone, with the space and the
    // parentheses percent-encoded.
    const MainMedia e = main_media_entry("My Clip (1).mp4");
    EXPECT_TRUE(
        e.url.starts_with(fmt::format("http://127.0.0.1:{}/media/My%20Clip%20%281%29.mp4?v=", *port)));

    EXPECT_TRUE(list_main_media().empty());
    EXPECT_FALSE(get_main_media());
    // Listing and asking for the selection must not create the folder.
    EXPECT_FALSE(fs::exists(CommonConfiguration::media_dir()));

    const fs::path media = CommonConfiguration::media_dir();
    // Of these, notes.txt is left out of the list for its extension, and x.png because it is a
    // folder.
    for (const char* n : {"b.png", "A.gif", "a.jpg", "notes.txt"}) testing::write_file(media / n, "x");
    fs::create_directories(media / "x.png");
    std::vector<std::string> names;
    for (const auto& m : list_main_media()) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A.gif", "a.jpg", "b.png"}));

    // These are refused as names, before any file is looked for; two dots are refused even in the
    // middle, as in a..b.png.
    for (const char* bad : {"", "../x.png", ".png", "a..b.png", "a/b.png"})
        EXPECT_EQ(failure([&] { select_main_media(bad); }), "invalid media name") << bad;
    EXPECT_EQ(failure([&] { select_main_media("nothing.png"); }), "media file not found");
    EXPECT_EQ(failure([&] { select_main_media("notes.txt"); }), "unsupported media type");
    // The name is stored although the call failed on its type.
    EXPECT_EQ(COMMON_CONFIG->lock()->main_media, "notes.txt");

    EXPECT_EQ(select_main_media("b.png").name, "b.png");
    EXPECT_EQ(get_main_media()->name, "b.png");
    // The selection has to reach the settings file, not only the configuration in memory.
    EXPECT_NE(testing::read_file(CommonConfiguration::get_file_path()).find(R"("main_media":"b.png")"),
              std::string::npos);
    delete_main_media("b.png");
    EXPECT_FALSE(fs::exists(media / "b.png"));
    EXPECT_FALSE(COMMON_CONFIG->lock()->main_media);

    select_main_media("a.jpg");
    // With its file gone a selection reads as none, without an error.
    fs::remove(media / "a.jpg");
    EXPECT_FALSE(get_main_media());
    delete_main_media("a.jpg");  // no file: still clears the selection
    EXPECT_FALSE(COMMON_CONFIG->lock()->main_media);
}

TEST(MainMedia, DeletingTheSelectedFileWhenTheSaveIsRefusedKeepsTheFile) {
    const fs::path media = CommonConfiguration::media_dir();
    testing::write_file(media / "kept.png", "x");
    ASSERT_EQ(select_main_media("kept.png").name, "kept.png");
    const fs::path file = CommonConfiguration::get_file_path();
    const std::string before = testing::read_file(file);
    // The write's temporary file cannot be made: the save of the settings fails.
    fs::create_directories(paths::temp_replacing_extension(file));
    // The save has to come before the removal. In the other order a refused save would leave the
    // settings naming a file that is gone.
    EXPECT_NE(failure([] { delete_main_media("kept.png"); }), "");
    // Clears the way for the temporary file, so that the same deletion succeeds below.
    fs::remove(paths::temp_replacing_extension(file));
    EXPECT_EQ(testing::read_file(media / "kept.png"), "x");
    EXPECT_EQ(COMMON_CONFIG->lock()->main_media, "kept.png");
    EXPECT_EQ(testing::read_file(file), before);

    delete_main_media("kept.png");
    EXPECT_FALSE(fs::exists(media / "kept.png"));
    EXPECT_FALSE(COMMON_CONFIG->lock()->main_media);
}

}  // namespace
}  // namespace wrenfold::main
