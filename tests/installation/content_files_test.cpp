/*
 * Exercises adding, switching, deleting, listing and revealing content files, using real files in
 * temporary directories for nearly every check. A typical test builds a small tree, runs a call
 * through outcome or kind_and_subject, which turn a thrown Error into a value that can be
 * compared, then reads the folder back with names_in and read_file. A refused call is thus checked
 * both for its text and for what it left on disk. Most tests pass a folder straight to
 * content_cache or resource_store, while the ContentKinds fixture goes through mods, resourcepacks
 * and shaders, which find the folder from an installation id. Steps within a test often reuse
 * files left by earlier steps, so their order matters.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "installation/commands.hpp"
#include "installation/content_cache.hpp"
#include "installation/fixture.hpp"
#include "installation/mods.hpp"
#include "installation/resource_store/placement.hpp"
#include "installation/resourcepacks.hpp"
#include "installation/shaders.hpp"
#include "platform/download/part_file.hpp"
#include "platform/error.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation {
namespace {

namespace fs = std::filesystem;
namespace cc = content_cache;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The error text of a call, or "ok".
template <class F>
std::string outcome(F&& f) {
    // Only Error becomes text. Another exception type passes through and fails the test, so an
    // unexpected kind of failure cannot be mistaken for a refusal.
    try {
        f();
        return "ok";
    } catch (const Error& e) {
        return e.what();
    }
}

// The kind and the file a failed call names, as the page gets them.
template <class F>
std::pair<ErrorKind, std::string> kind_and_subject(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return {e.error_kind(), e.subject()};
    }
    // The subject "ok" marks a call that did not throw; the kind alone could not tell that from an
    // Error whose kind is Unknown.
    return {ErrorKind::Unknown, "ok"};
}

// Directory iteration has no fixed order, so the names are sorted before they are compared with
// literal lists. Folders are included, and stray temporary files would show up too. A missing
// folder throws.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ContentFiles, UnsafeNamesAreRefusedByDeleteSwitchAndReveal) {
    TempDir tmp("content");
    const fs::path game = tmp / "game";
    const fs::path mods = game / "mods";
    // These files sit where an unsafe name would land if it were joined to the folder: from mods,
    // "../b.jar" is game/b.jar and "../../b.jar" is the b.jar at the top of the temporary
    // directory.
    write_file(game / "b.jar", "outside");
    write_file(game / "my.jar", "outside");
    write_file(tmp / "b.jar", "outside");
    write_file(mods / "keep.jar", "inside");
    // A NUL ends the name at the system call: these once named victim.jar and x.
    write_file(mods / "victim.jar", "inside");
    write_file(mods / "x", "inside");
    using namespace std::string_literals;
    // The s suffix keeps the bytes from an embedded NUL onwards: "victim.jar\0"s has 11
    // characters, while a plain literal converted to a string would stop after 10 and name the
    // real file. Two dots in a row are refused even inside a name, as in "my..mod.jar".
    for (const std::string& name : {"a/b.jar"s, "a\\b.jar"s, "my..mod.jar"s, ".."s, "../b.jar"s, "../../b.jar"s,
                                   "victim.jar\0"s, "x\0.jar"s, "\0"s, "line\nbreak.jar"s, "tab\t.jar"s,
                                   "esc\x1b.jar"s, "del\x7f.jar"s}) {
        EXPECT_EQ(outcome([&] { cc::reject_unsafe_filename(name); }), "Invalid filename") << name;
        EXPECT_EQ(outcome([&] { cc::delete_content_file(mods, name); }), "Invalid filename") << name;
        EXPECT_EQ(outcome([&] { (void)cc::toggle_content_file(mods, name); }), "Invalid filename") << name;
        // There is no error text to compare here: reveal has to return without throwing for a
        // refused name, since an exception would fail the test.
        cc::show_content_file(mods, name);
    }
    // The empty name and "." pass this check, so each operation has to cope with them itself. The
    // last name is one non-ASCII character, not three dots, and shows that bytes above 0x7f are
    // accepted.
    for (const std::string name : {"", ".", "a.jar", ".jar", "x.y.jar", "…"})
        EXPECT_EQ(outcome([&] { cc::reject_unsafe_filename(name); }), "ok") << name;
    EXPECT_EQ(names_in(game), (std::vector<std::string>{"b.jar", "mods", "my.jar"}));
    // Comparing the whole listing also catches a switch that went through, which would have left a
    // name ending in ".disabled".
    EXPECT_EQ(names_in(mods), (std::vector<std::string>{"keep.jar", "victim.jar", "x"}));
    EXPECT_TRUE(fs::exists(tmp / "b.jar"));

    // Chosen paths are placed under their own names: a NUL would copy another file.
    write_file(tmp / "x", "outside");
    // Read as a C string this path ends at the existing file x in the temporary directory, and its
    // file name likewise shortens to x. The two files named x hold different text, so a copy that
    // slipped through would turn mods/x from "inside" to "outside".
    const std::string chosen = (tmp / "x").string() + "\0.jar"s;
    EXPECT_EQ(outcome([&] { cc::add_content_files(mods, {chosen}); }),
              fmt::format("Failed to copy {}: Invalid filename", text::quoted(std::string_view(chosen))));
    EXPECT_EQ(read_file(mods / "x"), "inside");
}

// A name that is not UTF-8 is listed with U+FFFD in place of its bad bytes;
// that listed name reaches the real file, or is refused, never ignored.
TEST(ContentFiles, AListedNameThatIsNotUtf8ReachesItsFile) {
    TempDir tmp("content");
    const fs::path mods = tmp / "mods";
    // The byte 0xff never occurs in valid UTF-8. The hyphen also ends the hex escape, which would
    // otherwise swallow the "ba" of "bad".
    const std::string raw = "\xff-bad.jar";
    write_file(mods / raw, "bad");
    const auto files = cc::list_content_files(mods, {.suffix = ".jar"});
    // This has to be an ASSERT, because front() on a missing or empty list would be undefined
    // behaviour.
    ASSERT_TRUE(files && files->size() == 1u);
    const std::string listed = files->front().file_name;
    ASSERT_EQ(listed, "\xEF\xBF\xBD-bad.jar");

    EXPECT_EQ(cc::listed_file(mods, listed), mods / raw);
    // The returned name is again the listed form, while the file on disk keeps its raw 0xff byte.
    // The result can therefore be passed straight to the next call, as the switch back does.
    EXPECT_EQ(cc::toggle_content_file(mods, listed), listed + ".disabled");
    EXPECT_EQ(read_file(mods / (raw + ".disabled")), "bad");
    EXPECT_EQ(cc::toggle_content_file(mods, listed + ".disabled"), listed);
    // Deleting a name that matches nothing succeeds silently, so only the empty folder afterwards
    // proves that the listed name reached the real file.
    cc::delete_content_file(mods, listed);
    EXPECT_TRUE(names_in(mods).empty());

    // Two files listed alike: neither is touched.
    write_file(mods / "\xfe-two.jar", "1");
    // Both 0xfe and 0xff are shown as U+FFFD, so these two different files share one listed name
    // and neither can be picked by it.
    write_file(mods / "\xff-two.jar", "2");
    const std::string two = "\xEF\xBF\xBD-two.jar";
    const std::string refusal = "Several files are listed as " + two;
    EXPECT_EQ(outcome([&] { cc::delete_content_file(mods, two); }), refusal);
    EXPECT_EQ(outcome([&] { (void)cc::toggle_content_file(mods, two); }), refusal);
    EXPECT_EQ(names_in(mods).size(), 2u);

    // A file really named with U+FFFD is itself; a listed name of no file is none.
    write_file(mods / two, "3");
    // Three files are now listed under this name, yet the one whose real name matches byte for
    // byte is chosen, and the ambiguity refused above does not arise.
    EXPECT_EQ(cc::listed_file(mods, two), mods / two);
    // With no match the name comes back joined to the folder unchanged, which leaves it to the
    // operation to report that the file is not found.
    EXPECT_EQ(cc::listed_file(mods, "\xEF\xBF\xBD-none.jar"), mods / "\xEF\xBF\xBD-none.jar");
    EXPECT_EQ(outcome([&] { (void)cc::toggle_content_file(mods, "\xEF\xBF\xBD-none.jar"); }),
              "File not found: \xEF\xBF\xBD-none.jar");
}

TEST(ContentFiles, DeleteRemovesFilesOnly) {
    TempDir tmp("content");
    const fs::path mods = tmp / "mods";
    write_file(mods / "a.jar", "a");
    fs::create_directories(mods / "sub.jar");
    cc::delete_content_file(mods, "a.jar");
    EXPECT_FALSE(fs::exists(mods / "a.jar"));
    // A file that is already gone counts as deleted, so repeating a delete is not an error.
    EXPECT_EQ(outcome([&] { cc::delete_content_file(mods, "missing.jar"); }), "ok");
    EXPECT_EQ(outcome([&] { cc::delete_content_file(mods, "sub.jar"); }), "Is a directory (os error 21)");
    // The empty name joined to the folder is the folder itself, so it fails just as the subfolder
    // does and nothing is removed.
    EXPECT_EQ(outcome([&] { cc::delete_content_file(mods, ""); }), "Is a directory (os error 21)");
    // The message holds only the system's text; the full path travels separately as the subject.
    EXPECT_EQ(kind_and_subject([&] { cc::delete_content_file(mods, "sub.jar"); }),
              std::make_pair(ErrorKind::File, (mods / "sub.jar").string()));
    EXPECT_TRUE(fs::is_directory(mods / "sub.jar"));
    // A missing folder: nothing to delete.
    EXPECT_EQ(outcome([&] { cc::delete_content_file(tmp / "nowhere", "a.jar"); }), "ok");
}

TEST(ContentFiles, SwitchRenamesBetweenTheTwoForms) {
    TempDir tmp("content");
    const fs::path mods = tmp / "mods";
    struct Case {
        std::string from, result;
    };
    // One switch strips every trailing ".disabled", so "c.jar.disabled.disabled" becomes "c.jar"
    // and not "c.jar.disabled". The text file shows that switching does not depend on the kind of
    // file.
    const Case cases[] = {
        {"a.jar", "a.jar.disabled"},
        {"b.jar.disabled", "b.jar"},
        {"c.jar.disabled.disabled", "c.jar"},
        {"notes.txt", "notes.txt.disabled"},
    };
    for (const auto& c : cases) {
        // Each file contains its own original name, so reading the result proves that this very
        // file was renamed and not recreated.
        write_file(mods / c.from, c.from);
        // The inner check compares the returned name; the outer one turns a thrown Error into a
        // readable mismatch and lets the remaining cases run.
        EXPECT_EQ(outcome([&] { EXPECT_EQ(cc::toggle_content_file(mods, c.from), c.result); }), "ok") << c.from;
        EXPECT_FALSE(fs::exists(mods / c.from));
        EXPECT_EQ(read_file(mods / c.result), c.from);
    }
    EXPECT_EQ(outcome([&] { (void)cc::toggle_content_file(mods, "missing.jar"); }), "File not found: missing.jar");
    EXPECT_EQ(outcome([&] { (void)cc::toggle_content_file(tmp / "nowhere", "a.jar"); }), "File not found: a.jar");

    // Onto a name that exists: refused, both kept as they were.
    write_file(mods / "d.jar", "on");
    write_file(mods / "d.jar.disabled", "off");
    // A plain POSIX rename would silently replace the destination and lose one of the two files,
    // so switching has to refuse in both directions when both forms exist.
    EXPECT_EQ(outcome([&] { (void)cc::toggle_content_file(mods, "d.jar"); }), "File exists (os error 17)");
    EXPECT_EQ(outcome([&] { (void)cc::toggle_content_file(mods, "d.jar.disabled"); }), "File exists (os error 17)");
    // The subject is the file that was to be switched, not the existing one that stands in its
    // way.
    EXPECT_EQ(kind_and_subject([&] { (void)cc::toggle_content_file(mods, "d.jar"); }),
              std::make_pair(ErrorKind::File, (mods / "d.jar").string()));
    EXPECT_EQ(read_file(mods / "d.jar"), "on");
    EXPECT_EQ(read_file(mods / "d.jar.disabled"), "off");

    // ".disabled" targets the empty name, the folder itself; the empty name
    // would move the folder into itself. Both fail with the rename's text.
    write_file(mods / ".disabled", "x");
    // Only the shape of the message is checked here, not which system error it carries.
    EXPECT_NE(outcome([&] { (void)cc::toggle_content_file(mods, ".disabled"); }).find("(os error "), std::string::npos);
    EXPECT_NE(outcome([&] { (void)cc::toggle_content_file(mods, ""); }).find("(os error "), std::string::npos);
    EXPECT_TRUE(fs::exists(mods / ".disabled"));
    EXPECT_TRUE(fs::is_directory(mods));
}

TEST(ContentFiles, AddPlacesChosenFilesInOrderAndStopsAtTheFirstFailure) {
    TempDir tmp("content");
    const fs::path game = tmp / "game";
    const fs::path mods = game / "mods";
    write_file(tmp / "Downloads" / "x.jar", "x1");
    write_file(tmp / "y.jar", "y1");
    write_file(tmp / "notes.txt", "n");

    // The last two entries do not end in a name that a file could be placed under. They are
    // skipped without an error, which is why only two files arrive. The text file shows that the
    // suffix is not checked on adding.
    cc::add_content_files(mods, {(tmp / "Downloads" / "x.jar").string(), (tmp / "notes.txt").string(), "/", "a/.."});
    EXPECT_EQ(names_in(mods), (std::vector<std::string>{"notes.txt", "x.jar"}));
    EXPECT_EQ(read_file(mods / "x.jar"), "x1");

    // An existing file is replaced; a chosen file that already is its own
    // destination is kept as it is.
    write_file(tmp / "Downloads" / "x.jar", "x2");
    cc::add_content_files(mods, {(tmp / "Downloads" / "x.jar").string(), (mods / "notes.txt").string()});
    EXPECT_EQ(read_file(mods / "x.jar"), "x2");
    EXPECT_EQ(read_file(mods / "notes.txt"), "n");

    // The second path is missing: the first is taken back, the third is not tried.
    const std::string missing = (tmp / "gone.jar").string();
    EXPECT_EQ(outcome([&] {
                  cc::add_content_files(mods, {(tmp / "y.jar").string(), missing, (tmp / "notes.txt").string()});
              }),
              "Failed to copy " + missing + ": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(mods / "y.jar"));

    // A folder where the content folder should be: the creation's text.
    write_file(tmp / "file" / "mods", "a file");
    // The list is empty, so the error can only come from creating the folder: its parent "mods" is
    // a regular file here.
    EXPECT_EQ(outcome([&] { cc::add_content_files(tmp / "file" / "mods" / "deeper", {}); }), "Not a directory (os error 20)");
    // The subject is the folder that was asked for, not the file that blocks it.
    EXPECT_EQ(kind_and_subject([&] { cc::add_content_files(tmp / "file" / "mods" / "deeper", {}); }).second,
              (tmp / "file" / "mods" / "deeper").string());
    // An empty list only creates the folder.
    cc::add_content_files(tmp / "fresh" / "mods", {});
    EXPECT_TRUE(fs::is_directory(tmp / "fresh" / "mods"));
}

TEST(ContentFiles, PlacingCopiesThroughATemporaryFileAndKeepsTheOldOneOnFailure) {
    TempDir tmp("content");
    write_file(tmp / "src.jar", "new");
    write_file(tmp / "mods" / "a.jar", "old");
    resource_store::place(tmp / "src.jar", tmp / "mods" / "a.jar", resource_store::Domain::Mods);
    EXPECT_EQ(read_file(tmp / "mods" / "a.jar"), "new");
    // Neither "deep" nor "er" exists yet, so placing has to create the missing parent folders
    // itself.
    resource_store::place(tmp / "src.jar", tmp / "deep" / "er" / "b.jar", std::nullopt);
    EXPECT_EQ(read_file(tmp / "deep" / "er" / "b.jar"), "new");

    // A source that cannot be read leaves the destination and no temporary file.
    EXPECT_THROW(resource_store::place(tmp / "missing.jar", tmp / "mods" / "a.jar", std::nullopt), std::system_error);
    // A folder at the destination cannot be renamed over.
    fs::create_directories(tmp / "mods" / "c.jar");
    EXPECT_THROW(resource_store::place(tmp / "src.jar", tmp / "mods" / "c.jar", std::nullopt), std::system_error);
    EXPECT_EQ(read_file(tmp / "mods" / "a.jar"), "new");
    // Both failed calls aimed at this folder, so one exact listing shows that neither left a
    // temporary file behind.
    EXPECT_EQ(names_in(tmp / "mods"), (std::vector<std::string>{"a.jar", "c.jar"}));
}

TEST(ContentFiles, DomainsFollowTheFirstFolderUnderTheGameDirectory) {
    using resource_store::Domain;
    const fs::path game = "/g/inst";
    // Only the first component below the game directory decides: the folder itself and a file
    // inside it give the same domain. The last two paths contain a component called "mods" but do
    // not lie in the game directory's own mods folder, so looking for that name anywhere in the
    // path would be wrong.
    const std::pair<fs::path, std::optional<Domain>> cases[] = {
        {"/g/inst/mods", Domain::Mods},
        {"/g/inst/mods/a.jar", Domain::Mods},
        {"/g/inst/resourcepacks", Domain::ResourcePacks},
        {"/g/inst/shaderpacks/x.zip", Domain::ShaderPacks},
        {"/g/inst/config", std::nullopt},
        {"/g/inst", std::nullopt},
        {"/g/other/mods", std::nullopt},
        {"/g/inst/../mods", std::nullopt},
    };
    for (const auto& [path, domain] : cases) EXPECT_EQ(resource_store::domain_for(game, path), domain) << path;
}

TEST(ContentFiles, OriginViewsOfACacheFileAreStrictAsAWhole) {
    TempDir tmp("content");
    const fs::path f = tmp / ".resourcepack_cache.json";
    // A null version_id reads as no value, the unknown keys "filesize" and "x" are ignored, and an
    // entry without any fields is still kept with defaults.
    write_file(f, R"({"a.zip":{"name":"A","source":"modrinth","project_id":"p","version_id":null,"filesize":5,"x":[1]},"b.zip":{}})");
    const auto m = cc::load_cache(f);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.at("a.zip"), (cc::CachedOrigin{"A", "modrinth", "p", std::nullopt}));
    EXPECT_EQ(m.at("b.zip"), cc::CachedOrigin{});
    // One bad spot discards the whole file: no text, a root that is not an object, truncated
    // input, a repeated key, a field or entry of the wrong type, or bytes that are not UTF-8. The
    // caller gets an empty map and no error, the same as for a missing file.
    for (const std::string broken : {"", "[]", "{", R"({"a.zip":{"name":"A","name":"B"}})", R"({"a.zip":{"name":5}})",
                                     R"({"a.zip":["A"]})", "\xFF"}) {
        write_file(f, broken);
        EXPECT_TRUE(cc::load_cache(f).empty()) << broken;
    }
    EXPECT_TRUE(cc::load_cache(tmp / "missing.json").empty());
}

// The base fixture supplies the installs folder, tmp, add_installation and opened, which the test
// below uses without declaring them.
class ContentKinds : public testing::InstallationTest {};

TEST_F(ContentKinds, PerKindOperationsFindTheirFolderOrRefuseAnUnknownInstallation) {
    const auto inst = add_installation(Installation::make("K", "1.21"));
    const fs::path dir = installs / inst.id;
    EXPECT_EQ(mods::get_mods_dir(inst.id), dir / "mods");
    EXPECT_EQ(resourcepacks::get_resourcepacks_dir(inst.id), dir / "resourcepacks");
    EXPECT_EQ(shaders::get_shaders_dir(inst.id), dir / "shaderpacks");
    // The folder lookup answers an unknown id with an empty result, whereas the operations checked
    // further down throw.
    EXPECT_FALSE(mods::get_mods_dir("ghost"));

    write_file(tmp / "pack.zip", "p");
    shaders::add_shader_files(inst.id, {(tmp / "pack.zip").string()});
    // The same pack.zip goes into two folders, one copy switched and the other deleted, so an
    // operation that used the wrong kind's folder would show in the two checks that follow.
    EXPECT_EQ(shaders::toggle_shader(inst.id, "pack.zip"), "pack.zip.disabled");
    resourcepacks::add_resourcepack_files(inst.id, {(tmp / "pack.zip").string()});
    resourcepacks::delete_resourcepack(inst.id, "pack.zip");
    EXPECT_FALSE(fs::exists(dir / "resourcepacks" / "pack.zip"));
    EXPECT_TRUE(fs::exists(dir / "shaderpacks" / "pack.zip.disabled"));

    // Adding an empty list is refused as well, so an unknown installation is reported even when
    // there is nothing to copy.
    for (const auto& call : std::vector<std::function<void()>>{
             [] { mods::delete_mod("ghost", "a.jar"); }, [] { (void)mods::toggle_mod("ghost", "a.jar"); },
             [] { mods::add_mod_files("ghost", {}); }, [] { resourcepacks::delete_resourcepack("ghost", "a"); },
             [] { (void)shaders::toggle_shader("ghost", "a"); }, [] { shaders::add_shader_files("ghost", {}); }})
        EXPECT_EQ(outcome(call), "Installation not found");
    // Unlike the calls above, revealing a file or opening the folder returns quietly for an
    // unknown id.
    mods::show_mod_file("ghost", "a.jar");
    mods::open_installation_mods_dir("ghost");

    // The suffix is matched case-sensitively, may be the whole name, and is still recognised in
    // front of ".disabled".
    EXPECT_TRUE(mods::is_mod_file(".jar"));
    EXPECT_TRUE(mods::is_mod_file("a.jar.disabled"));
    EXPECT_FALSE(mods::is_mod_file("MOD.JAR"));
    EXPECT_TRUE(resourcepacks::is_resourcepack_file("p.zip.disabled"));
    EXPECT_FALSE(resourcepacks::is_resourcepack_file("p.ZIP"));

    // Each kind's listed name of a file that is not UTF-8 switches and deletes that file.
    struct Kind {
        std::string folder, suffix;
        // All three kinds list their files as ModInfo rows, which lets one loop drive them all.
        std::function<std::vector<mods::ModInfo>()> list;
        std::function<std::string(const std::string&)> toggle;
        std::function<void(const std::string&)> remove;
    };
    const Kind kinds[] = {
        {"mods", ".jar", [&] { return mods::get_installation_mods(inst.id); },
         [&](const std::string& n) { return mods::toggle_mod(inst.id, n); },
         [&](const std::string& n) { mods::delete_mod(inst.id, n); }},
        {"resourcepacks", ".zip", [&] { return resourcepacks::get_installation_resourcepacks(inst.id); },
         [&](const std::string& n) { return resourcepacks::toggle_resourcepack(inst.id, n); },
         [&](const std::string& n) { resourcepacks::delete_resourcepack(inst.id, n); }},
        {"shaderpacks", ".zip", [&] { return shaders::get_installation_shaders(inst.id); },
         [&](const std::string& n) { return shaders::toggle_shader(inst.id, n); },
         [&](const std::string& n) { shaders::delete_shader(inst.id, n); }},
    };
    for (const auto& kind : kinds) {
        const fs::path raw = dir / kind.folder / ("\xff-bad" + kind.suffix);
        write_file(raw, "bad");
        std::string listed;
        // The folder may hold other files, such as the pack.zip.disabled left in shaderpacks
        // above, so the row is picked by the replaced byte and the text after it.
        for (const auto& row : kind.list())
            if (row.filename.starts_with("\xEF\xBF\xBD-bad")) listed = row.filename;
        // Stop here if no row matched: an empty name would make the calls below address the folder
        // itself.
        ASSERT_EQ(listed, "\xEF\xBF\xBD-bad" + kind.suffix) << kind.folder;
        EXPECT_EQ(kind.toggle(listed), listed + ".disabled") << kind.folder;
        // The path is built from the raw name, so this checks that the 0xff byte survived the
        // switch on disk.
        EXPECT_TRUE(fs::exists(raw.string() + ".disabled")) << kind.folder;
        kind.remove(listed + ".disabled");
        EXPECT_FALSE(fs::exists(raw.string() + ".disabled")) << kind.folder;
    }

    // Reveal opens the folder that holds the file; the empty name the game directory.
    write_file(dir / "mods" / "a.jar", "a");
    // Five calls follow but three openings are expected: a.jar and the explicit call each open
    // mods, and the last opens shaderpacks. The missing file and the name with ".." open nothing.
    mods::show_mod_file(inst.id, "a.jar");
    mods::show_mod_file(inst.id, "missing.jar");
    mods::show_mod_file(inst.id, "../mods/a.jar");
    mods::open_installation_mods_dir(inst.id);
    shaders::open_installation_shaders_dir(inst.id);
    auto seen = opened(3);
    // Sorted so that the check does not depend on the order in which the openings were recorded.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{(dir / "mods").string(), (dir / "mods").string(),
                                              (dir / "shaderpacks").string()}));
}

TEST(ContentFiles, AddNamesTheFilesOnlyOnceDurableAndTakesBackAllOfAFailedAdd) {
    TempDir tmp("content");
    const fs::path mods = tmp / "game" / "mods";
    write_file(tmp / "a.jar", "a");
    write_file(tmp / "x.jar", "new x");
    // Whether any chosen file had its own name when its bytes were made durable.
    std::vector<bool> named_at_sync;
    {
        // The watch has to be alive during the add, and the enclosing braces end it before the
        // failing adds below, so only this add is recorded.
        const download::SyncWatch watch(
            [&](const fs::path&) { named_at_sync.push_back(fs::exists(mods / "a.jar") || fs::exists(mods / "x.jar")); });
        cc::add_content_files(mods, {(tmp / "a.jar").string(), (tmp / "x.jar").string()});
    }
    // There is a single entry although two files were added: their bytes are made durable in one
    // step for the whole batch, and at that moment neither file had its final name. Syncing and
    // naming file by file would give more entries, or a true.
    EXPECT_EQ(named_at_sync, std::vector<bool>{false});
    EXPECT_EQ(names_in(mods), (std::vector<std::string>{"a.jar", "x.jar"}));

    // What was there before stays as it was; nothing of the failed add is left.
    write_file(mods / "x.jar", "old x");
    fs::create_directories(mods / "c.jar");
    write_file(tmp / "c.jar", "c");
    const std::string gone = (tmp / "gone.jar").string();
    struct Case {
        const char* what;
        std::vector<std::string> chosen;
        std::string error;
        int folder_sync = 0;  // what the content folder's own sync answers instead of 0
    };
    // The failures strike at different stages. In the first case a.jar would be new and x.jar
    // would replace an existing file before the third path fails, so undoing means both removing a
    // file and keeping old content. The last case chooses only good files and fails through the
    // folder sync alone.
    const std::vector<Case> cases = {
        {"a file that is not there", {(tmp / "a.jar").string(), (tmp / "x.jar").string(), gone},
         "Failed to copy " + gone + ": No such file or directory (os error 2)"},
        {"a name that is refused", {(tmp / "x.jar").string(), (tmp / "bad\x01.jar").string()},
         "Failed to copy " + text::quoted(std::string_view((tmp / "bad\x01.jar").string())) + ": Invalid filename"},
        {"a folder where a file would go", {(tmp / "x.jar").string(), (tmp / "c.jar").string()},
         "Failed to copy " + (tmp / "c.jar").string() + ": Is a directory (os error 21)"},
        // Every copy has its name already: the names are taken back too.
        {"the folder's own sync after the names", {(tmp / "a.jar").string(), (tmp / "x.jar").string()},
         "Failed to sync " + text::quoted(mods) + ": Input/output error (os error 5)", EIO},
    };
    // Removes what the successful add left, so that an a.jar found after a failed case can only
    // come from that case.
    fs::remove(mods / "a.jar");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fault is answered for the content folder alone; other folders get 0, which means no
        // fault. In cases that leave folder_sync at its default, the hook therefore changes
        // nothing.
        paths::replace_folder_sync_fault([&](const fs::path& dir) { return dir == mods ? c.folder_sync : 0; });
        const std::string error = outcome([&] { cc::add_content_files(mods, c.chosen); });
        // The hook refers to the current case by reference, so it is taken out before the loop
        // moves on. Keeping the error in a variable lets this happen before the checks.
        paths::replace_folder_sync_fault(nullptr);
        EXPECT_EQ(error, c.error);
        // The same state is expected after every case, since they all run on one folder and each
        // relies on the previous one having been undone completely. A leftover temporary file
        // would break the exact match.
        EXPECT_EQ(names_in(mods), (std::vector<std::string>{"c.jar", "x.jar"}));
        EXPECT_EQ(read_file(mods / "x.jar"), "old x");
        EXPECT_TRUE(fs::is_directory(mods / "c.jar"));
    }
}

}  // namespace
}  // namespace wrenfold::installation
