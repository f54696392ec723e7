#include "platform/document/change.hpp"
#include "platform/document/document.hpp"
#include "platform/document/limits.hpp"
#include "platform/document/set_aside.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "platform/error_subject.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/text.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::document {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// A small document type whose file lives wherever the test puts it.
struct Doc {
    std::string name = "fresh";
    std::vector<std::string> items;
    std::optional<fs::path> where;

    static inline fs::path file;
    static fs::path get_file_path() { return file; }
    static Doc make_new() { return Doc{}; }

    static constexpr std::string_view json_name = "Doc";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&Doc::name>("name"), json::field<&Doc::items>("items"),
                          json::field<&Doc::where>("where")};
    }
};

class ConfigStore : public ::testing::Test {
  protected:
    void SetUp() override { Doc::file = dir / "doc.json"; }

    std::vector<fs::path> entries() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    testing::TempDir dir{"config"};
};

TEST_F(ConfigStore, MissingDocumentIsCreatedOwnerOnlyAndReadBack) {
    Doc doc = load<Doc>();
    EXPECT_EQ(doc.name, "fresh");
    EXPECT_EQ(read_file(Doc::file), R"({"name":"fresh","items":[],"where":null})");
    EXPECT_EQ(fs::status(Doc::file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(entries(), std::vector<fs::path>{"doc.json"});

    doc.items = {"a"};
    save(doc);
    EXPECT_EQ(load<Doc>().items, std::vector<std::string>{"a"});
}

TEST_F(ConfigStore, UnparsableDocumentIsSetAsideAndDefaultsUsed) {
    for (const std::string bad : {"", "{} trailing", R"({"name":1})", R"({"name":"a","name":"b"})"}) {
        SCOPED_TRACE(bad);
        testing::LogCapture logs;
        write_file(Doc::file, bad);
        EXPECT_EQ(load<Doc>().name, "fresh");
        const auto errors = logs.matching("is unreadable (");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].target, "document");
        EXPECT_EQ(errors[0].level, spdlog::level::err);
        EXPECT_TRUE(errors[0].message.starts_with("Config \"" + Doc::file.string() + "\" is unreadable ("));
        EXPECT_TRUE(errors[0].message.ends_with("); using defaults"));
        EXPECT_FALSE(fs::exists(Doc::file));
    }
    // Each damaged file was kept under its own name, none was lost.
    std::size_t kept = 0;
    for (const auto& e : entries()) {
        EXPECT_TRUE(e.string().starts_with("doc.json.corrupt-")) << e;
        ++kept;
    }
    EXPECT_EQ(kept, 4u);
}

// Sparse files: a document of any size costs the test nothing, and one read
// whole would cost this one its memory.
TEST_F(ConfigStore, OversizeDocumentIsSetAsideByItsSizeAndTheNextSaveWritten) {
    const struct {
        std::uint64_t size;
        bool too_large;  // else read, and its NULs do not parse
    } cases[] = {{kMaxDocumentBytes, false}, {kMaxDocumentBytes + 1, true}, {64ull << 30, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        for (const auto& e : entries()) fs::remove(dir / e);
        write_file(Doc::file, "");
        fs::resize_file(Doc::file, c.size);
        testing::LogCapture logs;
        EXPECT_EQ(load<Doc>().name, "fresh");
        EXPECT_EQ(logs.matching("is unreadable (").size(), 1u);
        EXPECT_EQ(logs.matching("is unreadable (it holds more than the 33554432 bytes a document may)").size(),
                  c.too_large ? 1u : 0u);
        EXPECT_FALSE(fs::exists(Doc::file));
        const auto kept = entries();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(kept[0].string().starts_with("doc.json.corrupt-")) << kept[0];
        EXPECT_EQ(fs::file_size(dir / kept[0]), c.size);
        // Nothing blocks the document: the launcher goes on with a fresh one.
        Doc changed;
        changed.name = "changed";
        save(changed);
        EXPECT_EQ(load<Doc>().name, "changed");
    }
}

TEST_F(ConfigStore, DocumentThatCannotBeReadIsNeverOverwritten) {
    // A folder where the document should be cannot be read; it stays, and so
    // does everything in it.
    write_file(Doc::file / "inside", "keep");
    testing::LogCapture logs;
    EXPECT_EQ(load<Doc>().name, "fresh");
    EXPECT_EQ(logs.matching("is unreadable").size(), 1u);
    Doc changed;
    changed.name = "changed";
    EXPECT_THROW(save(changed), SaveError);
    save_or_log(changed);
    EXPECT_EQ(read_file(Doc::file / "inside"), "keep");
    EXPECT_FALSE(fs::exists(paths::temp_replacing_extension(Doc::file)));
}

TEST_F(ConfigStore, FailedSaveLeavesTheDocumentAndNoTemporaryFile) {
    Doc doc;
    doc.name = "old";
    save(doc);
    doc.name = "new";

    // A folder in place of the temporary file.
    fs::create_directory(paths::temp_replacing_extension(Doc::file));
    try {
        save(doc);
        ADD_FAILURE() << "saved";
    } catch (const SaveError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Failed to write " + Doc::file.string() + ": "))
            << e.what();
    }
    EXPECT_EQ(load<Doc>().name, "old");
    fs::remove(paths::temp_replacing_extension(Doc::file));

    // A disk that fills up in the middle of the write.
    doc.items.assign(2000, std::string(50, 'x'));
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_THROW(save(doc), SaveError);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(load<Doc>().name, "old");
    EXPECT_EQ(entries(), std::vector<fs::path>{"doc.json"});

    // A value the writer cannot express.
    doc.items.clear();
    doc.where = fs::path("/not/\xff/utf8");
    EXPECT_THROW(save(doc), SaveError);
    EXPECT_EQ(load<Doc>().name, "old");
}

// A save whose folder refuses its sync after the rename is no save: the
// command that asked for it answers the failure, of the errno's kind and
// naming the document, and the file holds what it held before (no file where
// there was none), as memory does once the change is undone.
TEST_F(ConfigStore, AFolderThatRefusesItsSyncFailsTheSaveAndLeavesTheFile) {
    const auto refuse = [folder = dir.path()](const fs::path& d) { return d == folder ? EIO : 0; };
    const auto expect_refused = [](const std::function<void()>& save_it) {
        try {
            save_it();
            ADD_FAILURE() << "answered as saved";
        } catch (const SaveError& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to write " + Doc::file.string() + ": " + text::os_error(EIO));
            EXPECT_EQ(e.error_kind(), ErrorKind::File);
            EXPECT_EQ(subject_of(std::current_exception()), Doc::file.string());
        }
    };

    // The first save of a document that had no file.
    paths::replace_folder_sync_fault(refuse);
    Doc doc;
    doc.name = "first";
    expect_refused([&] { save(doc); });
    EXPECT_EQ(entries(), std::vector<fs::path>{});

    paths::replace_folder_sync_fault(nullptr);
    doc.name = "old";
    save(doc);
    const std::string before = read_file(Doc::file);
    paths::replace_folder_sync_fault(refuse);
    {
        Change change(doc);
        doc.name = "new";
        doc.items = {"refused"};
        expect_refused([&] { change.save(); });
    }
    EXPECT_EQ(doc.name, "old");
    EXPECT_EQ(read_file(Doc::file), before);
    EXPECT_EQ(entries(), std::vector<fs::path>{"doc.json"});

    paths::replace_folder_sync_fault(nullptr);
    doc.name = "new";
    EXPECT_NO_THROW(save(doc));
    EXPECT_EQ(load<Doc>().name, "new");
}

TEST_F(ConfigStore, StaleTemporaryFileIsReplacedNotFollowed) {
    const fs::path target = dir / "elsewhere";
    write_file(target, "untouched");
    fs::create_symlink(target, paths::temp_replacing_extension(Doc::file));
    save(Doc{});
    EXPECT_EQ(read_file(target), "untouched");
    EXPECT_EQ(load<Doc>().name, "fresh");
    EXPECT_FALSE(fs::exists(paths::temp_replacing_extension(Doc::file)));
}

TEST_F(ConfigStore, OlderSnapshotDoesNotOverwriteANewerOne) {
    Doc first;
    first.name = "first";
    Doc second;
    second.name = "second";
    const auto older = snapshot(first);
    const auto newer = snapshot(second);
    commit(newer);
    commit(older);
    EXPECT_EQ(load<Doc>().name, "second");
}

TEST_F(ConfigStore, AChangeWhoseWriteFailsIsUndoneUnlessBackgroundWorkKeepsIt) {
    Doc doc = load<Doc>();
    const std::string file = read_file(Doc::file);
    fs::create_directories(paths::temp_replacing_extension(Doc::file));  // every write fails
    {
        Change change(doc);
        doc.items = {"refused"};
        EXPECT_THROW(change.save(), SaveError);
    }
    EXPECT_TRUE(doc.items.empty());
    try {
        Change change(doc);
        doc.name = "half";
        throw std::runtime_error("a change that stops half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(doc.name, "fresh");
    {
        testing::LogCapture logs;
        Change change(doc);
        doc.items = {"background"};
        change.save(IfWriteFails::Log);
        EXPECT_EQ(logs.matching("Failed to write ").size(), 1u);
    }
    EXPECT_EQ(doc.items, std::vector<std::string>{"background"});
    EXPECT_EQ(read_file(Doc::file), file);

    // The next save writes what background work kept.
    fs::remove(paths::temp_replacing_extension(Doc::file));
    {
        Change change(doc);
        doc.name = "next";
        change.save();
    }
    const Doc saved = load<Doc>();
    EXPECT_EQ(saved.name, "next");
    EXPECT_EQ(saved.items, std::vector<std::string>{"background"});
}

TEST_F(ConfigStore, EachSetAsideKeepsANameOfItsOwn) {
    std::set<fs::path> names;
    for (const std::string text : {"first", "second", "third"}) {
        write_file(Doc::file, text);
        const fs::path aside = set_aside(Doc::file);
        EXPECT_EQ(aside.parent_path(), Doc::file.parent_path());
        EXPECT_TRUE(aside.filename().string().starts_with("doc.json.corrupt-")) << aside;
        EXPECT_EQ(read_file(aside), text);
        EXPECT_FALSE(fs::exists(Doc::file));
        names.insert(aside);
    }
    EXPECT_EQ(names.size(), 3u);
    // A linked copy leaves the file where it is.
    write_file(Doc::file, "fourth");
    for (int i = 0; i < 2; ++i) {
        const fs::path aside = set_aside(Doc::file, Aside::Link);
        EXPECT_EQ(read_file(aside), "fourth");
        EXPECT_EQ(read_file(Doc::file), "fourth");
        EXPECT_TRUE(names.insert(aside).second) << aside;
    }
    fs::remove(Doc::file);
    const auto error = [&] {
        try {
            (void)set_aside(Doc::file);
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    }();
    EXPECT_TRUE(error.starts_with("Could not move aside \"" + Doc::file.string() + "\": ")) << error;
}

TEST(ConfigTemporaryPath, ReplacesTheExtension) {
    EXPECT_EQ(paths::temp_replacing_extension("/d/common.json"), fs::path("/d/common.tmp"));
    EXPECT_EQ(paths::temp_replacing_extension("/d/store-roots.json"), fs::path("/d/store-roots.tmp"));
}

}  // namespace
}  // namespace wrenfold::document
