#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "main/wiring.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/desktop/opener.hpp"
#include "support/temp_dir.hpp"

namespace {

// Tasks that tests leave behind end with the process's runtime.
class RuntimeEnvironment : public ::testing::Environment {
  public:
    void TearDown() override {
        if (wrenfold::runtime::is_running()) wrenfold::runtime::stop();
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Every test process gets a home and data directory of its own, so that no
    // test reads or writes the real user's files.
    wrenfold::testing::TempDir home("home");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    // Folders the tests open go to a recorder, never to the machine's own
    // file manager.
    wrenfold::testing::desktop::install_recording_opener(home.path() / "data");
    // Fresh settings take their language from the desktop's language list: every
    // test starts as on a desktop that names none, whatever the machine's
    // locale; the other categories keep theirs.
    if (const char* all = std::getenv("LC_ALL"); all && *all) {
        setenv("LANG", all, 1);
        unsetenv("LC_ALL");
    }
    setenv("LC_MESSAGES", "C", 1);
    unsetenv("LANGUAGE");
    // The modules tied together as the programs tie them.
    wrenfold::main::wire_modules();
    ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);
    return RUN_ALL_TESTS();
}
