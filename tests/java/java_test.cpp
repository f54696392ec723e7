/*
 * Checks how Java installations are recognised, from the text of a version run up to the commands
 * that answer with them. The text parsers are tested on literal strings; the rest runs real
 * processes, mostly shell scripts that print a chosen answer and exit with a chosen code.
 * Validation turns one path into an installation or nothing, and the scan validates what discovery
 * found, sorts it and logs two counts. Two tests need a Java 17 on the machine's PATH. Tests that
 * go through ipc::invoke steer the commands by changing environment variables or passing JSON
 * arguments.
 */
#include "java/java.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "game/util/arch.hpp"
#include "game/util/paths.hpp"
#include "ipc/invoke.hpp"
#include "java/java_fixture.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "support/http/environment.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::java {
namespace {

namespace fs = std::filesystem;
using runtime::testing::block_on;
using testing::openjdk_says;
using testing::write_fake_java;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;

TEST(JavaVersionText, VersionMajorAndVendor) {
    EXPECT_EQ(parse_version_string(openjdk_says("17.0.8")), "17.0.8");
    // The first quoted version wins; the "9" on the second line is ignored.
    EXPECT_EQ(parse_version_string("java version \"1.8.0_381\"\nversion \"9\""), "1.8.0_381");
    // Empty quotes give an empty version, which differs from nullopt: that means no complete
    // quoted version was found, as in the next three cases.
    EXPECT_EQ(parse_version_string("openjdk version \"\" x"), "");
    EXPECT_EQ(parse_version_string("openjdk version \"17.0.8"), std::nullopt);
    EXPECT_EQ(parse_version_string("openjdk version 17"), std::nullopt);
    EXPECT_EQ(parse_version_string("versions \"17\""), std::nullopt);

    // The first part is the major version, except that a leading 1 hands over to the second part:
    // "1.8.0_382" gives 8. A part must be a whole number up to 255 with at most one plus sign, so
    // "256", "21-ea" and "++8" give 0. So does "1", which has no second part, while "22." still
    // gives 22.
    const std::pair<std::string_view, int> majors[] = {
        {"17.0.8", 17}, {"1.8.0_382", 8}, {"21", 21}, {"1", 0},   {"21-ea", 0}, {"256", 0},  {"255.1", 255},
        {"+11.0.2", 11}, {"1.+7", 7},     {"", 0},    {"1.", 0},  {".17", 0},   {"-1", 0},   {"1.1.8", 1},
        {"1.x", 0},      {"017", 17},     {"++8", 0}, {"22.", 22}};
    for (const auto& [version, major] : majors) EXPECT_EQ(parse_major_version(version), major) << version;

    // The text is an owning std::string because openjdk_says returns a temporary; a string_view
    // would dangle once the array is built. Order matters in the rules checked here: GraalVM wins
    // over a Zulu named later, and product names on later lines win over the plain OpenJDK of the
    // first line.
    const std::pair<std::string, std::string_view> vendors[] = {
        {"", "Unknown"},
        {"openjdk version \"21\"\nOpenJDK Runtime Environment Temurin-21+35\n", "Eclipse Adoptium"},
        {"openjdk version \"21\"\nEclipse Adoptium build\n", "Eclipse Adoptium"},
        {"openjdk version \"21\"\nOpenJDK Runtime Environment GraalVM CE\nZulu\n", "GraalVM"},
        {"openjdk version \"17\"\nOpenJDK Runtime Environment Zulu17.44+15-CA\n", "Azul Zulu"},
        {"openjdk version \"17\"\nOpenJDK Runtime Environment Corretto-17.0.8\n", "Amazon Corretto"},
        {"openjdk version \"17\"\nOpenJDK Runtime Environment Microsoft-8035246\n", "Microsoft"},
        {"OpenJDK version \"17\"\n(Red_Hat) red hat build\n", "Red Hat"},
        {"openjdk version \"17\"\nOpenJDK Runtime Environment (build 17+35-LTS, Red Hat)\n", "Red Hat"},
        {"openjdk version \"17\"\nOpenJDK Runtime Environment (build 17.0.8+7-LTS) Liberica\n", "BellSoft Liberica"},
        {openjdk_says("17.0.8"), "OpenJDK"},
        // Semeru counts only when the first line names no other vendor family.
        {"openjdk version \"17\"\nIBM Semeru Runtime Open Edition\n", "OpenJDK"},
        {"java version \"1.8.0_381\"\nJava(TM) SE Runtime Environment\n", "Oracle"},
        {"Java(TM) notice\r\nopenjdk version \"17\"\n", "Oracle"},
        {"Picked up JAVA_TOOL_OPTIONS: -Xmx1g\nopenjdk version \"17\"\nIBM Semeru Runtime\n", "IBM Semeru"},
        {"Picked up JAVA_TOOL_OPTIONS: -Xmx1g\nopenjdk version \"17\"\nOpenJDK Runtime\n", "Unknown"},
        // The first line ends before its carriage return; the whole text is still searched.
        {"version \"17\" IBM\r\nopenjdk\n", "IBM Semeru"},
        {"\nopenjdk version \"17\"\n", "Unknown"},
    };
    for (const auto& [text, vendor] : vendors) EXPECT_EQ(parse_vendor(text), vendor) << text;

    // Only the complete prefix of four characters is removed. The last case lacks its closing
    // backslash and stays as it is.
    EXPECT_EQ(strip_extended_prefix("\\\\?\\C:\\jdk\\bin\\java.exe"), "C:\\jdk\\bin\\java.exe");
    EXPECT_EQ(strip_extended_prefix("/usr/bin/java"), "/usr/bin/java");
    EXPECT_EQ(strip_extended_prefix("\\\\?"), "\\\\?");
}

// The machine's Java 17, resolved, as the test process found it on its PATH.
fs::path machine_java() {
    // With an error code, canonical returns an empty path instead of throwing, and the callers
    // test for that before they go on.
    std::error_code ec;
    return fs::canonical(game::util::locate_path("java"), ec);
}

// These tests start processes or call commands, so they run on the runtime fixture; the parser
// test above needs none and is a plain TEST.
class JavaValidation : public runtime::testing::RuntimeFixture {};

TEST_F(JavaValidation, WhatTheRunSaysDecidesTheInstallation) {
    TempDir d("java-validate");
    struct Case {
        std::string name, err, out;
        int code;
        // nullopt means that the candidate must be rejected.
        std::optional<JavaInstallation> expected;
    };
    // The temporary folder may itself lie behind a link.
    const fs::path root = fs::canonical(d.path());
    // Validation reports resolved paths, so expected paths are built from the resolved root, while
    // the scripts are written and called through d.
    const auto at = [&](const std::string& name) { return (root / name / "java").string(); };
    // The scripts are no Java binaries, so the architecture expected here follows the text:
    // "64-Bit" gives x86_64 and true, its absence x86 and false. A version without a usable major
    // number is still accepted, with major 0. A failing exit code, a version on standard output
    // only, or no version at all each reject the candidate.
    const std::vector<Case> cases = {
        {"temurin",
         "openjdk version \"21.0.1\" 2023-10-17 LTS\nOpenJDK Runtime Environment Temurin-21.0.1+12\n"
         "OpenJDK 64-Bit Server VM Temurin-21.0.1+12\n",
         "", 0, JavaInstallation{at("temurin"), "21.0.1", 21, "x86_64", "Eclipse Adoptium", true}},
        {"oracle8", "java version \"1.8.0_381\"\nJava(TM) SE Runtime Environment\n", "", 0,
         JavaInstallation{at("oracle8"), "1.8.0_381", 8, "x86", "Oracle", false}},
        // Bitness spelled with a lower-case b does not count.
        {"lowerbit", "openjdk version \"21-ea\"\nOpenJDK 64-bit Server VM\n", "", 0,
         JavaInstallation{at("lowerbit"), "21-ea", 0, "x86", "OpenJDK", false}},
        {"notice", "NOTE: picked up options\nopenjdk version \"11.0.2\"\nIBM Semeru Runtime 64-Bit\n", "", 0,
         JavaInstallation{at("notice"), "11.0.2", 11, "x86_64", "IBM Semeru", true}},
        {"failing", openjdk_says("17.0.1"), "", 1, std::nullopt},
        {"stdout-only", "", openjdk_says("17.0.1"), 0, std::nullopt},
        {"no-version", "Usage: java [options]\n", "", 0, std::nullopt},
    };
    for (const auto& c : cases) write_fake_java(d / c.name / "java", c.err, c.out, c.code);
    for (const auto& c : cases)
        EXPECT_EQ(block_on(validate_java_candidate(d / c.name / "java")), c.expected) << c.name;

    // Not executable, or not there at all.
    write_file(d / "plain/java", openjdk_says("17"));
    EXPECT_EQ(block_on(validate_java_candidate(d / "plain/java")), std::nullopt);
    EXPECT_EQ(block_on(validate_java_candidate(d / "missing/java")), std::nullopt);

    // A link is reported by the file it leads to.
    fs::create_directories(d / "links");
    fs::create_symlink(d / "temurin/java", d / "links/java");
    const auto linked = block_on(validate_java_candidate(d / "links/java"));
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->path, at("temurin"));
}

TEST_F(JavaValidation, TheMachinesJavaReadsItsArchitectureFromTheExecutable) {
    // Already resolved, so the path that validation reports must equal it exactly.
    const fs::path java = machine_java();
    ASSERT_FALSE(java.empty()) << "no java on PATH";
    const auto found = block_on(validate_java_candidate(java));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, java.string());
    EXPECT_EQ(found->major_version, 17) << found->version;
    // Expects the architecture this test process calls native, so the java on PATH has to be built
    // for the same one.
    EXPECT_EQ(found->arch, game::util::arch_name(game::util::native_arch()));
    EXPECT_TRUE(found->is_64bit);
}

TEST_F(JavaValidation, ScanSortsByMajorThenPathAndLogsItsCounts) {
    TempDir d("java-scan");
    // The folders are neither written nor named in the expected order. Major versions sort
    // downwards and paths upwards within one major: 21, then a17 before z17, then 8, and last
    // 21-ea, whose major is 0.
    write_fake_java(d / "jvm/e8/bin/java", "java version \"1.8.0_382\"\n");
    write_fake_java(d / "jvm/b21/bin/java", openjdk_says("21.0.2"));
    write_fake_java(d / "jvm/z17/bin/java", openjdk_says("17.0.9"));
    write_fake_java(d / "jvm/a17/bin/java", openjdk_says("17.0.1"));
    write_fake_java(d / "jvm/c0/bin/java", openjdk_says("21-ea"));
    // Prints a good version but exits with 3, so it counts among the 6 candidates and not among
    // the 5 installations.
    write_fake_java(d / "jvm/broken/bin/java", openjdk_says("22"), "", 3);

    // Must exist before the scan, or the lines it logs would be missed.
    wrenfold::testing::LogCapture logs;
    const auto found = block_on(scan_java_installations(discovery::SearchRoots{.jdk_dirs = {d / "jvm"}}));
    std::vector<std::string> order;
    // Two steps up from jdk/bin/java is the JDK folder, whose name identifies the entry.
    for (const auto& j : found) order.push_back(fs::path(j.path).parent_path().parent_path().filename());
    EXPECT_EQ(order, (std::vector<std::string>{"b21", "a17", "z17", "e8", "c0"}));
    EXPECT_EQ(logs.matching("Found 6 Java candidates to validate").size(), 1u);
    EXPECT_EQ(logs.matching("Validated 5 Java installations").size(), 1u);

    // No Java anywhere: an empty answer and both counts at 0.
    EXPECT_TRUE(block_on(scan_java_installations(discovery::SearchRoots{})).empty());
    EXPECT_EQ(logs.matching("Found 0 Java candidates to validate").size(), 1u);
    EXPECT_EQ(logs.matching("Validated 0 Java installations").size(), 1u);
}

TEST_F(JavaValidation, ScanFindsTheMachinesJava17OnceThroughLinksAndRepeatedPathEntries) {
    const fs::path java = machine_java();
    ASSERT_FALSE(java.empty()) << "no java on PATH";
    // Takes the resolved path to have the form jdk/bin/java; the link below and JAVA_HOME depend
    // on that.
    const fs::path jdk = java.parent_path().parent_path();

    TempDir d("java-machine");
    const fs::path home = d / "home";
    // The same JDK under ~/.jdks (a link), on the search path through a chain
    // of links and several times, and as JAVA_HOME.
    fs::create_directories(home / ".jdks");
    fs::create_directory_symlink(jdk, home / ".jdks/system-17");
    fs::create_directories(d / "alternatives");
    fs::create_symlink(java, d / "alternatives/java");
    fs::create_directories(d / "bin");
    fs::create_symlink(d / "alternatives/java", d / "bin/java");
    // One fixture JDK of its own beside it, reached twice as well.
    write_fake_java(home / ".jdks/fake-11/bin/java", openjdk_says("11.0.22"));
    fs::create_directory_symlink(home / ".jdks/fake-11", home / ".jdks/fake-11-alias");

    const std::string bin = (d / "bin").string();
    wrenfold::testing::http::ScopedEnv env;
    // The command takes no roots as arguments, so the environment supplies them. The empty entries
    // and "relative" must do no harm. The system folders may hold further Javas, which is why the
    // checks below look for single entries instead of comparing the whole list.
    env.set("HOME", home.string())
        .set("PATH", ":" + bin + ":" + bin + "::relative:" + (d / "alternatives").string() + ":" + bin + ":" +
                         java.parent_path().string() + ":/usr/bin:/bin")
        .set("JAVA_HOME", jdk.string())
        .unset("SDKMAN_DIR")
        .unset("ASDF_DATA_DIR")
        .unset("GRADLE_USER_HOME");

    const auto answer = ipc::invoke("scan_java_installations");
    ASSERT_TRUE(answer.ok()) << answer.json;
    const auto found = json::from_text<std::vector<JavaInstallation>>(answer.json);

    std::set<std::string> paths;
    // insert reports false for a path already in the set, so each duplicate is named in the
    // failure.
    for (const auto& j : found) EXPECT_TRUE(paths.insert(j.path).second) << "listed twice: " << j.path;
    const auto count = std::count_if(found.begin(), found.end(), [&](const auto& j) { return j.path == java.string(); });
    EXPECT_EQ(count, 1);
    const auto system = std::find_if(found.begin(), found.end(), [&](const auto& j) { return j.path == java.string(); });
    ASSERT_NE(system, found.end());
    EXPECT_EQ(system->major_version, 17);
    // The version is unique to the fixture JDK, so it can be found whichever of its two names the
    // scan met first.
    const auto fake = std::find_if(found.begin(), found.end(), [&](const auto& j) { return j.version == "11.0.22"; });
    ASSERT_NE(fake, found.end());
    // The real folder is reported even if the alias was listed first.
    EXPECT_EQ(fake->path, fs::canonical(home / ".jdks/fake-11/bin/java").string());
    EXPECT_EQ(std::count_if(found.begin(), found.end(), [](const auto& j) { return j.version == "11.0.22"; }), 1);

    // The answer keeps the field names and their order.
    EXPECT_NE(answer.json.find("{\"path\":\"" + java.string() + "\",\"version\":\""), std::string::npos) << answer.json;
    EXPECT_NE(answer.json.find(fmt::format("\"major_version\":17,\"arch\":\"{}\",\"vendor\":\"",
                                           game::util::arch_name(game::util::native_arch()))),
              std::string::npos);
}

TEST_F(JavaValidation, CheckJavaPathAnswersTheRunsErrorStreamOrNull) {
    TempDir d("java-check");
    write_fake_java(d / "ok", "line one\n  line two  \n", "ignored");
    // Runs well but writes nothing, which must answer an empty string and not null.
    write_fake_java(d / "silent", "");
    write_fake_java(d / "fails", openjdk_says("17"), "", 1);
    // Same kind of content as a runnable script; what rules it out is the mode set on the next
    // line.
    write_file(d / "plain", "#!/bin/sh\n");
    fs::permissions(d / "plain", fs::perms(0644));
    fs::create_directories(d / "folder");
    fs::create_symlink(d / "ok", d / "link");

    const auto check = [](const fs::path& p) {
        const auto answer = ipc::invoke("check_java_path", json::to_text(std::map<std::string, std::string>{{"path", p.string()}}));
        EXPECT_TRUE(answer.ok()) << answer.json;
        return answer.json;
    };
    // Line breaks and spaces come back untrimmed, and "ignored" from standard output does not
    // appear.
    EXPECT_EQ(check(d / "ok"), "\"line one\\n  line two  \\n\"");
    EXPECT_EQ(check(d / "link"), "\"line one\\n  line two  \\n\"");
    EXPECT_EQ(check(d / "silent"), "\"\"");
    EXPECT_EQ(check(d / "fails"), "null");
    EXPECT_EQ(check(d / "plain"), "null");
    EXPECT_EQ(check(d / "folder"), "null");
    EXPECT_EQ(check(d / "missing"), "null");
    EXPECT_EQ(check(""), "null");
    // An empty path is a valid question answered with null, but leaving the argument out is an
    // error.
    EXPECT_FALSE(ipc::invoke("check_java_path", "{}").ok());

    // A bare name is the file that was checked, not one found on the search path.
    write_fake_java(d / "elsewhere/ok", "from the search path\n");
    wrenfold::testing::http::ScopedEnv env;
    env.set("PATH", (d / "elsewhere").string() + ":/usr/bin:/bin");
    testing::ScopedCwd cwd(d.path());
    EXPECT_EQ(block_on(check_java_path("ok")), "line one\n  line two  \n");
}

TEST_F(JavaValidation, CommonJavaIsWhatWhichFinds) {
    TempDir d("java-which");
    write_fake_java(d / "bin/java", "");
    fs::create_directories(d / "empty");
    wrenfold::testing::http::ScopedEnv env;
    // The system folders stay on the path so that which can be found; the fixture's folder comes
    // first, so its java is the answer.
    env.set("PATH", (d / "bin").string() + ":/usr/bin:/bin");
    EXPECT_EQ(ipc::invoke("get_common_java").json, json::to_text((d / "bin/java").string()));
    // "which" itself is not on the search path.
    env.set("PATH", (d / "empty").string());
    EXPECT_EQ(ipc::invoke("get_common_java").json, "null");
}

}  // namespace
}  // namespace wrenfold::java
