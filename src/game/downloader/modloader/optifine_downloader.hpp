#pragma once

// OptiFine: its jar from the OptiFine site, and its installation either as a
// game version of its own (its installer code run on a Mojang Java runtime
// through the helper jar the program carries) or as a jar in "mods" beside
// another loader.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "game/downloader/downloader.hpp"

namespace wrenfold::game::downloader::modloader::optifine_downloader {

// The entry every OptiFine jar carries; a file without it is not one.
inline constexpr std::string_view kInstallerEntry = "optifine/Installer.class";

// The browser identity the site's fallback pages are asked with.
inline constexpr std::string_view kBrowserUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";

// Deletes every "Optifine-*.jar" of `dir` other than `keep` (all of them
// without one). A missing or unreadable folder is left alone; each failed
// deletion is logged and the walk goes on. Never fails.
boost::asio::awaitable<void> remove_stale_optifine_jars(std::filesystem::path dir, std::optional<std::string> keep);

// Whether `path` is a ZIP archive whose central directory reads and which
// holds kInstallerEntry. Missing, unreadable and other files give false.
boost::asio::awaitable<bool> validate_jar_file(std::filesystem::path path);

// None when `body` starts with "PK"; otherwise the text for a build the site
// no longer serves, quoting at most 120 characters of its trimmed reply.
std::optional<std::string> missing_build_error(std::string_view file_name, std::string_view body);

// Fetches the site's file `file_name` to `destination` (whose folder exists):
// the direct link through the batch downloader, then, when that gives no
// valid jar, the advertisement page and the link it holds. Only the
// "optifine_site" origin is asked, over https (plain http only to this
// machine); a fetched file that is no valid jar is deleted. Throws
// ClientDownloaderError (UnknownError).
boost::asio::awaitable<void> download_optifine_jar(SharedReporter reporter, std::string file_name,
                                                   std::filesystem::path destination);

// The fallback of download_optifine_jar, on its own.
boost::asio::awaitable<void> download_optifine_via_adpage(std::string file_name, std::filesystem::path destination);

// Whether the version JSON at `version_json` reads and every library of it
// with an artifact path (after fix_libraries) is a regular file under
// `libraries_dir`; logs the first missing one.
boost::asio::awaitable<bool> installed_libraries_present(std::filesystem::path version_json,
                                                         std::filesystem::path libraries_dir);

// The bytes of the helper jar (net.tolvanes.OptifineInstaller).
std::string_view installer_jar();

}  // namespace wrenfold::game::downloader::modloader::optifine_downloader
