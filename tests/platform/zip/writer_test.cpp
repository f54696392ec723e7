// The ZIP writer: what it writes reads back through our reader and through
// Info-ZIP's unzip; raw copies keep every stored byte and header field.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/process/child.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "platform/unique_fd.hpp"
#include "platform/zip/reader.hpp"
#include "platform/zip/writer.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::zip {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::zip::FixtureEntry;

// Collects the bytes as stored, still compressed. Each chunk is appended at once, so no view is
// kept after the callback returns.
std::string raw_bytes(const Archive& a, std::size_t i) {
    std::string out;
    a.read_raw(i, [&](std::string_view chunk) { out.append(chunk); });
    return out;
}

// Runs `fill` on a writer over a fresh file and finishes it.
template <class F>
void write_archive(const fs::path& path, F fill) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A fatal assertion returns from this helper alone; the calling test carries on and then fails
    // on the missing archive.
    ASSERT_GE(fd, 0);
    // Declared before the writer, so it is destroyed after it and the descriptor stays open for
    // the writer's whole life, also when fill throws.
    UniqueFd owned(fd);
    Writer w(owned.get());
    fill(w);
    // Has to come after the last entry: the central directory and end record close a ZIP file, and
    // without them the reader cannot open it.
    w.finish();
}

bool unzip_accepts(const fs::path& path) {
    // The -t option makes unzip test the entries against their CRCs without extracting them, and
    // -qq keeps it quiet; the exit status alone decides the result.
    process::Command c{.program = "unzip", .args = {"-tqq", path.string()}};
    auto child = process::Child::spawn(c, {.out = process::Stdio::Null, .err = process::Stdio::Null});
    return runtime::testing::block_on(child.wait()).success();
}

TEST(ZipWriter, NewEntriesReadBackWithTheirContentNamesAndModes) {
    TempDir dir("zip-writer");
    const fs::path path = dir / "new.jar";
    const std::string big(200000, 'x');
    write_archive(path, [&](Writer& w) {
        // Given without a slash, the name reads back as "META-INF/", the form that marks a
        // directory. Entries keep the order of these calls, which the indexes below rely on.
        w.add_directory("META-INF");
        w.add_file("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n");
        w.add_file("stored.txt", "as is", {.method = method::stored});
        w.add_file("big.bin", big);
        w.add_file("empty", "");
        w.add_file("ünïcode.txt", "u", {.permissions = 0600});
    });
    const Archive a = Archive::open(path);
    ASSERT_EQ(a.size(), 6u);
    EXPECT_EQ(a.entry(0).name, "META-INF/");
    EXPECT_TRUE(a.entry(0).is_directory());
    EXPECT_EQ(a.read(1, 1 << 20), "Manifest-Version: 1.0\n");
    EXPECT_EQ(a.entry(2).method, method::stored);
    EXPECT_EQ(a.read(2, 100), "as is");
    EXPECT_EQ(a.entry(3).method, method::deflated);
    // 200000 equal bytes shrink to far less than 10000, which shows that add_file compresses
    // unless told otherwise.
    EXPECT_LT(a.entry(3).compressed_size, 10000u);
    EXPECT_EQ(a.read(3, 1 << 20), big);
    EXPECT_EQ(a.read(4, 100), "");
    // Permissions of 0600 come back with the regular file type added, 0100600.
    EXPECT_EQ(a.entry(5).unix_mode(), 0100600u);
    EXPECT_TRUE(unzip_accepts(path));
}

TEST(ZipWriter, RawCopiesKeepCompressedBytesCrcTimesAndAttributes) {
    TempDir dir("zip-raw");
    const fs::path source = dir / "source.zip";
    testing::zip::write_zip(source, {{"a/", "", 0755},
                                     {"a/one.class", std::string(5000, 'c'), 0644},
                                     {"two.txt", "second", 0600},
                                     {"exe.sh", "#!/bin/sh\n", 0755}});
    const Archive in = Archive::open(source);
    const fs::path copy = dir / "copy.zip";
    write_archive(copy, [&](Writer& w) {
        // Copying in index order lets the checks below compare entry i of one archive with entry i
        // of the other.
        for (std::size_t i = 0; i < in.size(); ++i) w.copy_raw(in, i);
    });
    const Archive out = Archive::open(copy);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        SCOPED_TRACE(in.entry(i).name);
        const Entry& a = in.entry(i);
        const Entry& b = out.entry(i);
        EXPECT_EQ(b.name, a.name);
        EXPECT_EQ(b.method, a.method);
        EXPECT_EQ(b.crc32, a.crc32);
        EXPECT_EQ(b.compressed_size, a.compressed_size);
        EXPECT_EQ(b.uncompressed_size, a.uncompressed_size);
        EXPECT_EQ(b.dos_time, a.dos_time);
        EXPECT_EQ(b.dos_date, a.dos_date);
        EXPECT_EQ(b.external_attributes, a.external_attributes);
        // This field names the system that made the entry and decides how the external attributes
        // are read, so losing it could lose the Unix modes even with the attributes intact.
        EXPECT_EQ(b.version_made_by, a.version_made_by);
        // Compares the compressed bytes themselves; equal content alone would also pass if the
        // writer had inflated and compressed it again.
        EXPECT_EQ(raw_bytes(out, i), raw_bytes(in, i));
        if (!a.is_directory()) { EXPECT_EQ(out.read(i, 1 << 20), in.read(i, 1 << 20)); }
    }
    EXPECT_TRUE(unzip_accepts(copy));
}

TEST(ZipWriter, RefusesANameWrittenBefore) {
    TempDir dir("zip-dup");
    const fs::path source = dir / "source.zip";
    testing::zip::write_zip(source, {{"same.txt", "one"}});
    const Archive in = Archive::open(source);
    const fs::path path = dir / "dup.zip";
    write_archive(path, [&](Writer& w) {
        w.copy_raw(in, 0);
        // The names are remembered across the ways of adding: an entry that came in as a raw copy
        // blocks both a second copy and a new file.
        EXPECT_THROW(w.copy_raw(in, 0), ZipError);
        EXPECT_THROW(w.add_file("same.txt", "two"), ZipError);
        w.add_directory("d");
        // "d" was written as "d/", so the two spellings are the same name.
        EXPECT_THROW(w.add_directory("d/"), ZipError);
        EXPECT_TRUE(w.contains("same.txt"));
    });
    const Archive a = Archive::open(path);
    // Refused calls leave no trace: the two entries are "same.txt" and "d/", and the writer could
    // still finish after the errors.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a.read(0, 100), "one");
}

TEST(ZipWriter, MoreEntriesThanTheClassicEndRecordCountsGoThroughZip64) {
    TempDir dir("zip64");
    const fs::path path = dir / "many.zip";
    // Above 65535, the largest value of the classic 16-bit count, which would wrap to 70000 -
    // 65536 = 4464.
    constexpr std::size_t kCount = 70000;
    write_archive(path, [&](Writer& w) {
        for (std::size_t i = 0; i < kCount; ++i)
            w.add_file(fmt::format("e/{}", i), std::to_string(i), {.method = method::stored, .modified = 0});
    });
    const Archive a = Archive::open(path);
    ASSERT_EQ(a.size(), kCount);
    // The last name written is looked up, which shows that the index reaches the end of the
    // directory.
    EXPECT_EQ(a.read(*a.find("e/69999"), 100), "69999");
    // And a copy of it through raw copies.
    const fs::path copy = dir / "copy.zip";
    // The copy has to switch to zip64 by its own entry count, since raw copies bring over entries
    // and not the source's end records.
    write_archive(copy, [&](Writer& w) {
        for (std::size_t i = 0; i < a.size(); ++i) w.copy_raw(a, i);
    });
    const Archive b = Archive::open(copy);
    ASSERT_EQ(b.size(), kCount);
    EXPECT_EQ(b.read(kCount - 1, 100), "69999");
    EXPECT_TRUE(unzip_accepts(copy));
}

}  // namespace
}  // namespace wrenfold::zip
