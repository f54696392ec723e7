#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "support/headless.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold {
namespace {

TEST(Headless, StartsAnswersAndShutsDownInOrder) {
    testing::TempDir home("headless");
    const auto run = testing::run_headless(home.path(),
                                           {
                                               R"({"id":1,"cmd":"get_common_config","args":{}})",
                                               R"({"id":2,"cmd":"has_launcher_start"})",
                                               R"({"id":3,"cmd":"startup_timeline"})",
                                               R"({"id":4,"cmd":"Get_common_config"})",
                                               R"({"id":5,"cmd":"clear_cache","args":{}})",
                                               R"({"id":6,"cmd":"clear_cache","args":{"options":[true]}})",
                                               R"(not json)",
                                           },
                                           {"--wait-started"});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_TRUE(run.saw_event("launcher:start"));

    const auto* config = run.answer(1);
    ASSERT_TRUE(config);
    ASSERT_TRUE(config->find("ok"));
    EXPECT_EQ(config->find("ok")->find("language")->as_string(), "ru-RU");
    EXPECT_EQ(run.answer(2)->find("ok")->as_bool(), true);

    const auto* timeline = run.answer(3);
    ASSERT_TRUE(timeline && timeline->find("ok")) << (timeline ? json::to_text(*timeline) : "");
    std::vector<std::string> names;
    for (const auto& span : timeline->find("ok")->items()) names.push_back(span.find("name")->as_string());
    // The main routine's marks and the start-up task's marks each keep their
    // order; the two run side by side.
    const auto in_order = [&](std::vector<std::string> expected) {
        std::vector<std::string> seen;
        for (const auto& n : names)
            if (std::find(expected.begin(), expected.end(), n) != expected.end()) seen.push_back(n);
        EXPECT_EQ(seen, expected);
    };
    in_order({"sentry_init", "profiles_config_loaded", "builder_start"});
    in_order({"versions_repo_published", "installations_loaded", "oauth_server_bound", "icons_loaded",
              "window_ready", "launcher_start_emitted"});

    EXPECT_EQ(run.answer(4)->find("err")->as_string(), "no such command `Get_common_config`");
    EXPECT_NE(run.answer(5)->find("err")->as_string().find("`options` for command `clear_cache`"),
              std::string::npos);
    EXPECT_NE(run.answer(6)->find("err")->as_string().find("`options` for command `clear_cache`"),
              std::string::npos);

    // The settings document of a first start exists, saved again at the end.
    EXPECT_TRUE(std::filesystem::exists(home / "data/.wrenfold/common.json"));
}

TEST(Headless, UnreadableLinesGetAnErrorAndTheRunnerGoesOn) {
    testing::TempDir home("headless");
    const std::string call = R"({"id":3,"cmd":"has_launcher_start"})";
    const auto run =
        testing::run_headless(home.path(), {
                                               call + "\xFF",  // invalid UTF-8 after the value
                                               "{\"id\":1,\"cmd\":\"x\xC3\"}",  // and inside a string
                                               call + std::string(1, '\0') + R"({"id":4})",
                                               R"({"id":2,"cmd":"has_launcher_start"})",
                                           });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    std::vector<std::string> errors;
    for (const auto& l : run.lines)
        if (const auto* id = l.find("id"); id && id->is_null()) errors.push_back(l.find("err")->as_string());
    ASSERT_EQ(errors.size(), 3u) << run.stderr_text;
    for (const auto& e : errors) EXPECT_TRUE(text::is_valid_utf8(e)) << e;
    // A NUL is no end of the line: what follows it is trailing text.
    EXPECT_NE(errors[2].find("<U+0000>'; expected end of input"), std::string::npos) << errors[2];
    EXPECT_FALSE(run.answer(3));
    EXPECT_FALSE(run.answer(4));
    ASSERT_TRUE(run.answer(2));
    EXPECT_TRUE(run.answer(2)->find("ok"));
}

TEST(Headless, ServicesFileMustNameKnownEntries) {
    testing::TempDir home("headless");
    testing::write_file(home / "services.json", R"({"no_such_service":"http://127.0.0.1:1"})");
    const auto run =
        testing::run_headless(home.path(), {}, {"--services", (home / "services.json").string()});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.stderr_text.find("no_such_service"), std::string::npos);
}

}  // namespace
}  // namespace wrenfold
