/*
 * Checks through whole launcher runs that a blob linked into two installations survives a sweep
 * and is counted correctly in the statistics. Each command is a run of its own, so the runs share
 * nothing but the files under one home folder. The test lays the blob, its index entry and the
 * hard links there itself, between the runs that add the installations and the one that sweeps.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "installation/model.hpp"
#include "installation/resource_store/records.hpp"
#include "platform/digest/digest.hpp"
#include "support/headless.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::installation::resource_store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// `args` is pasted in as raw JSON text, so it has to be valid JSON. An answer without "ok" is
// recorded as a failure and yields an empty value.
json::Value run_one(const fs::path& home, const std::string& cmd, const std::string& args = "{}") {
    const auto run = testing::run_headless(home, {R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}"},
                                           {"--wait-started"});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    const auto* a = run.answer(1);
    if (!a || !a->find("ok")) {
        ADD_FAILURE() << cmd << ": " << (a ? json::to_text(*a) : "no answer");
        return {};
    }
    return *a->find("ok");
}

TEST(HeadlessResourceStore, ASharedJarIsSweptNeverAndCountedTwiceOnce) {
    testing::TempDir home("headless-store");
    const fs::path installs = home / "data" / ".wrenfold" / "installations";
    for (const char* name : {"A", "B"})
        run_one(home.path(), "add_installation",
                R"({"installation":)" + json::to_text(model::Installation::make(name, "1.21")) + "}");
    ASSERT_TRUE(fs::is_directory(installs / "B" / "mods"));

    // One blob, old enough to be swept if nothing used it, linked into both.
    const std::string bytes(4096, 'j');
    const std::string digest = digest::hash_hex(digest::Algorithm::Sha1, bytes);
    const fs::path blob = store_path_in(installs / ".store", Domain::Mods, digest);
    write_file(blob, bytes);
    // UTIME_OMIT leaves the access time alone; the modification time becomes a million seconds
    // after the epoch, in January 1970.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, blob.c_str(), times, 0), 0);
    write_file(installs / ".store" / "index.json",
               R"({"resources":{")" + digest + R"(":{"domain":"mods","size":4096,"file_name":"shared.jar"}}})");
    for (const char* name : {"A", "B"}) fs::create_hard_link(blob, installs / name / "mods" / "shared.jar");

    EXPECT_EQ(json::to_text(run_one(home.path(), "sweep_resource_store")),
              R"({"reaped":0,"reclaimed_bytes":0,"uris_pruned":0})");
    EXPECT_TRUE(fs::exists(blob));
    EXPECT_TRUE(fs::exists(installs / ".store" / "index.json"));

    // The sweep's records reached the index at exit; the statistics read them.
    const auto stats = run_one(home.path(), "get_resource_store_stats");
    // Two installations of 4096 bytes each make 8192 logical bytes; one blob holds them, so 4096
    // are physical and the other 4096 reclaimed.
    EXPECT_EQ(stats.find("logical_bytes")->number_text(), "8192") << json::to_text(stats);
    EXPECT_EQ(stats.find("reclaimed_bytes")->number_text(), "4096");
    EXPECT_EQ(stats.find("physical_bytes")->number_text(), "4096");
    EXPECT_EQ(stats.find("unlinkable_installations")->number_text(), "0");
}

}  // namespace
}  // namespace wrenfold::installation::resource_store
