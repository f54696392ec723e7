#pragma once

// The folder an installation's snapshots live in: a name every file system
// takes and that two ids never share.

#include <string>
#include <string_view>

namespace wrenfold::installation::snapshot {

// The folder name of an installation's snapshots under the launcher's
// "snapshots" folder, also the middle part of its snapshot pin keys: the id
// with every character but letters, digits and " ()-_" replaced by "_",
// trimmed, then "-" and the id's FNV-1a 32-bit hash in lower-case hexadecimal.
std::string dir_key(std::string_view id);

}  // namespace wrenfold::installation::snapshot
