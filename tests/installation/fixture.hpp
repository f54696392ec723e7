#pragma once

// A registry, settings and catalogue of their own for each installation test.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/version_list_repository/version_list_repository.hpp"
#include "config/common_config.hpp"
#include "installation/registry.hpp"
#include "support/desktop/opener.hpp"
#include "support/http/environment.hpp"
#include "support/recording_window.hpp"
#include "support/temp_dir.hpp"
#include "util/window/window.hpp"

namespace wrenfold::testing {

namespace fs = std::filesystem;

// A catalogue with the release 1.21 (the latest), the release 1.20.4, a
// snapshot and an old beta.
inline api::version_list_repository::VersionsRepository small_catalogue() {
    namespace vlr = api::version_list_repository;
    vlr::VersionsRepository r;
    r.minecraft_versions.latest = {"1.21", "24w14a"};
    for (auto [id, type] : {std::pair{"24w14a", vlr::Type::Snapshot}, std::pair{"1.21", vlr::Type::Release},
                            std::pair{"1.20.4", vlr::Type::Release}, std::pair{"b1.7.3", vlr::Type::OldBeta}}) {
        vlr::Version v;
        v.id = id;
        v.type = type;
        r.minecraft_versions.versions.push_back(v);
    }
    return r;
}

// Settings pointing at folders of a fresh temporary directory, a published
// catalogue, an empty registry and a recording main window.
class InstallationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        installs = tmp / "installations";
        game = tmp / "minecraft";
        icons = tmp / "icons";
        {
            auto s = config::common_config::COMMON_CONFIG->lock();
            s->minecraft_settings.default_installations_path = installs;
            s->minecraft_settings.default_game_path = game;
            s->minecraft_settings.icons_path = icons;
        }
        api::version_list_repository::set_version_repository(small_catalogue());
        if (!installation::INSTALLATIONS_CONFIG.get()) installation::INSTALLATIONS_CONFIG.set();
        installation::INSTALLATIONS_CONFIG.get()->replace({});
        std::error_code ec;
        fs::remove(installation::InstallationConfiguration::get_file_path(), ec);
        window = std::make_shared<RecordingWindow>();
        util::window::set_main_window(window);
        // Folders open through the tests' recording handler (installed for
        // the process by tests/main.cpp), into this test's record.
        opened_record.set(desktop::kOpenedRecordVariable, (tmp / "opened.txt").string());
    }
    void TearDown() override {
        util::window::set_main_window(nullptr);
        auto s = config::common_config::COMMON_CONFIG->lock();
        s->minecraft_settings.default_installations_path.reset();
        s->minecraft_settings.default_game_path.reset();
        s->minecraft_settings.icons_path.reset();
    }

    installation::InstallationConfiguration registry_copy() {
        return installation::INSTALLATIONS_CONFIG.get()->copy();
    }

    // The folders the recording handler was asked to open, waiting up to 20 s
    // for `count` of them (the opener is not waited for).
    std::vector<std::string> opened(std::size_t count) {
        std::vector<std::string> lines;
        for (int i = 0; i < 400; ++i) {
            lines.clear();
            std::istringstream in(read_file(tmp / "opened.txt"));
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            if (lines.size() >= count) break;
            usleep(50'000);
        }
        return lines;
    }

    TempDir tmp{"installation"};
    fs::path installs, game, icons;
    std::shared_ptr<RecordingWindow> window;
    http::ScopedEnv opened_record;
};

}  // namespace wrenfold::testing
