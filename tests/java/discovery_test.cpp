#include "java/discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "java/java_fixture.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::java::discovery {
namespace {

namespace fs = std::filesystem;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;

// Native text compares more strictly than fs::path does: "a//b" and "a/b" are equal as paths but
// not as strings, so a doubled slash in a result fails the test.
std::vector<std::string> texts(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.native());
    return out;
}

TEST(JavaCandidates, EveryPlaceInSearchOrderOnlyExistingFiles) {
    TempDir d("java-walk");
    const fs::path home = d / "home";
    // Fixed JDK folders: every entry, hidden ones too, with both forms.
    write_file(d / "jvm/a/bin/java", "x");
    write_file(d / "jvm/a/jre/bin/java", "x");
    write_file(d / "jvm/.hidden/bin/java", "x");
    // An entry with no java below it must add nothing to the list.
    fs::create_directories(d / "jvm/empty");
    // Prefixed folders: only openjdk*, openj9*, java* (exact case).
    write_file(d / "lib/java-17-openjdk/bin/java", "x");
    write_file(d / "lib/openj9-x/jre/bin/java", "x");
    write_file(d / "lib/jvm/bin/java", "x");
    write_file(d / "lib/OpenJDK17/bin/java", "x");
    // Home folders; SDKMAN_DIR replaces ~/.sdkman, the others take their defaults.
    write_file(home / ".jdks/j/bin/java", "x");
    write_file(d / "sdk/candidates/java/s/bin/java", "x");
    // A decoy: it would turn up only if the default folder were searched although sdkman_dir is
    // set.
    write_file(home / ".sdkman/candidates/java/unused/bin/java", "x");
    write_file(home / ".asdf/installs/java/a/bin/java", "x");
    write_file(home / ".gradle/jdks/g/bin/java", "x");
    // The search path, JAVA_HOME (bin/java only) and the official launcher's runtimes.
    write_file(d / "pathbin/java", "x");
    // pathdir stands before pathbin in the search path, so accepting the folder would put an extra
    // entry ahead of pathbin/java.
    fs::create_directories(d / "pathdir/java");  // a folder named java is no candidate
    write_file(d / "jh/bin/java", "x");
    write_file(d / "jh/jre/bin/java", "x");
    write_file(home / ".minecraft/runtime/r/linux/r/bin/java", "x");

    // asdf_data_dir and gradle_user_home stay unset, which is what sends the search to .asdf and
    // .gradle below home. The folder that does not exist must be passed over without ending the
    // search.
    SearchRoots roots{.jdk_dirs = {d / "jvm", d / "no-such-folder"},
                      .prefixed_dirs = {d / "lib"},
                      .home = home,
                      .sdkman_dir = (d / "sdk").string(),
                      .path = (d / "pathdir").string() + ":" + (d / "pathbin").string(),
                      .java_home = (d / "jh").string()};
    const auto found = texts(find_java_candidates(roots));

    // The iterators below step three entries in, which is valid only if there are that many.
    ASSERT_GE(found.size(), 3u);
    // The listing order of one folder is the file system's.
    std::vector<std::string> fixed(found.begin(), found.begin() + 3);
    std::sort(fixed.begin(), fixed.end());
    EXPECT_EQ(fixed, (std::vector<std::string>{(d / "jvm/.hidden/bin/java").native(), (d / "jvm/a/bin/java").native(),
                                               (d / "jvm/a/jre/bin/java").native()}));
    // Sorting lost the order inside one JDK, so it is checked on the unsorted list: bin/java comes
    // directly before jre/bin/java.
    const auto a_bin = std::find(found.begin(), found.end(), (d / "jvm/a/bin/java").native());
    EXPECT_EQ(*(a_bin + 1), (d / "jvm/a/jre/bin/java").native());

    const std::vector<std::string> rest(found.begin() + 3, found.end());
    std::vector<std::string> lib = {(d / "lib/java-17-openjdk/bin/java").native(),
                                    (d / "lib/openj9-x/jre/bin/java").native()};
    // The prefixed folder gives two entries in either order. The min keeps the iterators in range
    // when fewer were found, so a short list fails the comparison instead of reading past the end.
    std::vector<std::string> lib_found(rest.begin(), rest.begin() + std::min<std::size_t>(2, rest.size()));
    std::sort(lib_found.begin(), lib_found.end());
    EXPECT_EQ(lib_found, lib);
    // Each of these seven places holds one match, so their order is fixed and is compared
    // unsorted. Together with 3 and 2 before them that makes 12 candidates.
    EXPECT_EQ(std::vector<std::string>(rest.begin() + std::min<std::size_t>(2, rest.size()), rest.end()),
              (std::vector<std::string>{
                  (home / ".jdks/j/bin/java").native(),
                  (d / "sdk/candidates/java/s/bin/java").native(),
                  (home / ".asdf/installs/java/a/bin/java").native(),
                  (home / ".gradle/jdks/g/bin/java").native(),
                  (d / "pathbin/java").native(),
                  (d / "jh/bin/java").native(),
                  (home / ".minecraft/runtime/r/linux/r/bin/java").native(),
              }));
}

TEST(JavaCandidates, LinksAndRepeatedPathEntriesFoldIntoTheFirstFound) {
    TempDir d("java-fold");
    write_file(d / "jvm/real/bin/java", "x");
    fs::create_directory_symlink(d / "jvm/real", d / "jvm/alias");
    // A chain of links on the search path, as update-alternatives makes.
    fs::create_directories(d / "alternatives");
    fs::create_symlink(d / "jvm/real/bin/java", d / "alternatives/java");
    fs::create_directories(d / "bin");
    fs::create_symlink(d / "alternatives/java", d / "bin/java");
    const std::string bin = (d / "bin").string();

    // Seven routes lead to one file: two JDK entries, four search path entries (one with a
    // trailing slash) and JAVA_HOME.
    SearchRoots roots{.jdk_dirs = {d / "jvm"},
                      .home = d / "home",
                      .path = bin + ":" + bin + ":" + (d / "alternatives").string() + ":" + bin + "/",
                      .java_home = (d / "jvm/alias").string()};
    const auto found = texts(find_java_candidates(roots));
    ASSERT_EQ(found.size(), 1u);
    // Kept as found, not resolved: whichever JDK entry the folder listed first.
    EXPECT_TRUE(found[0] == (d / "jvm/real/bin/java").native() || found[0] == (d / "jvm/alias/bin/java").native())
        << found[0];
}

TEST(JavaCandidates, WithoutAHomeTheHomeFoldersAreNotSearched) {
    TempDir d("java-nohome");
    write_file(d / "sdk/candidates/java/s/bin/java", "x");
    write_file(d / "asdf/installs/java/a/bin/java", "x");
    write_file(d / "gradle/jdks/g/bin/java", "x");
    // All three folders are named outright and hold a java, yet without a home none of them is
    // searched.
    SearchRoots roots{.sdkman_dir = (d / "sdk").string(),
                      .asdf_data_dir = (d / "asdf").string(),
                      .gradle_user_home = (d / "gradle").string()};
    EXPECT_TRUE(find_java_candidates(roots).empty());
    // The home folder is never created. Setting its path is enough to bring the three named
    // folders into the search.
    roots.home = d / "home";
    EXPECT_EQ(find_java_candidates(roots).size(), 3u);
}

TEST(JavaCandidates, EmptyAndRelativePathEntriesAreSkipped) {
    TempDir d("java-relpath");
    write_file(d / "java", "x");
    write_file(d / "rel/java", "x");
    // With the working folder here, "." would lead to d/java and "rel" to d/rel/java, so a
    // relative lookup would show up as a find.
    testing::ScopedCwd cwd(d.path());
    // Splits into "", "rel", ".", "" and "./rel", none of them absolute.
    SearchRoots roots{.path = ":rel:.::./rel"};
    EXPECT_EQ(texts(find_java_candidates(roots)), std::vector<std::string>{});
    // The empty entries around an absolute one are dropped without losing it.
    roots.path = ":" + (d / "rel").string() + ":";
    EXPECT_EQ(texts(find_java_candidates(roots)), std::vector<std::string>{(d / "rel/java").native()});
}

}  // namespace
}  // namespace wrenfold::java::discovery
