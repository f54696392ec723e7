/*
 * Exercises the icon folder, the commands that open folders and the server list kept in
 * servers.dat, mostly by invoking commands in process and comparing the JSON or error they return
 * with the disk. The fixture supplies the folders the tests work in and the list of paths that
 * were opened. Commands that open a folder answer null even when they refuse, so those tests look
 * at the log and the opened paths instead. The server list tests decode the NBT file itself, and
 * the last one writes it from several threads at once.
 */
#include <thread>

#include <gtest/gtest.h>

#include "coop/servers_dat.hpp"
#include "installation/builtin_icons.hpp"
#include "installation/commands.hpp"
#include "installation/fixture.hpp"
#include "installation/icons.hpp"
#include "ipc/invoke.hpp"
#include "platform/nbt/nbt.hpp"
#include "support/log_capture.hpp"

namespace wrenfold::installation {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class InstallationIcons : public testing::InstallationTest {
  protected:
    // A failed command is recorded as a test failure, but its text is still parsed, so a parse
    // error may follow it.
    std::vector<model::Image> ok_list() {
        const auto a = ipc::invoke("get_installation_icon_list");
        EXPECT_TRUE(a.ok()) << a.json;
        return json::from_text<std::vector<model::Image>>(a.json);
    }
};

// Reads four bytes, highest first: 00 00 01 2C gives 300. The cast keeps a byte of 0x80 or more
// from being sign-extended where char is signed. The caller must make sure that at + 4 lies within
// the string.
std::uint32_t be32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(s[at + k]);
    return v;
}

TEST_F(InstallationIcons, FirstStartWritesTheBuiltInIconsOnce) {
    load_icons();
    ASSERT_EQ(builtin_icon_names().size(), 47u);
    int gifs = 0, pngs = 0;
    for (const auto name : builtin_icon_names()) {
        SCOPED_TRACE(std::string(name));
        const std::string bytes = read_file(icons / std::string(name));
        // Guards the fixed offsets read below, the furthest of which ends at byte 23.
        ASSERT_GT(bytes.size(), 32u);
        if (name.ends_with(".png")) {
            ++pngs;
            ASSERT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
            const std::uint32_t size = name == "minecraft.png" ? 512 : 300;
            // A PNG has an 8-byte signature, then the length and type of its IHDR chunk at 4 bytes
            // each, so the width stands at 16 and the height at 20.
            EXPECT_EQ(be32(bytes, 16), size);
            EXPECT_EQ(be32(bytes, 20), size);
        } else {
            ++gifs;
            ASSERT_EQ(bytes.substr(0, 6), "GIF89a");
            // GIF stores its width low byte first, unlike PNG: 2C 01 is 0x2C | 0x01 << 8, which is
            // 300.
            EXPECT_EQ(static_cast<unsigned char>(bytes[6]) | static_cast<unsigned char>(bytes[7]) << 8, 300);
            // The semicolon is the GIF trailer, so a file cut short fails here.
            EXPECT_EQ(bytes.back(), ';');
            // More than one frame: an animation.
            std::size_t frames = 0;
            // These three bytes open a graphic control extension, which an animation puts before
            // each frame, so counting them counts frames without decoding the image.
            for (std::size_t p = bytes.find("\x21\xF9\x04"); p != std::string::npos; p = bytes.find("\x21\xF9\x04", p + 1)) ++frames;
            EXPECT_GE(frames, 2u);
        }
    }
    EXPECT_EQ(pngs, 38);
    EXPECT_EQ(gifs, 9);
    EXPECT_EQ(ok_list().size(), 47u);
    // The user's deletion is not undone at the next start.
    delete_installation_icon("/elsewhere/tnt.png");
    // Deleting the same icon again must not throw. Only the file name of the path is used, which
    // is why a folder that is not the icon folder still reaches tnt.png.
    delete_installation_icon("/elsewhere/tnt.png");
    load_icons();
    EXPECT_FALSE(fs::exists(icons / "tnt.png"));
    EXPECT_EQ(ok_list().size(), 46u);
}

TEST_F(InstallationIcons, ListingAddingDeletingAndShowing) {
    // The first command to touch a missing folder creates it with only its own file.
    write_file(tmp / "photo.txt", "t");
    // Runs before load_icons, so that load_icons then finds the folder present and leaves the
    // built-in icons out, as the check for tnt.png shows.
    ipc::invoke("add_installation_icon", R"({"path":)" + json::to_text((tmp / "photo.txt").string()) + "}");
    EXPECT_TRUE(fs::exists(icons / "photo.txt"));
    load_icons();
    EXPECT_FALSE(fs::exists(icons / "tnt.png"));

    // The upper-case extension must still count as an image.
    write_file(icons / "a.PNG", "a");
    write_file(icons / "b.webp", "b");
    // A folder is listed too when its name ends like an image, while photo.txt is left out: the
    // listing goes by extension alone.
    fs::create_directories(icons / "d.gif");
    std::vector<std::string> listed;
    for (const auto& i : ok_list()) {
        EXPECT_EQ(i.type, model::ImageType::File);
        listed.push_back(fs::path(i.value).filename().string());
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"a.PNG", "b.webp", "d.gif"}));
    // Position 1 is right after the opening bracket of the array, so value must be the first field
    // of the first entry.
    EXPECT_EQ(ipc::invoke("get_installation_icon_list").json.find(R"({"value":")"), 1u);

    EXPECT_EQ(ipc::invoke("delete_installation_icon", R"({"path":"/"})").error_text(), "path has no file name");
    EXPECT_EQ(ipc::invoke("add_installation_icon", R"({"path":"/"})").error_text(), "source path has no file name");
    EXPECT_EQ(ipc::invoke("delete_installation_icon", R"({"path":"/"})").error_class.kind, ErrorKind::Invalid);
    // A source that cannot be read is named, with the kind of its failure.
    const auto missing = ipc::invoke("add_installation_icon", R"({"path":"/no/such/file.png"})");
    EXPECT_EQ(missing.error_class.kind, ErrorKind::File);
    EXPECT_EQ(missing.subject, "/no/such/file.png");
    const auto folder = ipc::invoke("add_installation_icon", R"({"path":)" + json::to_text(tmp.path().string()) + "}");
    EXPECT_EQ(folder.error_class.kind, ErrorKind::File);
    EXPECT_EQ(folder.subject, tmp.path().string());

    testing::LogCapture logs;
    // Showing a path that has no parent is no error to the caller; the reason goes to the log
    // only.
    EXPECT_EQ(ipc::invoke("show_installation_icon", R"({"path":"/"})").json, "null");
    EXPECT_EQ(logs.matching("show_installation_icon: / has no parent directory").size(), 1u);
    EXPECT_EQ(ipc::invoke("show_installation_icon", R"({"path":)" + json::to_text((icons / "a.PNG").string()) + "}").json,
              "null");
    // What is opened is the folder that holds the icon, not the icon itself.
    EXPECT_EQ(opened(1), std::vector<std::string>{icons.string()});

    // An icons folder that cannot be made: a file stands in its place.
    fs::remove_all(icons);
    write_file(icons, "in the way");
    const auto blocked = ipc::invoke("add_installation_icon", R"({"path":)" + json::to_text((tmp / "photo.txt").string()) + "}");
    EXPECT_EQ(blocked.error_class.kind, ErrorKind::File);
    // Here the subject is the destination, whereas an unreadable source is reported under its own
    // path.
    EXPECT_EQ(blocked.subject, (icons / "photo.txt").string());
}

TEST_F(InstallationIcons, FoldersAreCreatedAndOpenedInsideTheirBase) {
    testing::LogCapture logs;
    add_installation(Installation::make("F", "1.21"));
    // With the folder gone, the commands below have to create what they open.
    fs::remove_all(installs / "F");
    EXPECT_EQ(ipc::invoke("open_installation_logs", R"({"id":"F"})").json, "null");
    EXPECT_TRUE(fs::is_directory(installs / "F" / "logs"));
    ipc::invoke("open_installation_dir", R"({"id":"F"})");
    // The game's crash reports lie in its own folder, not in the shared one.
    ipc::invoke("open_installation_crash_reports", R"({"id":"F"})");
    EXPECT_TRUE(fs::is_directory(installs / "F" / "crash-reports"));
    EXPECT_FALSE(fs::exists(game / "crash-reports"));
    ipc::invoke("open_installation_screen_dir", R"({"id":"F"})");
    ipc::invoke("open_installation_resourcepacks_dir", R"({"id":"F"})");
    // An unknown id answers null like a success and differs only by its log entry.
    EXPECT_EQ(ipc::invoke("open_installation_logs", R"({"id":"nope"})").json, "null");
    EXPECT_EQ(logs.matching("Installation not found").size(), 1u);
    ipc::invoke("open_minecraft_subdir", R"({"subdir":"screenshots/2024"})");
    // Climbing out, an absolute path, climbing out after a first step, a backslash and an empty
    // name. The fourth reaches the command as a\\b in JSON, which decodes to a\b.
    for (const char* bad : {"../x", "/etc", "a/../../x", "a\\\\b", ""})
        EXPECT_EQ(ipc::invoke("open_minecraft_subdir", std::string(R"({"subdir":")") + bad + "\"}").json, "null");
    EXPECT_EQ(logs.matching("Failed to open minecraft subdir").size(), 5u);
    // A link out of the shared folder is not followed.
    fs::create_directories(tmp / "away");
    fs::create_directory_symlink(tmp / "away", game / "out");
    ipc::invoke("open_minecraft_subdir", R"({"subdir":"out/deeper"})");
    // Creating the folder through the link would have made it here, outside the game folder.
    EXPECT_FALSE(fs::exists(tmp / "away" / "deeper"));
    EXPECT_FALSE(fs::exists(tmp / "x"));
    // Six requests above are valid: four kinds of folder of F, its own folder and
    // screenshots/2024. The refused ones must add nothing to the list.
    auto seen = opened(6);
    // The openers run side by side: compare as sets.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{(installs / "F").string(), (installs / "F" / "crash-reports").string(),
                                              (installs / "F" / "logs").string(),
                                              (installs / "F" / "resourcepacks").string(),
                                              (installs / "F" / "screenshots").string(),
                                              (game / "screenshots" / "2024").string()}));
}

TEST_F(InstallationIcons, ServersGoFirstInTheListAndKeepTheirOtherTags) {
    EXPECT_EQ(ipc::invoke("add_server_to_list", R"({"installation":"nope","address":"a","name":"n"})").error_text(),
              "servers.menu.noInstallation");
    add_installation(Installation::make("S", "1.21"));
    const fs::path file = installs / "S" / "servers.dat";
    // A new installation starts with an empty servers.dat, so the first add must accept zero bytes
    // as an empty list.
    ASSERT_EQ(fs::file_size(file), 0u);
    // Each new server goes to the front, so after both adds the list is two.example, one.example,
    // and index 1 below is the entry named One.
    for (const auto& [address, name] : {std::pair{"one.example", "One"}, std::pair{"two.example", "Two"}})
        ASSERT_TRUE(ipc::invoke("add_server_to_list", std::string(R"({"installation":"S","address":")") + address +
                                                          R"(","name":")" + name + "\"}")
                        .ok());
    // Give the second entry a tag of the game's own, then add it again under a new name.
    const auto raw = read_file(file);
    auto doc = nbt::read(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    // A reference into doc, so the tag set through it is part of what nbt::write puts out.
    auto& list = doc.root.get<nbt::Compound>()->find("servers")->get<nbt::List>()->items;
    ASSERT_EQ(list.size(), 2u);
    list[1].get<nbt::Compound>()->set("icon", {std::string("iVBOR")});
    const auto bytes = nbt::write(doc);
    write_file(file, std::string(bytes.begin(), bytes.end()));
    // The address decides which entry is meant: the one with one.example is renamed and moved to
    // the front, and no third entry appears.
    ASSERT_TRUE(ipc::invoke("add_server_to_list", R"({"installation":"S","address":"one.example","name":"Uno"})").ok());

    const auto again = read_file(file);
    const auto back = nbt::read(std::span(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()));
    const auto& servers = back.root.get<nbt::Compound>()->find("servers")->get<nbt::List>()->items;
    ASSERT_EQ(servers.size(), 2u);
    const auto& top = *servers[0].get<nbt::Compound>();
    EXPECT_EQ(*top.find("name")->get<std::string>(), "Uno");
    EXPECT_EQ(*top.find("ip")->get<std::string>(), "one.example");
    // The tag put in by hand survives, so the entry was changed in place of being rebuilt from
    // address and name.
    EXPECT_EQ(*top.find("icon")->get<std::string>(), "iVBOR");
    EXPECT_EQ(*top.find("hidden")->get<std::int8_t>(), 0);
    EXPECT_EQ(*servers[1].get<nbt::Compound>()->find("ip")->get<std::string>(), "two.example");
    // Neither a temporary file nor a backup may remain after an update of a readable list.
    EXPECT_FALSE(fs::exists(installs / "S" / "servers.dat.tmp"));
    EXPECT_FALSE(fs::exists(installs / "S" / "servers.dat.bak"));

    // A file that is not NBT is kept aside and the list starts afresh.
    write_file(file, "not nbt");
    coop::servers_dat::upsert_server_at(installs / "S", "three.example", "Three");
    EXPECT_EQ(read_file(installs / "S" / "servers.dat.bak"), "not nbt");
    // A folder in the way of the game directory is the writer's error text.
    write_file(tmp / "file", "x");
    try {
        // The parent of the game directory is a regular file, so the directory cannot be created.
        coop::servers_dat::upsert_server_at(tmp / "file" / "game", "a", "b");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Failed to create the game folder ")) << e.what();
        EXPECT_EQ(e.subject(), (tmp / "file" / "game").string());
        EXPECT_EQ(e.error_kind(), ErrorKind::File);
    }
}

// Adding a server reads the list, changes it and writes it back. Were two such rounds to overlap,
// the later write would drop the entry of the earlier one.
TEST_F(InstallationIcons, ConcurrentServerListWritersLoseNothing) {
    const fs::path dir = tmp / "game";
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            // Each address, such as s2-7, is used once, so no add replaces another: 4 threads
            // times 10 adds must leave 40 entries.
            for (int k = 0; k < 10; ++k)
                coop::servers_dat::upsert_server_at(dir, fmt::format("s{}-{}", t, k), "n");
        });
    // The file is read only after all writers have ended; the count would mean nothing earlier.
    for (auto& w : writers) w.join();
    const auto raw = read_file(dir / "servers.dat");
    const auto doc = nbt::read(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    EXPECT_EQ(doc.root.get<nbt::Compound>()->find("servers")->get<nbt::List>()->items.size(), 40u);
}

}  // namespace
}  // namespace wrenfold::installation
