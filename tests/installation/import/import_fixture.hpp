#pragma once

// Data-folder trees of other launchers under a home of the test's own.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "installation/import/common.hpp"
#include "installation/import/source.hpp"
#include "installation/resource_store/fixture.hpp"

namespace wrenfold::testing {

// The listed instances that can be imported.
inline std::vector<installation::import::common::ExternalInstance> readable(
    const std::vector<installation::import::common::ExternalInstance>& list) {
    std::vector<installation::import::common::ExternalInstance> out;
    for (const auto& i : list)
        if (!i.unreadable) out.push_back(i);
    return out;
}

// The listed instances that cannot be read: folder name (their id) to why.
inline std::map<std::string, std::string> unreadable_reasons(
    const std::vector<installation::import::common::ExternalInstance>& list) {
    std::map<std::string, std::string> out;
    for (const auto& i : list)
        if (i.unreadable) out[i.id] = *i.unreadable;
    return out;
}

class ImportTest : public ResourceStoreTest {
  protected:
    void SetUp() override {
        ResourceStoreTest::SetUp();
        home = tmp / "home";
        data = home / ".local" / "share";
        fs::create_directories(data);
        old_home = env("HOME");
        old_data = env("XDG_DATA_HOME");
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", data.c_str(), 1);
    }
    void TearDown() override {
        restore("HOME", old_home);
        restore("XDG_DATA_HOME", old_data);
        ResourceStoreTest::TearDown();
    }

    // The first default root of the source that has instances.
    static std::optional<fs::path> first_root(const installation::import::source::InstanceSource& source) {
        for (const auto& r : source.default_roots(installation::import::common::data_dirs()))
            if (source.has_instances(r)) return r;
        return std::nullopt;
    }

    fs::path home, data;

  private:
    static std::optional<std::string> env(const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& v) {
        if (v)
            setenv(name, v->c_str(), 1);
        else
            unsetenv(name);
    }
    std::optional<std::string> old_home, old_data;
};

}  // namespace wrenfold::testing
