// Libraries shipped inside a MultiMC-style instance: copied into the
// libraries folder in Maven layout, entries rewritten, nothing replaced and
// nothing written outside either folder.

#include <gtest/gtest.h>

#include "installation/import/mmc_libraries.hpp"
#include "platform/json/value.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::testing {
namespace {

namespace fs = std::filesystem;
using installation::import::mmc::rewrite_library;

// Holds one temporary folder with the instance and a separate libraries folder in it, so a copy
// that lands in the wrong place is still found by files().
class MmcLibraries : public ::testing::Test {
  protected:
    // Goes through text in both directions, so a comparison also fixes the order of the keys in
    // the result.
    std::string rewrite(const std::string& entry) {
        return json::to_text(rewrite_library(instance, libraries, json::parse(entry)));
    }
    // Every regular file below the test folder, relative to it.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
            if (e.is_regular_file()) out.push_back(fs::relative(e.path(), tmp.path()).generic_string());
        // Directory iteration has no defined order; sorting makes the list comparable with a fixed
        // one.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Must stay ahead of the two paths below: they are initialised from it, in declaration order.
    TempDir tmp{"mmc-libraries"};
    fs::path instance = tmp / "inst";
    fs::path libraries = tmp / "game" / "libraries";
};

TEST_F(MmcLibraries, LocalJarsAreCopiedInMavenLayoutAndTheirEntriesRewritten) {
    // Jars lie flat in the instance, named by artifact, version and optional classifier; the group
    // appears in the target path alone.
    write_file(instance / "libraries" / "lib-1.0.jar", "plain");
    write_file(instance / "libraries" / "a-1.0-natives-linux.jar", "natives");
    // The entry is built anew from its name: hint, url and rules are gone, and sha1, size and url
    // inside the artifact are written as empty values.
    EXPECT_EQ(rewrite(R"({"name":"com.example:lib:1.0","MMC-hint":"local","url":"x","rules":[]})"),
              R"({"downloads":{"artifact":{"path":"com/example/lib/1.0/lib-1.0.jar","sha1":"","size":0,"url":""}},)"
              R"("name":"com.example:lib:1.0"})");
    EXPECT_EQ(read_file(libraries / "com/example/lib/1.0/lib-1.0.jar"), "plain");
    rewrite(R"({"name":"g:a:1.0:natives-linux","MMC-hint":"local"})");
    EXPECT_EQ(read_file(libraries / "g/a/1.0/a-1.0-natives-linux.jar"), "natives");

    // A missing jar still gets its Maven entry, so the launch looks for it there.
    LogCapture logs;
    EXPECT_EQ(rewrite(R"({"name":"g:gone:2","MMC-hint":"local"})"),
              R"({"downloads":{"artifact":{"path":"g/gone/2/gone-2.jar","sha1":"","size":0,"url":""}},"name":"g:gone:2"})");
    EXPECT_FALSE(logs.matching("Local library not found in instance").empty());
}

TEST_F(MmcLibraries, AJarAlreadyInTheLibrariesFolderIsNeverReplaced) {
    write_file(instance / "libraries" / "lib-1.0.jar", "from the archive");
    // The same jar name with other bytes, so an overwrite would show in the content read back
    // below.
    write_file(libraries / "com/example/lib/1.0/lib-1.0.jar", "used by every installation");
    LogCapture logs;
    const auto out = rewrite(R"({"name":"com.example:lib:1.0","MMC-hint":"local"})");
    // The entry is rewritten even though nothing was copied, so it now refers to the jar already
    // there.
    EXPECT_NE(out.find(R"("path":"com/example/lib/1.0/lib-1.0.jar")"), std::string::npos);
    EXPECT_EQ(read_file(libraries / "com/example/lib/1.0/lib-1.0.jar"), "used by every installation");
    EXPECT_FALSE(logs.matching("differs from the instance's copy").empty());
    // A folder where the jar should be is a failed copy, logged.
    fs::create_directories(instance / "libraries" / "dir-1.jar");
    rewrite(R"({"name":"g:dir:1","MMC-hint":"local"})");
    EXPECT_FALSE(logs.matching("Failed to copy local library dir-1.jar").empty());
    EXPECT_FALSE(fs::exists(libraries / "g/dir/1/dir-1.jar"));
}

TEST_F(MmcLibraries, OtherEntriesStayAsTheyAreButGainAPathFromTheirUrl) {
    write_file(instance / "libraries" / "lib-1.0.jar", "x");
    // The instance holds lib-1.0.jar, so a row wrongly taken as local could copy it and show in
    // files() below. In the path rule the path comes from the URL, not the name: "o:a:9" gets
    // org/ow2/asm/asm/9.6/asm-9.6.jar. A missing or empty path is filled in, an existing one such
    // as kept.jar stays.
    const std::pair<std::string, std::string> cases[] = {
        // Not local: another hint, a case variant, an invalid coordinate.
        {R"({"name":"com.example:lib:1.0","MMC-hint":"Local"})", R"({"name":"com.example:lib:1.0","MMC-hint":"Local"})"},
        {R"({"name":"com.example:lib:1.0","MMC-hint":"other"})", R"({"name":"com.example:lib:1.0","MMC-hint":"other"})"},
        {R"({"name":"lib:1.0","MMC-hint":"local"})", R"({"name":"lib:1.0","MMC-hint":"local"})"},
        {R"({"name":5,"MMC-hint":"local"})", R"({"name":5,"MMC-hint":"local"})"},
        // The path rule.
        {R"({"name":"o:a:9","downloads":{"artifact":{"url":"https://h/org/ow2/asm/asm/9.6/asm-9.6.jar"}}})",
         R"({"name":"o:a:9","downloads":{"artifact":{"url":"https://h/org/ow2/asm/asm/9.6/asm-9.6.jar","path":"org/ow2/asm/asm/9.6/asm-9.6.jar"}}})"},
        {R"({"downloads":{"artifact":{"path":"","url":"https://h/a/b.jar"}}})",
         R"({"downloads":{"artifact":{"path":"a/b.jar","url":"https://h/a/b.jar"}}})"},
        {R"({"downloads":{"artifact":{"path":"kept.jar","url":"https://h/a/b.jar"}}})",
         R"({"downloads":{"artifact":{"path":"kept.jar","url":"https://h/a/b.jar"}}})"},
        {R"({"downloads":{"artifact":{"url":"ftp://h/a/b.jar"}}})", R"({"downloads":{"artifact":{"url":"ftp://h/a/b.jar"}}})"},
        {R"({"downloads":{"artifact":"text"}})", R"({"downloads":{"artifact":"text"}})"},
        // Not objects.
        {R"("g:a:1")", R"("g:a:1")"},
        {"null", "null"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(rewrite(in), want) << in;
    EXPECT_EQ(files(), (std::vector<std::string>{"inst/libraries/lib-1.0.jar"}));
}

TEST_F(MmcLibraries, HostileCoordinatesNeverCopyOutsideEitherFolder) {
    // Jars an escaping coordinate could reach from the instance's "libraries".
    write_file(instance / "libraries" / "x-1.jar", "x");
    write_file(tmp / "secret-1.jar", "secret");
    // Several of these, such as "..:x:1" and "g.:x:1", still lead to the existing x-1.jar as their
    // source, so a missing jar is not what stops the copy; the coordinate itself has to be
    // refused.
    for (const std::string name : {"g:a:../../../x", "g:a/b:1", "g:..:1", "..:x:1", "g:x:1:../../y", "g::1",
                                   "g:x:1:", "g.:x:1", "g\\h:x:1", "g:../secret:1"}) {
        const auto entry = json::Value::object({{"name", json::Value::string(name)},
                                                {"MMC-hint", json::Value::string("local")}});
        // A refused coordinate returns the entry unchanged, hint included, instead of one with a
        // partly built path.
        EXPECT_EQ(rewrite_library(instance, libraries, entry), entry) << name;
    }
    EXPECT_EQ(files(), (std::vector<std::string>{"inst/libraries/x-1.jar", "secret-1.jar"}));
    // Not even an empty target folder may be created for a refused entry.
    EXPECT_FALSE(fs::exists(libraries));
}

}  // namespace
}  // namespace wrenfold::testing
