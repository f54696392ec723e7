#include "main/page_policy.hpp"

#include <re2/re2.h>

#include "config/origins.hpp"
#include "platform/log.hpp"

namespace wrenfold::main {

namespace {

// The entries that serve the content providers' pictures (project icons,
// logos, galleries), and the launcher's mirror of them.
constexpr std::string_view kImageHosts[] = {"modrinth_cdn", "curseforge_media", "curseforge_cdn", "backend_mirror"};

}  // namespace

std::string page_content_security_policy() {
    // A source that could end the directive (";", a space, a quote) is never
    // pasted into the policy.
    static const re2::RE2 plain_origin(R"(https?://[A-Za-z0-9.-]+(:[0-9]{1,5})?)");
    std::string images = "'self' data: http://127.0.0.1:*";
    for (const auto name : kImageHosts) {
        const auto origin = config::origins::get(name);
        if (!origin) continue;
        if (re2::RE2::FullMatch(*origin, plain_origin))
            images += " " + *origin;
        else
            log::get("main")->warn("Pictures from {} are not allowed: not a plain origin", *origin);
    }
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src " + images +
           "; media-src 'self' http://127.0.0.1:*; connect-src 'self'; frame-src 'none'; object-src 'none'; "
           "base-uri 'none'; form-action 'none'";
}

}  // namespace wrenfold::main
