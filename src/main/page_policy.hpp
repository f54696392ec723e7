#pragma once

// The content security policy of the launcher's pages: scripts and styles of
// their own only, pictures from themselves, inline data, the loopback servers
// and the content providers' image hosts of the origins table (so a test that
// points those entries at a stand-in sees its pictures), nothing else.

#include <string>

namespace wrenfold::main {

// The policy, built from the origins table as it is now; an entry whose
// origin is not a plain "scheme://host[:port]" is left out of it.
std::string page_content_security_policy();

}  // namespace wrenfold::main
