#include <gtest/gtest.h>

#include "installation/model.hpp"
#include "installation/snapshot/dir_key.hpp"
#include "installation/snapshot/fixture.hpp"
#include "installation/snapshot/records.hpp"
#include "platform/json/indent.hpp"
#include "support/headless.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::installation::snapshot {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

TEST(HeadlessSnapshots, ListingIsNewestFirstInCompactForm) {
    testing::TempDir home("headless-snapshots");
    const auto added = testing::run_headless(
        home.path(),
        {R"({"id":1,"cmd":"add_installation","args":{"installation":)" +
         json::to_text(model::Installation::make("Pack", "1.21")) + "}}"},
        {"--wait-started"});
    ASSERT_EQ(added.exit_code, 0) << added.stderr_text;
    ASSERT_TRUE(added.answer(1) && added.answer(1)->find("ok")) << added.stderr_text;
    const std::string id = added.answer(1)->find("ok")->find("id")->as_string();

    const fs::path area = home / "data" / ".wrenfold" / "snapshots" / dir_key(id);
    for (const auto& [sid, at] : std::vector<std::pair<std::string, std::uint64_t>>{{"100", 100}, {"300", 300}, {"200", 200}}) {
        write_file(area / sid / "manifest.json", json::to_indented_text(testing::plain_snapshot(id, sid, at)));
    }
    const std::string args = json::to_text(json::Value::object({{"id", json::Value::string(id)}}));
    const auto run = testing::run_headless(
        home.path(), {R"({"id":2,"cmd":"list_installation_snapshots","args":)" + args + "}"}, {"--wait-started"});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const auto* answer = run.answer(2);
    ASSERT_TRUE(answer && answer->find("ok")) << run.stderr_text;
    const auto listed = json::read<std::vector<Snapshot>>(*answer->find("ok"));
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].id, "300");
    EXPECT_EQ(listed[1].id, "200");
    EXPECT_EQ(listed[2].id, "100");
    EXPECT_EQ(json::to_text(*answer->find("ok")).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace wrenfold::installation::snapshot
