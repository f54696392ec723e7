#include "platform/paths/atomic_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/codec.hpp"
#include "platform/text.hpp"

#include "platform/download/error.hpp"
#include "platform/download/part_file.hpp"
#include "platform/error_subject.hpp"
#include "platform/journal/journal.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::paths {
namespace {

namespace fs = std::filesystem;

// A document made piece by piece replaces the old one only when every piece
// went out; otherwise the old one stays and no temporary file is left.
TEST(WriteAtomicallyWith, ReplacesOnlyAfterEveryPiece) {
    testing::TempDir dir("atomic-pieces");
    const fs::path doc = dir / "doc.json";
    const fs::path temp = temp_beside(doc);
    testing::write_file(doc, "old");

    EXPECT_EQ(write_atomically_with(
                  doc,
                  [](const AppendPiece& append) {
                      for (const char* piece : {"{\"a\":", "1", "}"})
                          if (const int rc = append(piece); rc != 0) return rc;
                      return 0;
                  },
                  temp),
              0);
    EXPECT_EQ(testing::read_file(doc), "{\"a\":1}");
    EXPECT_FALSE(fs::exists(temp));

    // The producer's own failure, given as an errno or thrown.
    EXPECT_EQ(write_atomically_with(
                  doc,
                  [](const AppendPiece& append) {
                      (void)append("half");
                      return ENOSPC;
                  },
                  temp),
              ENOSPC);
    EXPECT_THROW(write_atomically_with(
                     doc,
                     [](const AppendPiece& append) -> int {
                         (void)append("half");
                         throw std::runtime_error("cannot encode");
                     },
                     temp),
                 std::runtime_error);
    EXPECT_EQ(testing::read_file(doc), "{\"a\":1}");
    EXPECT_FALSE(fs::exists(temp));
}

// The throwing write names the failing errno, its kind and the caller's
// context, and leaves the old document and no temporary file behind.
TEST(WriteAtomicallyOrThrow, FailsWithTheErrnoKindAndKeepsTheOldFile) {
    testing::SmallDisk disk(1, "atomic-throw");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    const fs::path doc = disk / "doc.json";
    testing::write_file(doc, "old");
    const std::string big(64 << 10, 'x');

    struct Case {
        const char* name;
        std::function<void()> arrange;
        fs::path path;
        std::string_view context;
        int code;
        ErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"full disk", [&] { disk.fill(); }, doc, "Failed to write doc", ENOSPC, ErrorKind::Disk,
         "Failed to write doc: No space left on device (os error 28)"},
        {"read-only disk", [&] {
             disk.release();
             ASSERT_TRUE(disk.set_read_only(true));
         }, doc, {}, EROFS,
         ErrorKind::Permission, "Read-only file system (os error 30)"},
        {"no folder", [&] { ASSERT_TRUE(disk.set_read_only(false)); }, disk / "missing" / "doc.json", "ctx", ENOENT,
         ErrorKind::File, "ctx: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        try {
            write_atomically_or_throw(c.path, big, temp_beside(c.path), 0644, c.context);
            ADD_FAILURE() << "no failure";
        } catch (const WriteError& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.error_kind(), c.kind);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        EXPECT_EQ(testing::read_file(doc), "old");
        EXPECT_FALSE(fs::exists(temp_beside(c.path)));
    }

    write_atomically_or_throw(doc, "new", temp_beside(doc), 0644);
    EXPECT_EQ(testing::read_file(doc), "new");
}

// Makes the sync of one folder fail with `code` for its scope.
class RefusedFolderSync {
  public:
    RefusedFolderSync(fs::path folder, int code) {
        replace_folder_sync_fault([folder = std::move(folder), code](const fs::path& dir) {
            return dir == folder ? code : 0;
        });
    }
    ~RefusedFolderSync() { replace_folder_sync_fault(nullptr); }
    RefusedFolderSync(const RefusedFolderSync&) = delete;
    RefusedFolderSync& operator=(const RefusedFolderSync&) = delete;
};

struct JournalRecord {
    std::string step;
    static constexpr std::string_view json_name = "JournalRecord";
    static constexpr auto json_fields() { return std::make_tuple(json::field<&JournalRecord::step>("step")); }
};

// A folder whose sync fails after the rename: the new name may not survive a
// power cut, so no write answers as done. Each form fails with the errno,
// its kind and, where it throws, the file it was about.
TEST(FolderSync, AFolderThatRefusesItsSyncFailsTheWrite) {
    testing::TempDir dir("folder-sync");
    const fs::path doc = dir / "doc.json";
    struct Case {
        const char* name;
        int code;
        ErrorKind kind;
        std::function<void()> write;  // throws the failure
        bool names_the_file = false;
    };
    const auto returned = [&](int rc) {
        if (rc != 0) throw WriteError(rc, "returned", text::display(doc));
    };
    const Case cases[] = {
        {"write_atomically", EIO, ErrorKind::File,
         [&] { returned(write_atomically(doc, "new", temp_beside(doc))); }},
        {"write_atomically_with", ENOSPC, ErrorKind::Disk,
         [&] {
             returned(write_atomically_with(doc, [](const AppendPiece& append) { return append("new"); },
                                            temp_beside(doc)));
         }},
        {"write_atomically_or_throw", EROFS, ErrorKind::Permission,
         [&] { write_atomically_or_throw(doc, "new", temp_beside(doc), 0644, "Failed to write doc"); }, true},
        {"an operation's record", EIO, ErrorKind::File,
         [&] { (void)journal::Entry::begin(dir.path(), "step", JournalRecord{"one"}); }},
        {"a durable download", EIO, ErrorKind::File,
         [&] {
             download::PartFile part(doc);
             part.write("new");
             part.commit(0644, true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_file(doc, "old");
        RefusedFolderSync refused(dir.path(), c.code);
        try {
            c.write();
            ADD_FAILURE() << "answered as done";
        } catch (const Error& e) {
            EXPECT_EQ(e.error_kind(), c.kind) << e.what();
            EXPECT_NE(std::string(e.what()).find(text::os_error(c.code)), std::string::npos) << e.what();
            if (const auto* w = dynamic_cast<const WriteError*>(&e)) {
                EXPECT_EQ(w->code(), c.code);
            }
            if (c.names_the_file) {
                EXPECT_EQ(subject_of(std::current_exception()), text::display(doc));
            }
        }
    }
    // Synced as usual again.
    write_atomically_or_throw(doc, "new", temp_beside(doc), 0644);
    EXPECT_EQ(testing::read_file(doc), "new");
}

// The shapes that start-up sweeps and tests recognise on disk.
TEST(TempNames, KeepTheirShapesBesideTheFile) {
    EXPECT_EQ(temp_beside("/d/index.json"), fs::path("/d/index.json.tmp"));
    EXPECT_EQ(temp_replacing_extension("/d/common.json"), fs::path("/d/common.tmp"));

    const fs::path a = unique_temp_beside("/d/a.jar"), b = unique_temp_beside("/d/a.jar");
    EXPECT_NE(a, b);
    for (const fs::path& p : {a, b}) {
        EXPECT_EQ(p.parent_path(), fs::path("/d"));
        EXPECT_TRUE(p.filename().string().starts_with("a.jar.")) << p;
        EXPECT_EQ(p.extension(), ".tmp");
    }
    const std::string name = unique_temp_name(".wf-write-");
    EXPECT_TRUE(name.starts_with(".wf-write-" + std::to_string(::getpid()) + "-")) << name;
    EXPECT_NE(name, unique_temp_name(".wf-write-"));
    const std::int64_t since = 1798208358899001901;
    for (const auto& [other, of] : std::vector<std::pair<std::string, bool>>{
             {".wf-write-4242-1798208358899001901-0", true},
             {".wf-write-4242-1798208358899001902-17", true},
             {".wf-write-4242-1798208358899001900-0", false},  // before the operation began
             {".wf-write-424-1798208358899001901-0", false},
             {".wf-write-4242-1798208358899001901-", false},
             {".wf-write-4242-1798208358899001901-0x", false},
             {".wf-write-4242-1798208358899001901", false},
             {".wf-old-4242-1798208358899001901-0", false}})
        EXPECT_EQ(is_unique_temp_name_of(other, ".wf-write-", 4242, since), of) << other;
}

}  // namespace
}  // namespace wrenfold::paths
