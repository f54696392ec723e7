/*
 * Drives the installation commands, through ipc::invoke or by direct calls, and compares the
 * registry in memory, the document on disk and the folders of the installations. A test adds
 * installations, runs commands on them, then looks at the answers and at the events the window
 * received. A change whose save fails must leave registry, document and events as they were.
 * Removal can also fail later, when the record is already unlisted but its folder cannot or may
 * not be deleted. Tests that need a small disk or a held file skip themselves where these cannot
 * be had.
 */
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "config/folders.hpp"
#include "game/launch_state.hpp"
#include "installation/commands.hpp"
#include "installation/fixture.hpp"
#include "installation/import/common.hpp"
#include "installation/removal.hpp"
#include "installation/snapshot/dir_key.hpp"
#include "ipc/invoke.hpp"
#include "platform/document/change.hpp"
#include "platform/download/part_file.hpp"
#include "platform/paths/atomic_file.hpp"
#include "support/log_capture.hpp"
#include "support/open_gate.hpp"
#include "support/small_disk.hpp"

namespace wrenfold::installation {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class InstallationCommands : public testing::InstallationTest {
  protected:
    // The answer of a command that must succeed, parsed.
    json::Value ok(std::string_view name, const std::string& args = "{}") {
        const auto a = ipc::invoke(name, args);
        EXPECT_TRUE(a.ok()) << name << ": " << a.json;
        // A failure is recorded without ending the test. The null value returned then keeps the
        // caller from taking the error's JSON for an answer.
        return a.ok() ? json::parse(a.json) : json::Value();
    }
    std::string err(std::string_view name, const std::string& args) {
        const auto a = ipc::invoke(name, args);
        EXPECT_FALSE(a.ok()) << name << " answered " << a.json;
        return a.error_text();
    }
    Installation add(const std::string& name, std::optional<std::string> game_directory = std::nullopt) {
        auto i = Installation::make(name, "1.21");
        i.game_directory = std::move(game_directory);
        // The record goes through the command as JSON and comes back the same way, so callers get
        // the id the command chose, which may differ from the name. Without a game directory the
        // folder is made under the installations folder.
        return json::read<Installation>(ok("add_installation", R"({"installation":)" + json::to_text(i) + "}"));
    }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        // Keeps the order of the list, which the swap and reservation checks rely on.
        for (const auto& i : registry_copy().installations) out.push_back(i.id);
        return out;
    }
    fs::path document() { return InstallationConfiguration::get_file_path(); }
};

TEST_F(InstallationCommands, ACopyNeverLandsInTheFolderItsSourcePlaysFrom) {
    // The source plays from the very folder its copy's name would give it.
    const fs::path shared = installs / "Tricky (copy)";
    write_file(shared / "saves" / "World" / "level.dat", "world");
    write_file(shared / "options.txt", "tricky");
    add("Tricky", shared.string());
    // Read back from the registry because an installation with a directory of its own gets its id
    // from that path, not from "Tricky".
    const std::string id = registry_copy().installations[0].id;
    const auto copy = json::read<Installation>(ok("copy_installation", R"({"id":)" + json::to_text(id) + "}"));
    // No installation has the id "Tricky (copy)", but a folder of that name stands there, so the
    // next free name is taken.
    EXPECT_EQ(copy.id, "Tricky (copy) (1)");
    EXPECT_EQ(ids(), (std::vector<std::string>{id, copy.id}));
    EXPECT_EQ(read_file(shared / "saves" / "World" / "level.dat"), "world");
    EXPECT_EQ(read_file(installs / copy.id / "options.txt"), "tricky");
}

TEST_F(InstallationCommands, AnInstallationThatMustMakeItsFolderNeverAdoptsOneItFinds) {
    // A leftover, or another launcher's instance in the installations folder.
    write_file(installs / "Found" / "config" / "theirs.toml", "theirs");
    write_file(installs / "Found (1)", "a file of that name");
    const auto added = add_installation(Installation::make("Found", "1.21"), {}, NewFolder::MustBeNew);
    // "Found" is taken by a folder and "Found (1)" by a plain file. Both count, though neither is
    // registered, so the third name is used.
    EXPECT_EQ(added.id, "Found (2)");
    EXPECT_TRUE(fs::is_directory(installs / "Found (2)" / "mods"));
    EXPECT_EQ(read_file(installs / "Found" / "config" / "theirs.toml"), "theirs");
    EXPECT_FALSE(fs::exists(installs / "Found" / "mods"));

    // A folder the record names is used as it is.
    const fs::path chosen = installs / "Chosen";
    write_file(chosen / "saves" / "World" / "level.dat", "world");
    auto named = Installation::make("Elsewhere", "1.21");
    named.game_directory = chosen.string();
    EXPECT_EQ(add_installation(named, {}, NewFolder::MustBeNew).game_directory_path(), chosen);
    EXPECT_EQ(read_file(chosen / "saves" / "World" / "level.dat"), "world");
}

TEST_F(InstallationCommands, AReservedIdIsGivenToNoOtherUntilListedOrReleased) {
    const auto first = reserve_installation(Installation::make("Twin", "1.21"), {});
    EXPECT_EQ(first.id, "Twin");
    EXPECT_TRUE(ids().empty()) << "reserved, not listed";
    EXPECT_EQ(add("Twin").id, "Twin (1)");
    list_reserved_installation(first);
    // The order follows the moment of listing, not of reserving: "Twin" was reserved first but
    // listed last.
    EXPECT_EQ(ids(), (std::vector<std::string>{"Twin (1)", "Twin"}));

    const auto refused = [](const Installation&) { throw Error("refused"); };
    // The callback throws while the reservation is being made. Nothing of it may remain, neither
    // the id nor a folder, or the next call would get "Solo (1)" instead of "Solo".
    EXPECT_THROW((void)reserve_installation(Installation::make("Solo", "1.21"), refused), Error);
    const auto solo = reserve_installation(Installation::make("Solo", "1.21"), {});
    EXPECT_EQ(solo.id, "Solo");
    release_reserved_installation(solo.id);
    // The folder it made stays the caller's to remove; while it is there the
    // name is not free.
    EXPECT_EQ(reserve_installation(Installation::make("Solo", "1.21"), {}).id, "Solo (1)");
    fs::remove_all(installs / "Solo");
    EXPECT_EQ(reserve_installation(Installation::make("Solo", "1.21"), {}).id, "Solo");
}

TEST_F(InstallationCommands, AddListUpdateCopySwapSelectRemoveWithTheirEvents) {
    const auto a = add("  Survival ");
    // Blanks at both ends are taken off the name before the id is made from it.
    EXPECT_EQ(a.id, "Survival");
    EXPECT_EQ(a.name, "Survival");
    EXPECT_EQ(a.version_type, "Release");
    for (const char* d : {"mods", "resourcepacks", "shaderpacks", "saves"}) EXPECT_TRUE(fs::is_directory(installs / "Survival" / d));
    for (const char* f : {"options.txt", "hotbar.nbt", "optionsshaders.txt", "optionsof.txt", "servers.dat"})
        EXPECT_EQ(fs::file_size(installs / "Survival" / f), 0u) << f;
    EXPECT_EQ(add("Survival").id, "Survival (1)");
    EXPECT_EQ(add("Survival").id, "Survival (2)");

    // Counters are filled once while all are 0.
    write_file(installs / "Survival" / "mods" / "a.jar", "x");
    write_file(installs / "Survival" / "mods" / "b.jar.disabled", "x");
    write_file(installs / "Survival" / "mods" / "c.zip", "x");
    fs::create_directories(installs / "Survival" / "mods" / "d.jar");
    fs::create_directories(installs / "Survival" / "saves" / "World");
    const auto list = ok("get_all_installations");
    ASSERT_EQ(list.items().size(), 3u);
    const auto first = json::read<Installation>(list.items()[0]);
    // a.jar and b.jar.disabled count as mods. c.zip has another ending and d.jar is a folder, so
    // neither is counted.
    EXPECT_EQ(first.mods_count, 2u);
    EXPECT_EQ(first.worlds_count, 1u);
    write_file(installs / "Survival" / "mods" / "e.jar", "x");
    // e.jar is a third mod on disk, but the stored count is no longer 0, so listing does not count
    // again.
    EXPECT_EQ(json::read<Installation>(ok("get_all_installations").items()[0]).mods_count, 2u);

    // Update replaces every field and derives the version kind again.
    auto changed = first;
    changed.version = "24w14a";
    // Sent wrong on purpose: 24w14a is a snapshot, and the kind stored must come from the version,
    // not from the caller.
    changed.version_type = "Release";
    changed.favourite = true;
    ok("update_installation", R"({"installation":)" + json::to_text(changed) + "}");
    auto stored = json::read<Installation>(ok("get_installation", R"({"id":"Survival"})"));
    EXPECT_EQ(stored.version_type, "Snapshot");
    EXPECT_TRUE(stored.favourite);
    // Asking for an unknown id is no error; the answer is null.
    EXPECT_TRUE(ok("get_installation", R"({"id":"nope"})").is_null());

    // Copy: settings and files but no worlds, a fresh identity.
    write_file(installs / "Survival" / "options.txt", "lang:en");
    write_file(installs / "Survival" / ".wrenfold-modpack.json", "{}");
    const auto copy = json::read<Installation>(ok("copy_installation", R"({"id":"Survival"})"));
    EXPECT_EQ(copy.id, "Survival (copy)");
    EXPECT_EQ(copy.version, "24w14a");
    EXPECT_FALSE(copy.favourite);
    EXPECT_EQ(copy.worlds_count, 0u);
    // The copy's files are counted afresh: a.jar, b.jar.disabled and e.jar give 3, while the
    // source's record still says 2.
    EXPECT_EQ(copy.mods_count, 3u);
    EXPECT_EQ(read_file(installs / "Survival (copy)" / "options.txt"), "lang:en");
    EXPECT_TRUE(fs::exists(installs / "Survival (copy)" / ".wrenfold-modpack.json"));
    EXPECT_FALSE(fs::exists(installs / "Survival (copy)" / "saves" / "World"));
    // A name of blanks counts as none given, so the default name is used, and as that is taken by
    // the first copy it gets a number.
    EXPECT_EQ(json::read<Installation>(ok("copy_installation", R"({"id":"Survival","name":" "})")).id,
              "Survival (copy) (1)");
    EXPECT_EQ(err("copy_installation", R"({"id":"nope"})"), "installations.copy.notFound");

    ok("swap_installations", R"({"index1":0,"index2":1})");
    EXPECT_EQ(ids(), (std::vector<std::string>{"Survival (1)", "Survival", "Survival (2)", "Survival (copy)",
                                               "Survival (copy) (1)"}));
    const auto before_bad_swap = read_file(document());
    // With five installations the indexes run from 0 to 4. An index of 5 is accepted and changes
    // nothing, while the negative one below is refused as an argument.
    ok("swap_installations", R"({"index1":0,"index2":5})");
    EXPECT_EQ(read_file(document()), before_bad_swap);
    EXPECT_NE(err("swap_installations", R"({"index1":-1,"index2":0})"), "");

    ok("set_current_installation", R"({"installation":"Survival"})");
    EXPECT_EQ(json::read<Installation>(ok("get_current_installation")).id, "Survival");
    // Selecting what is already current succeeds without a second event: the list expected below
    // holds a single installation:current.
    ok("set_current_installation", R"({"installation":"Survival"})");

    const auto removal = ok("remove_installation", R"j({"id":"Survival (1)"})j");
    EXPECT_EQ(json::to_text(removal),
              json::to_text(InstallationRemoval{RemovedFiles::Deleted, text::display(installs / "Survival (1)")}));
    EXPECT_FALSE(fs::exists(installs / "Survival (1)"));
    EXPECT_EQ(err("remove_installation", R"j({"id":"Survival (1)"})j"), "Installation Survival (1) not found");

    // Removing the current one keeps its id as current.
    ok("remove_installation", R"({"id":"Survival"})");
    EXPECT_EQ(registry_copy().current_installation, "Survival");
    // The kept id names no listed installation any more. The command then falls back to an
    // installation with the id 1.21 instead of failing.
    EXPECT_EQ(json::read<Installation>(ok("get_current_installation")).id, "1.21");

    // Adding, copying and a changed selection are announced here. Updates, swaps, removals and
    // failed commands leave no event in this list.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"installation:created", "\"Survival\""},        {"installation:created", "\"Survival (1)\""},
        {"installation:created", "\"Survival (2)\""},    {"installation:created", "\"Survival (copy)\""},
        {"installation:created", "\"Survival (copy) (1)\""}, {"installation:current", "\"Survival\""}};
    EXPECT_EQ(window->events(), expected);

    // The document holds what the registry holds, and reads back to the same bytes.
    const std::string text = read_file(document());
    EXPECT_EQ(text, json::to_text(registry_copy()));
    EXPECT_EQ(json::to_text(json::from_text<InstallationConfiguration>(text)), text);
}

TEST_F(InstallationCommands, IdsFromNamesAndOwnDirectories) {
    struct Case {
        std::string name;
        std::string id;
    } cases[] = {
        {"a:b", "ab"},       {"ab", "ab (1)"},    {"../x", "..x"},  {"..", ".. (1)"},  {".", ". (1)"},
        {"/", " (1)"},       {"", "1.21"},        {"1.21", "1.21 (1)"},
        {std::string("a\0b\n", 4), "ab (2)"},     {"a\\b", "ab (3)"}, {"   ", " (2)"},
    };
    // The rows depend on their order, since each takes a name from those after it. "a:b" loses its
    // colon and takes "ab", so the following "ab" becomes "ab (1)", the name with a NUL and a
    // newline "ab (2)" and the one with a backslash "ab (3)". Names of which nothing is left get
    // just the number: "/" gives " (1)" and the blanks " (2)". A name empty from the start takes
    // the version, and ".." and "." always get a number, as they would mean other folders.
    for (const auto& c : cases) EXPECT_EQ(add(c.name).id, c.id) << c.name;
    const std::string own = (tmp / "own:game").string();
    std::string plain = own;
    std::erase(plain, ':');
    const auto o1 = add("x", own);
    // The id is the directory's path without the colon, separators included, while the files go to
    // the real path. A second installation may use the same directory and gets a numbered id.
    EXPECT_EQ(o1.id, plain);
    EXPECT_TRUE(fs::is_directory(tmp / "own:game" / "mods"));
    EXPECT_EQ(add("y", own).id, plain + " (1)");
    // A name too long for one folder name is cut to fit it.
    const auto long_id = add(std::string(400, 'n')).id;
    // 400 letters are cut to 240, which fits the 255 bytes that common Linux file systems allow
    // for one name.
    EXPECT_EQ(long_id, std::string(240, 'n'));
    EXPECT_TRUE(fs::is_directory(installs / long_id));
}

TEST_F(InstallationCommands, HostileIdsNeverTouchAnythingOutsideTheInstallationsFolder) {
    const fs::path outside = tmp / "outside";
    write_file(outside / "keep.txt", "keep");
    write_file(tmp / "beside.txt", "beside");
    fs::create_directories(installs);
    // Records that name no folder of their own but carry ids that would lead away.
    std::vector<std::string> hostile = {"..", ".", "../outside", outside.string(), "a/../../outside", std::string("x\0y", 3),
                                        std::string(300, 'z'), ""};
    auto doc = registry_copy();
    for (const auto& id : hostile) {
        auto i = Installation::make("n", "1.21");
        i.id = id;
        doc.installations.push_back(i);
    }
    // Puts the records into the registry directly, because the add command would have turned these
    // names into harmless ids.
    INSTALLATIONS_CONFIG.get()->replace(doc);
    for (const auto& id : hostile) {
        SCOPED_TRACE(id);
        // These commands succeed even for such ids. The checks after the loop show that they made
        // no folder on the way, neither in the installations folder nor outside it.
        for (const char* cmd : {"open_installation_dir", "open_installation_logs", "open_installation_crash_reports",
                                "open_installation_screen_dir", "open_installation_resourcepacks_dir"})
            ok(cmd, R"({"id":)" + json::to_text(text::lossy_utf8(id)) + "}");
        const auto r = ipc::invoke("remove_installation", R"({"id":)" + json::to_text(text::lossy_utf8(id)) + "}");
        // The refusal is not demanded for the id with a NUL; for that one the untouched folders
        // checked below are what counts.
        if (id.find('\0') == std::string::npos) { EXPECT_FALSE(r.ok()) << r.json; }
        EXPECT_THROW(Installation::make(id, "1.21").create_files(), Error);
    }
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
    // Counts the entries of the folder: keep.txt must be the single one, so nothing was added
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_empty(installs));
    EXPECT_TRUE(fs::exists(tmp / "beside.txt"));
    EXPECT_FALSE(fs::exists(tmp / "logs"));

    // A record that named its own folder and then lost it keeps an id with
    // separators; it is refused as a folder name.
    auto own = add("o", (tmp / "own").string());
    own.game_directory.reset();
    ok("update_installation", R"({"installation":)" + json::to_text(own) + "}");
    ok("open_installation_logs", R"({"id":)" + json::to_text(own.id) + "}");
    EXPECT_FALSE(fs::exists(tmp / "own" / "logs"));
    EXPECT_FALSE(fs::exists(installs / "logs"));
}

TEST_F(InstallationCommands, RemovalKeepsOwnDirectoriesAndRefusesWhatIsNoInstallationFolder) {
    testing::LogCapture logs;
    // Busy: refused, still listed.
    add("Busy");
    game::set_game_state("Busy", game::GameState::Running);
    EXPECT_EQ(err("remove_installation", R"({"id":"Busy"})"), "inst.busy.launching");
    game::set_game_state("Busy", std::nullopt);
    EXPECT_EQ(ids(), std::vector<std::string>{"Busy"});

    // An own directory is kept with everything in it.
    const fs::path own = tmp / "mine";
    add("Own", own.string());
    write_file(own / "mods" / "m.jar", "m");
    // The id of an installation with its own directory is that path, so the path is what the
    // command is given.
    const auto kept = ok("remove_installation", R"({"id":)" + json::to_text(own.string()) + "}");
    EXPECT_EQ(json::to_text(kept), json::to_text(InstallationRemoval{RemovedFiles::KeptCustomDirectory, own.string()}));
    EXPECT_TRUE(fs::exists(own / "mods" / "m.jar"));

    // A default directory that is a link to a folder elsewhere: refused, target untouched.
    add("Linked");
    fs::remove_all(installs / "Linked");
    write_file(tmp / "elsewhere" / "precious.txt", "p");
    fs::create_directory_symlink(tmp / "elsewhere", installs / "Linked");
    EXPECT_EQ(err("remove_installation", R"({"id":"Linked"})"),
              "inst.remove.unlisted|" + text::display(installs / "Linked") + " is not an installation folder");
    EXPECT_TRUE(fs::exists(tmp / "elsewhere" / "precious.txt"));
    EXPECT_EQ(logs.matching("Refusing to delete").size(), 1u);

    // Links inside the folder are removed as links, never followed.
    add("Inner");
    fs::create_directory_symlink(tmp / "elsewhere", installs / "Inner" / "mods" / "link");
    fs::create_symlink(tmp / "elsewhere" / "precious.txt", installs / "Inner" / "file-link");
    ok("remove_installation", R"({"id":"Inner"})");
    EXPECT_FALSE(fs::exists(installs / "Inner"));
    EXPECT_EQ(read_file(tmp / "elsewhere" / "precious.txt"), "p");

    // No folder at the default place: "deleted"; its snapshots go too.
    add("Gone");
    fs::remove_all(installs / "Gone");
    // Snapshots lie outside the installation's folder, under a key made from its id. They must
    // therefore be removed in a step of their own, even when the folder is already gone.
    const fs::path snapshots = config::folders::FILE_UTIL->launcher_dir / "snapshots" / snapshot::dir_key("Gone");
    write_file(snapshots / "s1" / "manifest.json", "{}");
    EXPECT_EQ(ok("remove_installation", R"({"id":"Gone"})").find("files")->as_string(), "deleted");
    EXPECT_FALSE(fs::exists(snapshots));

    // The shared game directory is never deleted, even inside the installations folder.
    {
        // The block ends the lock before the commands that follow, which depend on these same
        // settings.
        auto s = config::common_config::COMMON_CONFIG->lock();
        s->minecraft_settings.default_game_path = installs / "Shared";
    }
    add("Shared");
    fs::create_directories(installs / "Shared" / "versions");
    // The folder made for the name "Shared" is the default game path set above, so deleting it
    // would take the shared game files along.
    EXPECT_NE(err("remove_installation", R"({"id":"Shared"})").find("is not an installation folder"), std::string::npos);
    EXPECT_TRUE(fs::exists(installs / "Shared" / "versions"));
    // Refusing to delete a folder does not keep its record: Linked and Shared are no longer
    // listed. Busy stays because it was refused before anything had changed.
    EXPECT_EQ(ids(), std::vector<std::string>{"Busy"});
}

// A folder that cannot be deleted stays, and so does its answer's truth: the
// installation is no longer listed, and the answer says so beside the cause.
TEST_F(InstallationCommands, RemovalThatLeavesTheFolderSaysTheInstallationIsUnlisted) {
    testing::SmallDisk disk(8, "removal");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    {
        auto s = config::common_config::COMMON_CONFIG->lock();
        // Moves the installations folder to the small disk, so that it can be made read-only
        // without touching the place of the registry's document. Unlisting can then be saved while
        // deleting fails.
        s->minecraft_settings.default_installations_path = disk.path();
    }
    add("Stuck");
    write_file(disk.path() / "Stuck" / "saves" / "World" / "level.dat", "world");
    ASSERT_TRUE(disk.set_read_only(true));
    const auto a = ipc::invoke("remove_installation", R"({"id":"Stuck"})");
    // Made writable again before the answer is looked at, so that a failed check below does not
    // leave the disk read-only.
    ASSERT_TRUE(disk.set_read_only(false));
    ASSERT_FALSE(a.ok()) << a.json;
    const std::string text = a.error_text();
    EXPECT_TRUE(text.starts_with("inst.remove.unlisted|Failed to remove ")) << text;
    EXPECT_NE(text.find(text::display(disk.path() / "Stuck")), std::string::npos) << text;
    // The cause's kind and file travel with it.
    EXPECT_EQ(a.error_class.kind, ErrorKind::Permission);
    EXPECT_EQ(a.subject, (disk.path() / "Stuck").string());
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(read_file(disk.path() / "Stuck" / "saves" / "World" / "level.dat"), "world");
}

TEST_F(InstallationCommands, CopyIntoItselfIsTakenBack) {
    // A source whose own directory holds the installations folder cannot be copied.
    add("Outer", tmp.path().string());
    const std::string id = registry_copy().installations[0].id;
    window->clear();
    const auto e = err("copy_installation", R"({"id":)" + json::to_text(id) + "}");
    EXPECT_TRUE(e.starts_with("Source and destination overlap: ")) << e;
    EXPECT_EQ(ids(), std::vector<std::string>{id});
    // Refused before the copy was made: nothing was announced.
    EXPECT_TRUE(window->events().empty());
    EXPECT_FALSE(fs::exists(installs / (id + " (copy)")));
}

TEST_F(InstallationCommands, CreateFilesLeavesWhatExistsAndTheSharedDirectoryAlone) {
    write_file(game / "options.txt", "shared");
    auto i = Installation::make("Keep", "1.21");
    write_file(installs / "Keep" / "servers.dat", "data");
    i.create_files();
    // A second run must change nothing: what exists is left alone, with its content.
    i.create_files();
    EXPECT_EQ(read_file(installs / "Keep" / "servers.dat"), "data");
    // Unlike hotbar.nbt, no empty options.txt is made here, because the shared game folder already
    // holds one. Where it holds none, as in the add test, the file is created empty.
    EXPECT_FALSE(fs::exists(installs / "Keep" / "options.txt"));
    EXPECT_TRUE(fs::exists(installs / "Keep" / "hotbar.nbt"));
    // A dangling link is not followed to create its target.
    fs::remove(installs / "Keep" / "optionsof.txt");
    fs::create_symlink(tmp / "target.txt", installs / "Keep" / "optionsof.txt");
    i.create_files();
    EXPECT_FALSE(fs::exists(tmp / "target.txt"));

    auto shared = Installation::make("S", "1.21");
    shared.game_directory = game.string();
    shared.create_files();
    // An installation that plays from the shared game folder itself gets none of the usual folders
    // made there.
    EXPECT_FALSE(fs::exists(game / "mods"));
    EXPECT_EQ(Installation::get_version_type("b1.7.3"), "OldBeta");
    // The whole version must be known. That it begins with the known "1.21" is not enough.
    EXPECT_EQ(Installation::get_version_type("1.21-fabric"), "unknown");
}

TEST_F(InstallationCommands, UnknownKindsAndIdsChangeNothingButCountsStillSave) {
    add("C");
    update_installation_count("C", "worlds", 7);
    EXPECT_EQ(registry_copy().installations[0].worlds_count, 7u);
    // With the document deleted, its return shows whether the next call saved. An unknown kind of
    // count changes no counter but still writes the document.
    fs::remove(document());
    update_installation_count("C", "planets", 1);
    EXPECT_TRUE(fs::exists(document()));
    fs::remove(document());
    auto ghost = Installation::make("ghost", "1.21");
    update_installation(ghost);
    ok("set_current_installation", R"({"installation":"C"})");
    fs::remove(document());
    // "C" is already current, so nothing is written and the deleted document stays away.
    ok("set_current_installation", R"({"installation":"C"})");
    EXPECT_FALSE(fs::exists(document()));
}

}  // namespace
}  // namespace wrenfold::installation

namespace wrenfold::installation {
namespace {

// Every save replaces the document by a rename, so its inode tells whether
// a listing wrote it.
TEST_F(InstallationCommands, ListingEmptyInstallationsLeavesTheDocumentUnwritten) {
    add("Empty");
    add("Other");
    const auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(document().c_str(), &st), 0);
        return st.st_ino;
    };
    const auto before = inode();
    const std::string text = read_file(document());
    // All counters are 0, so a listing counts again each time. Finding nothing must not lead to a
    // save, or every listing would write.
    for (int n = 0; n < 2; ++n) EXPECT_EQ(ok("get_all_installations").items().size(), 2u);
    EXPECT_EQ(inode(), before);
    EXPECT_EQ(read_file(document()), text);

    // A count that found something is saved, once.
    fs::create_directories(installs / "Other" / "saves" / "World");
    EXPECT_EQ(json::read<Installation>(ok("get_all_installations").items()[1]).worlds_count, 1u);
    const auto counted = inode();
    EXPECT_NE(counted, before);
    // "Empty" still has nothing but zeros and is counted again here, yet the document is not
    // written, as nothing new was found.
    ok("get_all_installations");
    EXPECT_EQ(inode(), counted);
}

TEST_F(InstallationCommands, WithoutACatalogueTheRegistryStartsEmptyAndGetsItsDefaultLater) {
    api::version_list_repository::VERSION_REPOSITORY.replace(nullptr);
    // Made after the catalogue was taken away, so the new registry has no release to build a
    // default installation from.
    INSTALLATIONS_CONFIG.get()->replace(InstallationConfiguration::make_new());
    EXPECT_TRUE(ok("get_all_installations").items().empty());
    EXPECT_EQ(registry_copy().current_installation, "");
    const auto blank = json::read<Installation>(ok("get_current_installation"));
    EXPECT_EQ(blank.id, "");
    EXPECT_EQ(blank.version_type, "unknown");
    // None of these reads may save. The empty start stays provisional, and the default can still
    // be made once a catalogue is there.
    EXPECT_FALSE(fs::exists(document()));

    api::version_list_repository::set_version_repository(testing::small_catalogue());
    const auto list = ok("get_all_installations");
    ASSERT_EQ(list.items().size(), 1u);
    EXPECT_EQ(list.items()[0].find("id")->as_string(), "1.21");
    EXPECT_EQ(registry_copy().current_installation, "1.21");
    EXPECT_TRUE(fs::is_directory(installs / "1.21" / "saves"));
    EXPECT_TRUE(fs::exists(document()));
    // Only once.
    fs::remove_all(installs / "1.21");
    // The default's folder was removed by hand. A later listing neither adds a second default nor
    // makes that folder again.
    ok("get_all_installations");
    EXPECT_EQ(registry_copy().installations.size(), 1u);
    EXPECT_FALSE(fs::exists(installs / "1.21"));
}

TEST_F(InstallationCommands, ARefusedSaveFailsTheCommandAndLeavesTheRegistryAsOnDisk) {
    add("One");
    add("Two");
    auto favourite = registry_copy().installations[0];
    favourite.favourite = true;
    const auto before = registry_copy();
    const std::string file = read_file(document());
    // The write's temporary file cannot be made: every save of the registry fails.
    fs::create_directories(paths::temp_replacing_extension(document()));
    // Six commands that each have to save. Every one must leave the registry as it found it, so
    // the later ones start from the same state as the first.
    const std::vector<std::pair<std::string, std::string>> changes{
        {"add_installation", R"({"installation":)" + json::to_text(Installation::make("Three", "1.21")) + "}"},
        {"set_current_installation", R"({"installation":"Two"})"},
        {"update_installation", R"({"installation":)" + json::to_text(favourite) + "}"},
        {"swap_installations", R"({"index1":0,"index2":1})"},
        {"copy_installation", R"({"id":"One"})"},
        {"remove_installation", R"({"id":"One"})"},
    };
    for (const auto& [name, args] : changes) {
        SCOPED_TRACE(name);
        // Drops the events of earlier steps, so any event seen below comes from this command.
        window->clear();
        const std::string error = err(name, args);
        EXPECT_TRUE(error.starts_with("Failed to write ")) << error;
        EXPECT_NE(error.find("installations.json"), std::string::npos) << error;
        EXPECT_EQ(registry_copy(), before);
        EXPECT_EQ(read_file(document()), file);
        EXPECT_TRUE(window->events().empty());
    }
    // What the refused commands made went again; what was there stays.
    EXPECT_FALSE(fs::exists(installs / "Three"));
    EXPECT_FALSE(fs::exists(installs / "One (copy)"));
    // Removal saves the shorter list before it deletes anything. As that save failed, the folder
    // of "One" is still whole.
    EXPECT_TRUE(fs::is_directory(installs / "One" / "mods"));

    fs::remove(paths::temp_replacing_extension(document()));
    // With the obstacle gone saving works again, and the document holds One, Two and Three.
    add("Three");
    EXPECT_EQ(json::from_text<InstallationConfiguration>(read_file(document())).installations.size(), 3u);
}

TEST_F(InstallationCommands, ARecordTheDocumentCannotHoldNeverEntersTheRegistry) {
    add("Healthy");
    const auto before = registry_copy();
    const std::string file = read_file(document());
    // A name that is not valid UTF-8, as an odd instance file of another launcher may give.
    const std::string odd = "Caf\xe9";
    // Called directly, as JSON arguments could not carry this name. The record has to be taken out
    // again when its save fails, and the folder made for it removed.
    EXPECT_THROW(add_installation(Installation::make(odd, "1.21")), document::SaveError);
    EXPECT_EQ(registry_copy(), before);
    EXPECT_EQ(read_file(document()), file);
    EXPECT_FALSE(fs::exists(installs / odd));
    // It does not stay behind to fail every later save.
    add("Later");
    const auto saved = json::from_text<InstallationConfiguration>(read_file(document()));
    ASSERT_EQ(saved.installations.size(), 2u);
    EXPECT_EQ(saved.installations[1].id, "Later");
}

TEST_F(InstallationCommands, ACopyOrAnImportNeverWritesIntoAFolderItDidNotMake) {
    add("Mine");
    write_file(installs / "Mine" / "options.txt", "mine");
    write_file(installs / "Mine" / "servers.dat", "my servers");
    write_file(installs / "Mine" / "mods" / "same.jar", "my jar");
    struct Case {
        const char* what;
        std::string taken;  // the folder of the name it would take, not registered
        std::function<std::string()> make;
    };
    const std::vector<Case> cases = {
        {"copy", "Mine (copy)",
         [&] { return json::read<Installation>(ok("copy_installation", R"({"id":"Mine"})")).id; }},
        {"import", "Imported",
         [&] {
             // Imports from the folder of "Mine", so both cases bring the same files and share the
             // checks below.
             return import::common::install(Installation::make("Imported", "1.21"), installs / "Mine", {}, false)
                 .installation.id;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Another launcher's instance, a leftover, the player's own backup.
        write_file(installs / c.taken / "options.txt", "theirs");
        write_file(installs / c.taken / "mods" / "same.jar", "their jar");
        const std::string id = c.make();
        // The name is taken by a folder alone, with no record in the registry, and that is enough
        // to move on to the next number.
        EXPECT_EQ(id, c.taken + " (1)");
        EXPECT_EQ(read_file(installs / c.taken / "options.txt"), "theirs");
        EXPECT_EQ(read_file(installs / c.taken / "mods" / "same.jar"), "their jar");
        // "Mine" has a servers.dat and this folder has none, so the file would appear here if the
        // two had been merged, even without overwriting.
        EXPECT_FALSE(fs::exists(installs / c.taken / "servers.dat"));
        EXPECT_EQ(read_file(installs / id / "options.txt"), "mine");
        EXPECT_EQ(read_file(installs / id / "mods" / "same.jar"), "my jar");
    }
}

TEST_F(InstallationCommands, ACopyMissingAFileIsAnErrorNamingItAndLeavesNoCopy) {
    add("Mine");
    write_file(installs / "Mine" / "options.txt", "mine");
    write_file(installs / "Mine" / "mods" / "good.jar", "good");
    // Files that cannot be read: links to nothing.
    fs::create_symlink(tmp / "gone.jar", installs / "Mine" / "mods" / "broken.jar");
    fs::create_directories(installs / "Mine" / "config");
    fs::create_symlink(tmp / "gone.toml", installs / "Mine" / "config" / "broken.toml");
    window->clear();
    const auto a = ipc::invoke("copy_installation", R"({"id":"Mine"})");
    ASSERT_FALSE(a.ok()) << a.json;
    const std::string error = a.error_text();
    // Both broken links are counted, so copying goes on past the first bad file and the error
    // reports them together.
    EXPECT_TRUE(error.starts_with("Failed to copy 2 file(s): ")) << error;
    EXPECT_NE(error.find("mods/broken.jar"), std::string::npos) << error;
    EXPECT_NE(error.find("config"), std::string::npos) << error;
    EXPECT_EQ(ids(), std::vector<std::string>{"Mine"});
    // The files that could be copied, such as good.jar, go again with the rest: no partial copy is
    // left behind.
    EXPECT_FALSE(fs::exists(installs / "Mine (copy)"));
    EXPECT_TRUE(window->events().empty());
    EXPECT_EQ(read_file(installs / "Mine" / "mods" / "good.jar"), "good");
}

TEST_F(InstallationCommands, ACopyIsListedOnlyOnceItsFilesAreCopiedAndDurable) {
    add("Mine");
    write_file(installs / "Mine" / "options.txt", "mine");
    write_file(installs / "Mine" / "config" / "held.toml", "held");
    const auto listed = [] {
        for (const auto& i : get_all_installations())
            if (i.id == "Mine (copy)") return true;
        return false;
    };
    // At each sync the copy must not be listed yet.
    std::mutex mutex;
    std::vector<bool> listed_at_sync;
    const download::SyncWatch watch([&](const fs::path&) {
        const bool now = get_installation("Mine (copy)").has_value();
        // Syncs may come from another thread than the test's, so the list of observations is
        // guarded.
        std::lock_guard lock(mutex);
        listed_at_sync.push_back(now);
    });
    testing::OpenGate gate(installs / "Mine" / "config", "held");
    if (!gate.armed()) GTEST_SKIP() << gate.skip_reason();
    std::optional<Installation> copy;
    // Copying runs on a thread of its own because it stops at the gated file while this thread
    // looks at the list. The result is read after the join.
    std::thread copying([&] { copy = copy_installation("Mine", std::nullopt); });
    ASSERT_TRUE(gate.wait_held());
    EXPECT_FALSE(listed()) << "listed while its files are still being copied";
    gate.release();
    copying.join();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(listed());
    std::lock_guard lock(mutex);
    // Without a single sync the loop below would pass without having checked anything.
    ASSERT_FALSE(listed_at_sync.empty()) << "never made durable";
    for (const bool at_sync : listed_at_sync) EXPECT_FALSE(at_sync) << "listed before it was durable";
}

}  // namespace
}  // namespace wrenfold::installation
