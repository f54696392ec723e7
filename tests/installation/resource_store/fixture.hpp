#pragma once

// A store of its own for each resource-store test: the installations folder
// (and so the primary root) lies in the test's temporary folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/common_config.hpp"
#include "installation/fixture.hpp"
#include "installation/registry.hpp"
#include "installation/resource_store/placement.hpp"
#include "installation/resource_store/store.hpp"
#include "platform/download/part_file.hpp"

namespace wrenfold::testing {

class ResourceStoreTest : public InstallationTest {
  protected:
    void SetUp() override {
        InstallationTest::SetUp();
        auto s = config::common_config::COMMON_CONFIG->lock();
        s->link_resources = true;
    }
    void TearDown() override {
        {
            auto s = config::common_config::COMMON_CONFIG->lock();
            s->link_resources = false;
        }
        InstallationTest::TearDown();
    }

    fs::path root() const { return installs / ".store"; }

    // Adds installations with these ids (game directories in the installations folder).
    void use_installations(std::initializer_list<std::string> ids) {
        installation::InstallationConfiguration doc;
        for (const auto& id : ids) {
            auto i = installation::Installation::make(id, "1.21");
            i.id = id;
            doc.installations.push_back(i);
            fs::create_directories(installs / id / "mods");
        }
        installation::INSTALLATIONS_CONFIG.get()->replace(doc);
    }

    static struct stat stat_of(const fs::path& p) {
        struct stat st{};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st;
    }

    // Sets a file's modification time `seconds` before now.
    static void age(const fs::path& p, int seconds) {
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[1]);
        times[1].tv_sec -= seconds;
        times[0] = times[1];
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }

    // Waits up to 20 s for `done`.
    static bool eventually(const std::function<bool()>& done) {
        for (int i = 0; i < 400; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done();
    }

    // Names in `dir` (recursively) that look like temporary files.
    static std::vector<std::string> temporaries(const fs::path& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with(".tmp") || name.starts_with(".wf-") || download::is_part_file_name(name))
                out.push_back(it->path().string());
        }
        return out;
    }
};

}  // namespace wrenfold::testing
