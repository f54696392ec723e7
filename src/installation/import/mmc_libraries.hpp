#pragma once

// Libraries that a MultiMC-family instance ships in its own "libraries"
// folder: a component patch marks them "MMC-hint": "local" and names no
// download. Importing such an instance brings the jars into the launcher's
// libraries folder in Maven layout and rewrites their entries so that the
// launch finds them without a download.

#include <filesystem>

#include "platform/json/value.hpp"

namespace wrenfold::installation::import::mmc {

// The entry to write for one library of a patch. A local library with a
// plain coordinate is copied from `instance_dir`/"libraries"/<file> to
// `libraries_dir`/<dir>/<file> and becomes {"downloads": {"artifact":
// {"path", "sha1": "", "size": 0, "url": ""}}, "name"}. The libraries folder
// is usually shared by every installation, so a jar already there is never
// replaced: a differing one is kept with a warning. Every other entry comes
// back as it is, except that an artifact without a path gets the one its URL
// gives. Never fails; problems are logged.
json::Value rewrite_library(const std::filesystem::path& instance_dir, const std::filesystem::path& libraries_dir,
                            const json::Value& entry);

}  // namespace wrenfold::installation::import::mmc
