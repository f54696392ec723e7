// Exported instance archives: extracted in chunks on the parallel pool,
// recognised at the top or one folder down, imported as one installation;
// hostile names, links, corrupt entries and cancellation leave nothing behind.

#include <zlib.h>

#include <gtest/gtest.h>

#include "cancellation/cancellation.hpp"
#include "config/folders.hpp"
#include "import_fixture.hpp"
#include "installation/commands.hpp"
#include "installation/import/archive.hpp"
#include "installation/import/progress.hpp"
#include "platform/base64/base64.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::testing {
namespace {

namespace imp = installation::import;
using zip::FixtureEntry;
using zip::write_zip;

// The smallest instance document used here; its name is what the imported installation is called.
const std::string kCfInstance = R"({"name":"Pack","gameVersion":"1.20.4"})";

// Yields one file more than mods, the instance document being the first: 44 mods make an archive
// of 45 files. A prefix has to end with a slash, as in "a/b/", to put everything into a folder.
std::vector<FixtureEntry> cf_export(const std::string& prefix, std::size_t mods) {
    std::vector<FixtureEntry> out{{prefix + "minecraftinstance.json", kCfInstance}};
    for (std::size_t i = 0; i < mods; ++i)
        out.push_back({fmt::format("{}mods/m{:02}.jar", prefix, i), "jar " + std::to_string(i)});
    return out;
}

class ArchiveImport : public ImportTest {
  protected:
    // The progress events as "current/total phase".
    std::vector<std::string> progress() const {
        std::vector<std::string> out;
        // Reads what the window has collected since its last clear, so tests that import more than
        // once clear it in between.
        for (const auto& p : window->payloads("import:progress")) {
            const auto e = json::from_text<imp::progress::ImportProgress>(p);
            out.push_back(fmt::format("{}/{} {}", e.current, e.total, json::enum_name(e.phase)));
        }
        return out;
    }
    // Looks in both places where an import could leave something behind. With the error code, a
    // folder that does not exist counts as empty instead of throwing.
    std::vector<std::string> temporaries_left() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(game, ec))
            if (e.path().filename().string().starts_with(".tmp")) out.push_back(e.path().filename().string());
        // The extraction folders, in the launcher's own temporary folder.
        for (const auto& e : fs::directory_iterator(config::folders::temp_dir(), ec)) out.push_back(e.path().string());
        return out;
    }
    // Turns the outcome into text, so a test can compare success and failure alike. A successful
    // import still adds its installation to the registry, which the counts at the end of the tests
    // include.
    std::string import_error(const fs::path& archive, const cancellation::CancelWatch& cancel = {}) {
        try {
            imp::archive::import_archive(archive, imp::archive::operation_id(archive), cancel);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }
};

TEST_F(ArchiveImport, AnInstanceAtTheTopOrOneFolderDownIsImportedWithItsFilesMoved) {
    write_zip(tmp / "top.zip", cf_export("", 2));
    const auto top = imp::archive::import_archive(tmp / "top.zip", "top.zip", {});
    EXPECT_EQ(top.name, "Pack");
    EXPECT_EQ(read_file(top.game_directory_path() / "mods" / "m01.jar"), "jar 1");
    // Three files are the instance document and two jars. With fewer than twenty, extraction
    // reports only its start and its last file.
    EXPECT_EQ(progress(), (std::vector<std::string>{"0/0 reading", "0/3 extracting", "3/3 extracting", "3/3 copying",
                                                    "0/0 done"}));

    // The loose notes.txt beside the folder must not keep Inst from being recognised.
    auto gd = std::vector<FixtureEntry>{{"Inst/config.json", R"({"loader":{"mcVersion":"1.20.4"}})"},
                                        {"Inst/mods/g.jar", "g"}, {"notes.txt", "top-level file"}};
    write_zip(tmp / "down.zip", gd);
    const auto down = imp::archive::import_archive(tmp / "down.zip", "down.zip", {});
    EXPECT_EQ(read_file(down.game_directory_path() / "mods" / "g.jar"), "g");

    // Two folders down is one too many: only the top and its direct subfolders are searched.
    write_zip(tmp / "deep.zip", cf_export("a/b/", 1));
    EXPECT_EQ(import_error(tmp / "deep.zip"), "Unsupported modpack format");
    window->clear();
    write_zip(tmp / "empty.zip", {});
    EXPECT_EQ(import_error(tmp / "empty.zip"), "Unsupported modpack format");
    // An archive without entries still goes through each phase with a total of 0 and fails only
    // when no known format is found.
    EXPECT_EQ(progress(), (std::vector<std::string>{"0/0 reading", "0/0 extracting", "0/0 copying", "0/0 done"}));
    // The two good archives; the failed ones must not have registered anything.
    EXPECT_EQ(registry_copy().installations.size(), 2u);
    EXPECT_TRUE(temporaries_left().empty());

    // A folder in place of an archive is refused before the first progress event, so the list
    // below has to stay empty.
    window->clear();
    EXPECT_EQ(import_error(tmp.path()), "Path is not a file");
    EXPECT_TRUE(progress().empty());
}

TEST_F(ArchiveImport, IconPathsOfAnArchiveAreReadOnlyInsideTheExtractionFolder) {
    write_file(tmp / "secret.png", "secret");
    // The absolute path names a file that exists and could be read, so using pack.png instead
    // shows that the path was refused, not that the file was missing.
    write_zip(tmp / "cf.zip", {{"minecraftinstance.json", R"({"name":"Pack","gameVersion":"1.20.4","profileImagePath":")" +
                                                              (tmp / "secret.png").string() + R"("})"},
                               {"pack.png", "own"}});
    const auto cf = imp::archive::import_archive(tmp / "cf.zip", "cf.zip", {});
    ASSERT_TRUE(cf.icon);
    EXPECT_EQ(cf.icon->value, "data:image/png;base64," + base64::encode("own"));
    write_zip(tmp / "mr.zip", {{"profile.json", R"({"game_version":"1.20.1","icon_path":"../../secret.png"})"}});
    const auto mr = imp::archive::import_archive(tmp / "mr.zip", "mr.zip", {});
    // Same refusal for a path that climbs out with "..", but this archive has no other picture to
    // fall back on.
    EXPECT_FALSE(mr.icon);
}

TEST_F(ArchiveImport, ExtractionProgressEveryTwentiethFileOnAPoolOfFour) {
    // The worker count is changed while the runtime is stopped, and the start after it brings the
    // pool up with four.
    runtime::stop();
    runtime::set_parallel_worker_count(4);
    runtime::start();
    EXPECT_EQ(runtime::parallel_worker_count(), 4u);
    write_zip(tmp / "45.zip", cf_export("", 44));
    write_zip(tmp / "20.zip", cf_export("", 19));
    imp::archive::import_archive(tmp / "45.zip", "45.zip", {});
    // Drops the opening 0/n event and sorts the rest, because workers that finish side by side may
    // report out of order.
    const auto extracting = [&] {
        std::vector<std::string> out;
        for (const auto& p : progress())
            if (p.ends_with("extracting") && !p.starts_with("0/")) out.push_back(p);
        std::sort(out.begin(), out.end());
        return out;
    };
    // Of 45 files, the 20th and 40th are reported as full steps and the 45th as the last.
    EXPECT_EQ(extracting(), (std::vector<std::string>{"20/45 extracting", "40/45 extracting", "45/45 extracting"}));
    window->clear();
    imp::archive::import_archive(tmp / "20.zip", "20.zip", {});
    // The 20th file is both a full step and the last one, and must be reported once, not twice.
    EXPECT_EQ(extracting(), (std::vector<std::string>{"20/20 extracting"}));
    runtime::stop();
    // Takes the count of four back, so that tests run later in this process do not inherit it.
    runtime::set_parallel_worker_count(0);
    runtime::start();
}

// Cancels the operation when extraction begins.
class CancellingWindow final : public util::window::Window {
  public:
    // Holds only a reference, so the registry must outlive the window.
    explicit CancellingWindow(cancellation::Registry& registry) : registry_(registry) {}
    // Cancels inside the emit call, before it returns to the importer, so the cancel is in place
    // when extraction goes on. The quotes in the search make it match the phase value and not part
    // of another word.
    void emit(std::string_view event, std::string payload) override {
        if (event == "import:progress" && payload.find("\"extracting\"") != std::string::npos) registry_.cancel("c.zip");
        std::lock_guard lock(mutex_);
        phases.push_back(json::from_text<imp::progress::ImportProgress>(payload).phase);
    }
    // Progress can be emitted from the pool's threads, so the push into phases needs the lock. The
    // test reads phases without it, after the import has returned.
    std::mutex mutex_;
    std::vector<imp::progress::Phase> phases;

  private:
    cancellation::Registry& registry_;
};

TEST_F(ArchiveImport, ACancelStopsTheExtractionAndLeavesNothing) {
    write_zip(tmp / "c.zip", cf_export("", 30));
    cancellation::Registry registry;
    // The name has to equal the one the window cancels; the registration is kept in a variable so
    // that it lasts through the import.
    auto registration = registry.register_operation("c.zip");
    auto cancelling = std::make_shared<CancellingWindow>(registry);
    // From here on events go to this window, so the fixture's progress() would not show them.
    util::window::set_main_window(cancelling);
    EXPECT_EQ(import_error(tmp / "c.zip", registration.watch()), "cancelled");
    using imp::progress::Phase;
    // Copying is missing because the cancel ends the import before it, yet Done is still sent.
    EXPECT_EQ(cancelling->phases, (std::vector<Phase>{Phase::Reading, Phase::Extracting, Phase::Done}));
    EXPECT_TRUE(temporaries_left().empty());
    EXPECT_TRUE(registry_copy().installations.empty());
}

TEST_F(ArchiveImport, NamesThatLeaveTheFolderAndLinksAreNeverWritten) {
    const fs::path outside = tmp / "outside";
    fs::create_directories(outside);
    auto entries = cf_export("", 1);
    // Four ways out of the extraction folder follow: climbing at once, climbing after a first
    // step, an absolute path and a link whose target lies outside.
    entries.push_back({"../x", "escaped"});
    entries.push_back({"a/../../x", "escaped"});
    entries.push_back({(outside / "abs").string(), "escaped"});
    entries.push_back({"mods/link.jar", "", std::nullopt, (outside / "target").string()});
    entries.push_back({"config/", ""});
    // The "." step is harmless and must be resolved: the file is expected at config/b.txt.
    entries.push_back({"config/./b.txt", "kept"});
    write_zip(tmp / "hostile.zip", entries);
    // The import succeeds all the same: hostile entries are left out and do not fail the archive.
    const auto made = imp::archive::import_archive(tmp / "hostile.zip", "hostile.zip", {});
    EXPECT_FALSE(fs::exists(game / "x"));
    EXPECT_FALSE(fs::exists(tmp / "x"));
    EXPECT_FALSE(fs::exists(outside / "abs"));
    EXPECT_FALSE(fs::exists(outside / "target"));
    const fs::path mods = made.game_directory_path() / "mods";
    EXPECT_TRUE(fs::exists(mods / "m00.jar"));
    // symlink_status looks at the link itself. The target does not exist, so exists() would be
    // false even if the link had been written.
    EXPECT_EQ(fs::symlink_status(mods / "link.jar").type(), fs::file_type::not_found);
    EXPECT_EQ(read_file(made.game_directory_path() / "config" / "b.txt"), "kept");
    EXPECT_TRUE(temporaries_left().empty());
}

TEST_F(ArchiveImport, ACorruptEntryFailsTheImportNamingTheCount) {
    auto good = zip::stored("minecraftinstance.json", kCfInstance);
    auto bad = zip::stored("mods/bad.jar", "content");
    // Flips the lowest bit of the stored checksum; the content stays readable but no longer
    // matches it.
    bad.crc32 ^= 1;
    zip::write_raw_zip(tmp / "corrupt.zip", {good, zip::stored("mods/fine.jar", "fine"), bad});
    // The count is of failed entries only: the instance document and fine.jar are intact, so it is
    // 1.
    EXPECT_EQ(import_error(tmp / "corrupt.zip"), "Failed to extract 1 file(s) from the archive");
    // The archive is damaged, whatever else an extraction can meet.
    try {
        imp::archive::import_archive(tmp / "corrupt.zip", "corrupt.zip", {});
        ADD_FAILURE() << "imported";
    } catch (const std::exception& e) {
        EXPECT_EQ(classify(e).kind, ErrorKind::Damaged);
    }
    EXPECT_TRUE(registry_copy().installations.empty());
    EXPECT_TRUE(temporaries_left().empty());
    // Done is sent on failure too, so whoever shows the progress sees it end.
    EXPECT_EQ(progress().back(), "0/0 done");
}

TEST_F(ArchiveImport, AnArchiveThatCannotFitIsRefusedBeforeAnythingIsExtracted) {
    // Sizes no disk holds, as a crafted central directory declares them.
    constexpr std::uint64_t kHuge = std::uint64_t{1} << 50;
    // Two of these add up to 2^64, which is 0 in 64 bits. A plain sum would make the archive look
    // as if it needed no space.
    constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
    struct Case {
        std::string what;
        std::vector<zip::RawEntry> entries;
        bool fits;
    };
    const Case cases[] = {
        {"one entry larger than the disk", {zip::declaring("saves/W/region.mca", kHuge)}, false},
        {"two whose sum wraps around to nothing", {zip::declaring("a.bin", kHalf), zip::declaring("b.bin", kHalf)}, false},
        // Only what will be written counts: a name that is never written, and
        // an earlier entry that a later one of the same name replaces.
        {"a huge entry that is never written", {zip::declaring("../huge.bin", kHuge)}, true},
        {"a huge entry replaced by a later one",
         {zip::declaring("mods/a.jar", kHuge), zip::stored("mods/a.jar", "small")}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        window->clear();
        // Each case begins with a valid instance document, so only the declared sizes can decide
        // the outcome.
        std::vector<zip::RawEntry> entries{zip::stored("minecraftinstance.json", kCfInstance)};
        entries.insert(entries.end(), c.entries.begin(), c.entries.end());
        zip::write_raw_zip(tmp / "bomb.zip", entries, true);
        const std::string error = import_error(tmp / "bomb.zip");
        if (c.fits) {
            EXPECT_EQ(error, "(no error)");
            continue;
        }
        // rfind with position 0 tests for a prefix: it gives 0 only when the message starts with
        // this text.
        EXPECT_EQ(error.rfind("Not enough free space in ", 0), 0u) << error;
        EXPECT_NE(error.find("the archive's content needs "), std::string::npos) << error;
        // No extracting event at all: the space check comes before extraction starts.
        EXPECT_EQ(progress(), (std::vector<std::string>{"0/0 reading", "0/0 done"}));
        EXPECT_TRUE(temporaries_left().empty());
    }
    // The two cases that fit were imported, the two refused ones left no entry.
    EXPECT_EQ(registry_copy().installations.size(), 2u);
}

// The name serves as the key for cancelling an import. A path that ends in ".." or is only the
// root has no file name to offer and gives an empty text.
TEST(ArchiveOperationId, IsTheFileNameOrNothing) {
    EXPECT_EQ(imp::archive::operation_id("/home/u/Downloads/pack.zip"), "pack.zip");
    EXPECT_EQ(imp::archive::operation_id("/home/u/.."), "");
    EXPECT_EQ(imp::archive::operation_id("/"), "");
}

}  // namespace
}  // namespace wrenfold::testing
