#pragma once

// A folder handler of the tests' own for GIO: a desktop entry for
// inode/directory in an XDG_DATA_HOME whose program appends each path it is
// given, a line each, to the file that $WRENFOLD_TEST_OPENED names when it
// runs (nothing when it is unset). The launcher opens folders through GIO,
// which finds this entry as the desktop's default for folders.

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace wrenfold::testing::desktop {

inline constexpr const char* kOpenedRecordVariable = "WRENFOLD_TEST_OPENED";

// Writes the entry, its program and a mimeapps.list naming it the default
// for folders under `data_home`, once: a process's GIO reads the entries it
// indexed at its first look, so they never change under it.
inline void install_recording_opener(const std::filesystem::path& data_home) {
    namespace fs = std::filesystem;
    const fs::path entry = data_home / "applications" / "wrenfold-test-opener.desktop";
    if (fs::exists(entry)) return;
    const fs::path program = data_home / "wrenfold-test-opener.sh";
    const std::string record = std::string("\"$") + kOpenedRecordVariable + "\"";
    write_file(program, "#!/bin/sh\n[ -n " + record + " ] && printf '%s\\n' \"$1\" >> " + record + "\nexit 0\n");
    fs::permissions(program, fs::perms::owner_all);
    write_file(data_home / "applications" / "mimeapps.list",
               "[Default Applications]\ninode/directory=wrenfold-test-opener.desktop\n");
    write_file(entry, "[Desktop Entry]\nType=Application\nName=Test folder opener\nExec=" + program.string() +
                          " %f\nMimeType=inode/directory;\nNoDisplay=true\n");
}

}  // namespace wrenfold::testing::desktop
