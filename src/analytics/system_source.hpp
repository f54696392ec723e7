#pragma once

// Where telemetry reads the machine from: the root of the file tree (proc,
// etc, sys, usr) and the probe of a mounted file system's space. The real
// machine by default; tests hand in a fake tree.

#include <filesystem>

#include "platform/sysinfo/disks.hpp"

namespace wrenfold::analytics {

struct SystemSource {
    std::filesystem::path root = "/";
    sysinfo::SpaceProbe space = sysinfo::file_system_space;
};

SystemSource system_source();
// Tests: replaces the source for the whole process (a default one restores it).
void replace_system_source(SystemSource source);

}  // namespace wrenfold::analytics
