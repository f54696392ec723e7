// A command whose document lands but whose folder then refuses its sync:
// the answer is the failure, and the file, memory and the command's own work
// agree, for every kind of command that changes a launcher document.

#include <gtest/gtest.h>

#include <cerrno>

#include "config/common_config.hpp"
#include "installation/fixture.hpp"
#include "installation/registry.hpp"
#include "ipc/invoke.hpp"
#include "platform/json/codec.hpp"
#include "platform/paths/atomic_file.hpp"
#include "profile/profiles_manager.hpp"

namespace wrenfold::document {
namespace {

namespace fs = std::filesystem;
using config::common_config::COMMON_CONFIG;
using config::common_config::CommonConfiguration;
using installation::InstallationConfiguration;
using profile::ProfilesConfiguration;
using profile::profiles_manager::PROFILES_CONFIG;

class RefusedFolderSync : public testing::InstallationTest {
  protected:
    void TearDown() override {
        paths::replace_folder_sync_fault(nullptr);
        InstallationTest::TearDown();
    }

    // The document's file is what memory would write.
    template <class T>
    static void expect_agrees(const T& memory) {
        EXPECT_EQ(testing::read_file(T::get_file_path()), json::to_text(memory)) << T::get_file_path();
    }

    bool listed(const std::string& id) {
        for (const auto& i : registry_copy().installations)
            if (i.id == id) return true;
        return false;
    }

    std::string add(const std::string& name) {
        const auto record = installation::model::Installation::make(name, "1.21");
        const auto a = ipc::invoke("add_installation", R"({"installation":)" + json::to_text(record) + "}");
        EXPECT_TRUE(a.ok()) << a.json;
        return a.ok() ? json::from_text<installation::model::Installation>(a.json).id : "";
    }
};

struct Case {
    const char* command;
    std::string args;
    fs::path (*document)();
};

TEST_F(RefusedFolderSync, AnswersTheFailureAndLeavesFileMemoryAndFoldersInAgreement) {
    const std::string kept = add("Kept");
    ASSERT_FALSE(kept.empty());
    // The settings and accounts as memory holds them, on disk.
    save(*COMMON_CONFIG->lock());
    save(*PROFILES_CONFIG->lock());

    const Case cases[] = {
        {"add_installation",
         R"({"installation":)" + json::to_text(installation::model::Installation::make("After", "1.21")) + "}",
         &InstallationConfiguration::get_file_path},
        {"remove_installation", R"({"id":)" + json::to_text(kept) + "}", &InstallationConfiguration::get_file_path},
        {"add_free_account", R"({"name":"Steve"})", &ProfilesConfiguration::get_file_path},
        {"save_common_config", R"({"config":{"language":"de-DE"}})", &CommonConfiguration::get_file_path},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const fs::path document = c.document();
        const std::string before = testing::read_file(document);
        paths::replace_folder_sync_fault(
            [folder = document.parent_path()](const fs::path& d) { return d == folder ? EIO : 0; });
        const auto answer = ipc::invoke(c.command, c.args);
        paths::replace_folder_sync_fault(nullptr);

        ASSERT_FALSE(answer.ok()) << answer.json;
        EXPECT_NE(answer.error_text().find(document.filename().string()), std::string::npos) << answer.error_text();
        EXPECT_EQ(testing::read_file(document), before);
        expect_agrees(registry_copy());
        expect_agrees(PROFILES_CONFIG->copy());
        expect_agrees(COMMON_CONFIG->copy());
        // Each listed installation keeps its folder; the refused one has none.
        EXPECT_TRUE(listed(kept));
        EXPECT_TRUE(fs::is_directory(installs / kept));
        EXPECT_FALSE(listed("After"));
        EXPECT_FALSE(fs::exists(installs / "After"));
        for (const auto& e : fs::directory_iterator(document.parent_path()))
            EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
}

}  // namespace
}  // namespace wrenfold::document
