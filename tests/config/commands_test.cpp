/*
 * Sends the settings commands through ipc::invoke as JSON text and compares the answer, the live
 * COMMON_CONFIG and the file on disk. The first three tests share the live settings of the
 * process, so each starts from what the earlier ones left. The last one uses a headless run with
 * its own home folder, because it needs a settings file that is broken from the start.
 */
#include "config/commands.hpp"

#include <gtest/gtest.h>

#include "ipc/invoke.hpp"
#include "support/headless.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::config {
namespace {

using common_config::COMMON_CONFIG;
using common_config::CommonConfiguration;

TEST(SettingsCommands, SaveReplacesTheSettingsButKeepsTheLiveWindowGeometry) {
    // The live width of 1500 must win over the 200 sent below. The lock is a temporary, released
    // at the end of this statement, before the commands run.
    COMMON_CONFIG->lock()->window_size.width = 1500;
    const std::string sent =
        R"({"config":{"language":"en-US","window_size":{"width":200,"height":200,"position":{"x":9,"y":9}},)"
        R"("network_settings":{"update_channel":"beta"}}})";
    const auto saved = ipc::invoke("save_common_config", sent);
    ASSERT_EQ(saved.json, "null") << saved.json;

    const auto answer = ipc::invoke("get_common_config");
    const auto now = json::from_text<CommonConfiguration>(answer.json);
    EXPECT_EQ(now.language, "en-US");
    EXPECT_EQ(now.network_settings.update_channel, common_config::UpdateChannel::Beta);
    EXPECT_EQ(now.window_size.width, 1500u);
    // The 9, 9 that was sent is dropped as well, and the live position stays.
    EXPECT_EQ(now.window_size.position, (common_config::WindowPosition{0, 0}));
    // The file equals the answer byte for byte, so the save has reached the disk by the time the
    // command returns.
    EXPECT_EQ(testing::read_file(CommonConfiguration::get_file_path()), answer.json);
}

TEST(SettingsCommands, KeepsEachLanguageThePagesOffer) {
    for (const std::string lang : {"es-ES", "de-DE", "fr-FR", "uk-UA", "en-US", "ru-RU"}) {
        // A document with one key is enough; settings it does not name take their defaults.
        const auto saved = ipc::invoke("save_common_config", R"({"config":{"language":")" + lang + R"("}})");
        ASSERT_EQ(saved.json, "null") << lang << ": " << saved.json;
        EXPECT_EQ(json::from_text<CommonConfiguration>(ipc::invoke("get_common_config").json).language, lang);
        // The file is read on its own, since a correct live value would not show that it was also
        // written.
        const auto file = json::from_text<CommonConfiguration>(testing::read_file(CommonConfiguration::get_file_path()));
        EXPECT_EQ(file.language, lang);
    }
}

TEST(SettingsCommands, UnreadableConfigArgumentChangesNothing) {
    const std::string before = ipc::invoke("get_common_config").json;
    // In turn: a number above the u16 limit of 65535, a null for a string, a string for the whole
    // record, and no `config` at all. A refusal must come before anything is stored.
    for (const char* bad : {R"({"config":{"parallel_downloads":70000}})", R"({"config":{"language":null}})",
                            R"({"config":"x"})", R"({})"}) {
        const auto a = ipc::invoke("save_common_config", bad);
        EXPECT_EQ(a.kind, ipc::Answer::Kind::Error) << bad;
        EXPECT_NE(a.error_text().find("`config`"), std::string::npos) << a.json;
    }
    EXPECT_EQ(ipc::invoke("get_common_config").json, before);
}

TEST(SettingsCommands, SavingOverASettingsFileThatCannotBeReadIsRefused) {
    // A folder in place of the document: it exists, but reading it fails.
    testing::TempDir home("settings");
    // The file inside gives the folder content of its own, so the checks below can tell whether a
    // save replaced or emptied it.
    const auto document = home / "data/.wrenfold/common.json";
    testing::write_file(document / "kept", "the user's");
    const auto run = testing::run_headless(
        home.path(), {R"({"id":1,"cmd":"save_common_config","args":{"config":{"language":"en-US"}}})"},
        {"--wait-started"});
    // A refused save is reported in the command's answer and does not make the run itself fail.
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const auto* saved = run.answer(1);
    ASSERT_TRUE(saved && saved->find("err")) << (saved ? json::to_text(*saved) : "no answer");
    const std::string error = saved->find("err")->as_string();
    EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
    EXPECT_NE(error.find("not saved"), std::string::npos) << error;
    EXPECT_NE(error.find("common.json"), std::string::npos) << error;
    // Neither the command nor the save at the end wrote over it.
    EXPECT_TRUE(std::filesystem::is_directory(document));
    EXPECT_EQ(testing::read_file(document / "kept"), "the user's");
    // No temporary file may be left beside the document either.
    EXPECT_FALSE(std::filesystem::exists(home / "data/.wrenfold/common.tmp"));
}

}  // namespace
}  // namespace wrenfold::config
