/*
 * Exercises the ZIP reader against archives built on the spot in a temporary directory, both
 * well-formed and deliberately damaged. A typical test writes fixture bytes, sometimes alters them
 * at known offsets, opens the result as an Archive, and reads entries by index or by the index
 * that find returns. Errors surface at two stages, and the tests keep them apart: opening fails on
 * a broken container, while a wrong checksum, size, flag or local header shows up when the entry
 * is read. The tests share no state beyond the small helpers at the top.
 */
#include "platform/zip/reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::zip {
namespace {

using testing::TempDir;
using testing::zip::FixtureEntry;
using testing::zip::RawEntry;

// The fixed seed makes the bytes the same on each run, and keeping the low byte of the generator's
// output gives data that deflate can hardly shrink.
std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Takes the streaming path with no size cap, so the entry is read to its end and its size and CRC
// get checked, which a capped read may not reach.
std::string slurp(const Archive& a, std::size_t index) {
    std::ostringstream out;
    a.copy_to(index, out);
    return out.str();
}

// Works on its own copy, so the caller's good archive can be patched again; at() throws on an
// offset outside the bytes instead of writing there.
std::string patched(std::string bytes, std::size_t at, char value) {
    bytes.at(at) = value;
    return bytes;
}

TEST(ZipReader, IndexesEntriesWithTheirMetadataAndContent) {
    TempDir dir("zip");
    // The run of 'a' guarantees that the compressed size ends up below 500000, while the noise
    // keeps the compressed data large, roughly 200000 bytes.
    const std::string big = std::string(300000, 'a') + noise(200000, 1);
    testing::zip::write_zip(dir / "a.jar", {
                                               {"META-INF/", "", 0755},
                                               {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n", std::nullopt},
                                               {"bin/run.sh", "#!/bin/sh\n", 0755},
                                               {"big.bin", big, std::nullopt},
                                               {"empty.txt", "", std::nullopt},
                                           });
    const Archive a = Archive::open(dir / "a.jar");
    ASSERT_EQ(a.size(), 5u);
    EXPECT_FALSE(a.has_duplicate_names());

    // The lookup needs the trailing slash, which is part of a directory entry's name; the bare
    // "META-INF" is expected to miss further down.
    const auto dir_index = a.find("META-INF/");
    ASSERT_TRUE(dir_index);
    EXPECT_TRUE(a.entry(*dir_index).is_directory());

    const auto script = a.find("bin/run.sh");
    ASSERT_TRUE(script);
    const Entry& s = a.entry(*script);
    EXPECT_FALSE(s.is_directory());
    ASSERT_TRUE(s.unix_mode());
    // The mask drops the file type bits, so a mode of 0100755 compares as 0755; the type is
    // checked separately on the next line.
    EXPECT_EQ(*s.unix_mode() & 07777, 0755u);
    EXPECT_TRUE(S_ISREG(*s.unix_mode()));
    EXPECT_EQ(a.read(*script, 1 << 20), "#!/bin/sh\n");

    const auto b = a.find("big.bin");
    ASSERT_TRUE(b);
    EXPECT_EQ(a.entry(*b).method, method::deflated);
    EXPECT_EQ(a.entry(*b).uncompressed_size, big.size());
    EXPECT_LT(a.entry(*b).compressed_size, big.size());
    EXPECT_EQ(a.read(*b, big.size()), big);
    EXPECT_EQ(a.read(*b, 1000), big.substr(0, 1000));  // capped: cut, not refused
    EXPECT_EQ(slurp(a, *b), big);

    const auto e = a.find("empty.txt");
    ASSERT_TRUE(e);
    EXPECT_EQ(a.read(*e, 10), "");

    // Names are exact: no case folding, no slash trimming.
    EXPECT_FALSE(a.find("meta-inf/MANIFEST.MF"));
    EXPECT_FALSE(a.find("/bin/run.sh"));
    EXPECT_FALSE(a.find("META-INF"));
    // Five entries have indexes 0 to 4, so 5 is the first one out of range.
    EXPECT_THROW(a.entry(5), std::out_of_range);
}

TEST(ZipReader, StreamsAnEntryToADescriptor) {
    TempDir dir("zip");
    const std::string content = noise(150000, 2);
    testing::zip::write_zip(dir / "a.zip", {{"x/lib.so", content, 0755}, {"x/notes.txt", "plain", std::nullopt}},
                            false);
    const Archive a = Archive::open(dir / "a.zip");
    // The false passed to write_zip asks for uncompressed entries, so this test covers the stored
    // path where the previous one covered deflate.
    EXPECT_EQ(a.entry(0).method, method::stored);
    EXPECT_EQ(a.read(1, 100), "plain");
    const auto out_path = dir / "lib.so";
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // The descriptor stays the caller's: copy_to writes to it and the test closes it before
    // reading the file back.
    a.copy_to(0, fd);
    ::close(fd);
    EXPECT_EQ(testing::read_file(out_path), content);

    // An archive read through a borrowed descriptor outlives the caller's close.
    int in = ::open((dir / "a.zip").c_str(), O_RDONLY | O_CLOEXEC);
    const Archive b = Archive::from_fd(in);
    ::close(in);
    // This read happens after the close, so it would fail if the archive had merely remembered the
    // caller's descriptor number.
    EXPECT_EQ(b.read(0, content.size()), content);
}

TEST(ZipReader, ReadsZip64RecordsAndPrependedData) {
    TempDir dir("zip");
    testing::zip::write_raw_zip(dir / "z64.zip", {testing::zip::stored("a.txt", "hello"),
                                                  testing::zip::stored("dir/b.txt", "world!")},
                                true);
    const Archive a = Archive::open(dir / "z64.zip");
    ASSERT_EQ(a.size(), 2u);
    // "world!" is 6 bytes. The size has to come out right although the archive was written with
    // zip64 records.
    EXPECT_EQ(a.entry(1).uncompressed_size, 6u);
    EXPECT_EQ(a.read(*a.find("dir/b.txt"), 100), "world!");
    EXPECT_EQ(a.read(*a.find("a.txt"), 100), "hello");

    // A stub before the archive (self-extracting form) shifts every offset.
    testing::write_file(dir / "sfx.zip", "#!/bin/sh\nexit 0\n" + testing::read_file(dir / "z64.zip"));
    // The stub is 17 bytes long, so the offsets recorded inside the archive are 17 too small for
    // this file and the reader has to work out the difference itself.
    const Archive s = Archive::open(dir / "sfx.zip");
    EXPECT_EQ(s.read(*s.find("dir/b.txt"), 100), "world!");
}

TEST(ZipReader, ReadsOtherMethodsThroughLibarchive) {
    TempDir dir("zip");
    const std::string content = "bzip2 content " + std::string(5000, 'z');
    // Starting from a stored entry gives the name, size and CRC of the plain content; the method
    // and data are then replaced, so the record describes what decompression must yield.
    RawEntry e = testing::zip::stored("a.txt", content);
    e.method = 12;  // bzip2
    e.data = testing::zip::bzip2(content);
    testing::zip::write_raw_zip(dir / "bz.zip", {testing::zip::stored("first.txt", "1"), e});
    const Archive a = Archive::open(dir / "bz.zip");
    EXPECT_EQ(a.entry(1).method, 12);
    EXPECT_EQ(a.read(1, 1 << 20), content);
    // The cap applies to decompressed bytes, so a limit of 5 gives "bzip2".
    EXPECT_EQ(a.read(1, 5), content.substr(0, 5));
}

TEST(ZipReader, RefusesWhatIsNotAnArchiveWithAClearText) {
    TempDir dir("zip");
    testing::write_file(dir / "empty.jar", "");
    // At 100 bytes the file is longer than the 22-byte end record, so it gets past the length
    // check and fails on the search for that record instead.
    testing::write_file(dir / "text.jar", std::string(100, 'x'));
    std::filesystem::create_directories(dir / "folder.jar");
    struct Case {
        std::string file;
        std::string text;
    };
    // A directory can be opened read-only on POSIX systems, so the folder case needs a file type
    // check of its own rather than an error from open.
    const Case cases[] = {
        {"empty.jar", "not a ZIP archive: the file is too short"},
        {"text.jar", "not a ZIP archive: no end of central directory record"},
        {"folder.jar", "not a ZIP archive: not a regular file"},
    };
    for (const auto& c : cases) {
        try {
            (void)Archive::open(dir / c.file);
            // Reached when open did not throw. ADD_FAILURE is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << c.file;
        } catch (const ZipError& e) {
            EXPECT_EQ(e.what(), c.text) << c.file;
        }
    }
    try {
        (void)Archive::open(dir / "missing.jar");
        ADD_FAILURE();
    } catch (const ZipError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open \"" + (dir / "missing.jar").string() + "\": No such file or directory");
    }
}

TEST(ZipReader, ChecksTheCrcAndTheRecordedSize) {
    TempDir dir("zip");
    const std::string content = "0123456789abcdef";
    testing::zip::write_raw_zip(dir / "ok.zip", {testing::zip::stored("a.txt", content)});
    const std::string good = testing::read_file(dir / "ok.zip");
    // The data begins at offset 35, which holds because the fixture's local header carries no
    // extra field after the name.
    const std::size_t data_at = 30 + 5;  // local header + name

    // A changed byte of content: the CRC no longer matches.
    testing::write_file(dir / "bad.zip", patched(good, data_at + 3, 'X'));
    // Offset 38 held '3', so the content is now "012X456789abcdef". Opening still succeeds, since
    // the content is not checked until it is read.
    const Archive bad = Archive::open(dir / "bad.zip");
    try {
        (void)bad.read(0, 1 << 20);
        ADD_FAILURE();
    } catch (const ZipError& e) {
        EXPECT_STREQ(e.what(), "ZIP entry \"a.txt\": CRC mismatch");
    }
    std::ostringstream sink;
    EXPECT_THROW(bad.copy_to(0, sink), ZipError);
    // A capped read that stops before the end cannot check, and does not.
    EXPECT_EQ(bad.read(0, 4), "012X");

    // Corrupt deflate data.
    RawEntry d = testing::zip::stored("d.txt", content);
    // The first byte, 0xff, has its lowest bit set for a final block and the next two bits set to
    // 3, a block type that deflate reserves, so inflating fails at once.
    d.method = method::deflated;
    d.data = "\xff\xff\xff\xff";
    testing::zip::write_raw_zip(dir / "deflate.zip", {d});
    try {
        (void)Archive::open(dir / "deflate.zip").read(0, 100);
        ADD_FAILURE();
    } catch (const ZipError& e) {
        // rfind with position 0 matches at the start or not at all, so this is a prefix test that
        // leaves the rest of the message free to carry details.
        EXPECT_EQ(std::string(e.what()).rfind("ZIP entry \"d.txt\": corrupt compressed data", 0), 0u) << e.what();
    }

    // Deflate data that decompresses to more than recorded.
    RawEntry longer = testing::zip::stored("l.txt", "short");
    longer.method = method::deflated;
    {
        std::string raw(1024, '\0');
        z_stream z{};
        // Negative window bits give raw deflate without the zlib header and trailer, which is the
        // form ZIP entries hold.
        deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        std::string src(5000, 'q');
        z.next_in = reinterpret_cast<Bytef*>(src.data());
        z.avail_in = static_cast<uInt>(src.size());
        z.next_out = reinterpret_cast<Bytef*>(raw.data());
        z.avail_out = static_cast<uInt>(raw.size());
        // Z_FINISH in a single call needs room for the whole output; 5000 equal bytes shrink far
        // below the 1024 provided.
        deflate(&z, Z_FINISH);
        // Cuts the unused tail, so the entry's data is exactly the compressed stream.
        raw.resize(z.total_out);
        deflateEnd(&z);
        longer.data = raw;
    }
    testing::zip::write_raw_zip(dir / "long.zip", {longer});
    // The record says 5 bytes, the length of "short", but the data inflates to 5000. A full read
    // must throw, while a read capped at 3 ends before the recorded size matters.
    const Archive l = Archive::open(dir / "long.zip");
    EXPECT_THROW(slurp(l, 0), ZipError);
    EXPECT_EQ(l.read(0, 3), "qqq");

    // Encrypted entries are refused, not misread.
    std::string enc = good;
    // The flags follow the 4-byte signature and 2-byte version of the local header, and bit 0
    // marks encryption.
    enc[6] = 1;                       // local flags
    // Counting from the end: 22 bytes of end record, then 51 of central header (46 fixed plus the
    // 5-byte name), whose flags sit 8 bytes in. In this 124-byte file that is offset 59.
    enc[good.size() - 22 - 51 + 8] = 1;  // central flags
    testing::write_file(dir / "enc.zip", enc);
    try {
        (void)Archive::open(dir / "enc.zip").read(0, 100);
        ADD_FAILURE();
    } catch (const ZipError& e) {
        EXPECT_STREQ(e.what(), "ZIP entry \"a.txt\": is encrypted");
    }
}

TEST(ZipReader, AnEntryThatInflatesPastItsRecordedSizeStopsThere) {
    TempDir dir("zip");
    const std::string real(1 << 20, 'z');
    RawEntry deflate_bomb = testing::zip::deflated("bomb.bin", real);
    RawEntry bzip2_bomb = testing::zip::stored("bomb.bin", real);
    bzip2_bomb.method = 12;
    bzip2_bomb.data = testing::zip::bzip2(real);
    constexpr std::size_t kRecorded = 10;
    // Each bomb is taken by value so its recorded size can be changed. The two methods are decoded
    // differently, deflate and bzip2, and must stop at the same limit.
    for (RawEntry bomb : {deflate_bomb, bzip2_bomb}) {
        SCOPED_TRACE(bomb.method);
        bomb.uncompressed_size = kRecorded;
        testing::zip::write_raw_zip(dir / "bomb.zip", {bomb});
        const Archive a = Archive::open(dir / "bomb.zip");

        // One reader with room for everything: it is handed the recorded
        // bytes only, and the next byte stops it.
        std::string buffer(real.size(), '#');
        // Reading through the stream directly shows how many bytes were handed out before the
        // error, which the one-call reads cannot show.
        EntryStream in = a.open_entry(0);
        std::size_t got = 0;
        try {
            while (const std::size_t n = in.read(buffer.data() + got, buffer.size() - got)) got += n;
            ADD_FAILURE() << "read to the end";
        } catch (const ZipError& e) {
            EXPECT_STREQ(e.what(), "ZIP entry \"bomb.bin\": content is longer than its recorded size");
        }
        // A read that throws adds nothing to got, so the 10 bytes must have been returned by calls
        // that succeeded before the failing one.
        EXPECT_EQ(got, kRecorded);
        // The filler '#' does not occur in the content, so a changed byte from index 10 onwards
        // would show that the reader wrote more than it reported.
        EXPECT_EQ(buffer.find_first_not_of('#', kRecorded), std::string::npos) << "wrote past the recorded size";
        // The same limit has to hold for streaming and for a read whose cap, 1 MiB, lies above the
        // recorded size.
        EXPECT_THROW(slurp(a, 0), ZipError);
        EXPECT_THROW((void)a.read(0, real.size()), ZipError);
    }
}

TEST(ZipReader, RecordedTotalsAddUpWhatIsPickedWithoutWrappingAround) {
    TempDir dir("zip");
    const RawEntry huge = testing::zip::declaring("huge", std::uint64_t{1} << 63);
    // The zip64 form is needed because a size of 2^63 does not fit the classic 32-bit fields.
    // Index 0 is the small entry, 1 and 2 are the huge ones.
    testing::zip::write_raw_zip(dir / "z.zip", {testing::zip::stored("a", "12345"), huge, huge}, true);
    const Archive a = Archive::open(dir / "z.zip");
    // Turns a list of indexes into the predicate that recorded_total asks about each entry.
    const auto pick = [&](std::vector<std::size_t> picked) {
        return recorded_total(a, [&](std::size_t i) { return std::find(picked.begin(), picked.end(), i) != picked.end(); });
    };
    EXPECT_EQ(pick({}), 0u);
    EXPECT_EQ(pick({0}), 5u);
    EXPECT_EQ(pick({0, 1}), (std::uint64_t{1} << 63) + 5);
    // 2^63 twice is 2^64, which would wrap to 0 in 64 bits; the total is held at the maximum
    // instead, so a size limit compared with it still trips.
    EXPECT_EQ(pick({1, 2}), std::numeric_limits<std::uint64_t>::max());
}

TEST(ZipReader, FindsTheFirstOfDuplicateNames) {
    TempDir dir("zip");
    testing::zip::write_raw_zip(dir / "dup.zip",
                                {testing::zip::stored("a.txt", "first"), testing::zip::stored("a.txt", "second")});
    const Archive a = Archive::open(dir / "dup.zip");
    EXPECT_TRUE(a.has_duplicate_names());
    // An empty optional does not equal a value, so this also checks that the name was found. The
    // second entry stays reachable by index.
    EXPECT_EQ(a.find("a.txt"), 0u);
    EXPECT_EQ(a.read(1, 100), "second");
}

// The classic end record's counts sit 10 and 8 bytes into its last 22.
std::string with_classic_count(std::string bytes, std::uint16_t count) {
    // The end record is the last 22 bytes only while the archive has no trailing comment, as with
    // these fixtures.
    const std::size_t at = bytes.size() - 22;
    for (std::size_t field : {at + 8, at + 10}) {
        // ZIP numbers are little-endian, so the low byte goes first: a count of 6 is stored as 06
        // 00.
        bytes.at(field) = static_cast<char>(count & 0xFF);
        bytes.at(field + 1) = static_cast<char>(count >> 8);
    }
    return bytes;
}

TEST(ZipReader, ReadsTheCentralDirectoryToItsRecordedSizeWhateverTheCount) {
    TempDir dir("zip");
    // Past 65,535 entries without zip64 the 16-bit count wraps (to 4 here).
    std::vector<RawEntry> many;
    for (int i = 0; i < 65540; ++i) many.push_back(testing::zip::stored("f" + std::to_string(i), ""));
    // The last entry, index 65539, is the one looked up, so a reader that trusted the wrapped
    // count of 4 would not find it.
    many.back() = testing::zip::stored("mmc-pack.json", "{}");
    testing::zip::write_raw_zip(dir / "many.zip", many);
    const Archive wrapped = Archive::open(dir / "many.zip");
    ASSERT_EQ(wrapped.size(), 65540u);
    EXPECT_EQ(wrapped.read(*wrapped.find("mmc-pack.json"), 100), "{}");

    std::vector<RawEntry> five;
    for (const char* name : {"a", "b", "c", "d", "mmc-pack.json"}) five.push_back(testing::zip::stored(name, name));
    testing::zip::write_raw_zip(dir / "five.zip", five);
    const std::string bytes = testing::read_file(dir / "five.zip");
    struct Case {
        std::uint16_t count;
        std::string error;  // empty: read whole
    };
    // The archive holds 5 entries. A count below that is tolerated, as a wrapped count looks the
    // same; a higher one means entries are missing. Without zip64 records, 0xFFFF is taken as a
    // plain count.
    const Case cases[] = {
        {2, ""},
        {0, ""},
        {6, "corrupt ZIP archive: the end record counts 6 entries but the central directory holds 5"},
        {0xFFFF, "corrupt ZIP archive: the end record counts 65535 entries but the central directory holds 5"},
    };
    for (const auto& c : cases) {
        testing::write_file(dir / "counted.zip", with_classic_count(bytes, c.count));
        try {
            const Archive a = Archive::open(dir / "counted.zip");
            // Opening succeeded, so a case that expected an error fails here; the handler below
            // covers the reverse, where an empty expected text does not match the message.
            EXPECT_EQ(c.error, "") << c.count;
            ASSERT_EQ(a.size(), 5u) << c.count;
            EXPECT_EQ(a.read(*a.find("mmc-pack.json"), 100), "mmc-pack.json");
        } catch (const ZipError& e) {
            EXPECT_EQ(e.what(), c.error) << c.count;
        }
    }

    // A recorded size that does not match the records.
    std::string cut = bytes;
    // The central directory's size sits 12 bytes into the end record. Here it is 5 × 46 fixed
    // bytes plus 17 of names, 247, so lowering the low byte gives 246 without a borrow.
    const std::size_t size_at = cut.size() - 22 + 12;
    cut.at(size_at) = static_cast<char>(cut.at(size_at) - 1);
    testing::write_file(dir / "cut.zip", cut);
    EXPECT_THROW((void)Archive::open(dir / "cut.zip"), ZipError);
}

TEST(ZipReader, RefusesAnEntryWhoseLocalHeaderNamesAnotherFile) {
    TempDir dir("zip");
    testing::zip::write_raw_zip(dir / "ok.zip", {testing::zip::stored("a.txt", "first"),
                                                 testing::zip::stored("b.txt", "second")});
    // The first local header's name starts 30 bytes in: "a.txt" becomes "x.txt".
    testing::write_file(dir / "renamed.zip", patched(testing::read_file(dir / "ok.zip"), 30, 'x'));
    // Opening relies on the central directory, so the mismatch goes unnoticed until entry 0 is
    // read, and entry 1 remains readable.
    const Archive a = Archive::open(dir / "renamed.zip");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a.read(1, 100), "second");
    const std::string text = "ZIP entry \"a.txt\": its local header names another file";
    try {
        (void)a.read(0, 100);
        ADD_FAILURE();
    } catch (const ZipError& e) {
        EXPECT_EQ(e.what(), text);
    }
    try {
        // Raw reads must make the same check, or a raw copy could carry the wrong file's bytes
        // under this name.
        a.read_raw(0, [](std::string_view) {});
        ADD_FAILURE();
    } catch (const ZipError& e) {
        EXPECT_EQ(e.what(), text);
    }
}

}  // namespace
}  // namespace wrenfold::zip
