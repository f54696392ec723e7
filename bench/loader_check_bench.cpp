// The warm check a launch makes of an installed loader version: a Fabric
// version of real shape (about 45 game and 10 loader libraries, 4,000 asset
// objects), an OptiFine, a Forge and a NeoForge version over the same game
// and a launch-wrapper Forge (1.12.2, from a Prism meta document) over the
// same files, each next to stat() of every file the check looks at, in the
// same run. The files are small: the warm check goes by size (or, for
// libraries listed without one, opens them as archives) and never reads a
// file whole.
//
//   wrenfold_loader_check_bench [--objects N] [--runs N] [--quick]

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/version_list_repository/version_list_repository.hpp"
#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "game/downloader/client_downloader.hpp"
#include "platform/digest/digest.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "support/http/scripted_server.hpp"
#include "support/median_ms.hpp"
#include "support/zip/fixture_zip.hpp"
#include "util/http/client.hpp"

namespace fs = std::filesystem;
namespace vlr = wrenfold::api::version_list_repository;
using wrenfold::game::downloader::client_downloader::ClientDownloader;
using wrenfold::testing::median_ms;
using wrenfold::testing::http::Reply;

namespace {

// Sizes of the generated installation. The command line changes `objects` and `runs`; the library
// counts stay as set here, and main uses `loader_libraries` again when it cuts the Fabric entries
// off the file list.
struct Options {
    std::size_t objects = 4000;
    std::size_t libraries = 45;
    std::size_t loader_libraries = 10;
    std::size_t forge_libraries = 40;  // an installed Forge 1.20.1 document lists about as many
    std::size_t legacy_libraries = 20;
    std::size_t runs = 15;
};

std::string sha1(const std::string& s) { return wrenfold::digest::hash_hex(wrenfold::digest::Algorithm::Sha1, s); }

void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Takes the generator by reference, so one body after another continues the same sequence. With
// the fixed seeds used below, runs with the same options get the same bytes, sizes and digests.
std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Lets the plain code in main run a coroutine of the downloader: it is spawned on the runtime and
// the calling thread blocks until the result is there. The hand-over is therefore part of each
// measured check.
template <class T>
T wait(boost::asio::awaitable<T> op) {
    return wrenfold::runtime::spawn(std::move(op)).wait();
}

// These values are built into routes, version ids and file paths alike, so the helpers below and
// the calls in main must use the same constants. Fabric, OptiFine, Forge and NeoForge share kGame;
// the launch-wrapper Forge has kLegacyGame.
constexpr const char* kGame = "1.20.1";
constexpr const char* kLoader = "0.15.7";
constexpr const char* kLegacyGame = "1.12.2";
constexpr const char* kForge = "47.2.0";
constexpr const char* kNeoForge = "20.2.3";
constexpr const char* kLegacyForge = "14.23.5.2860";

// Serves the game version and the Fabric profile; `looked_at` gets every file
// of the game directory the warm checks look at.
void serve(wrenfold::testing::http::ScriptedServer& server, const Options& o, std::vector<std::string>& looked_at) {
    std::mt19937_64 rng(5);
    // Bodies of 200 to 3,199 bytes: a draw that leaves 100 modulo 3,000 gives 300.
    const auto sized = [&] { return random_bytes(rng, 200 + rng() % 3000); };

    std::string objects;
    for (std::size_t i = 0; i < o.objects; ++i) {
        const std::string body = sized();
        const std::string h = sha1(body);
        // An object is served under the first two hex digits of its digest and then the whole
        // digest, the same layout it has below assets/objects. The index must carry the size of
        // this very body, as the warm check goes by size.
        server.route("/" + h.substr(0, 2) + "/" + h, Reply::text(body));
        objects += fmt::format("{}\"minecraft/generated/{}.bin\":{{\"hash\":\"{}\",\"size\":{}}}", i ? "," : "", i, h,
                               body.size());
        looked_at.push_back("assets/objects/" + h.substr(0, 2) + "/" + h);
    }
    const std::string index = "{\"objects\":{" + objects + "}}";
    server.route("/indexes/5.json", Reply::text(index));
    looked_at.push_back("assets/indexes/5.json");

    std::string libraries;
    for (std::size_t i = 0; i < o.libraries; ++i) {
        const std::string body = sized();
        // For i = 3 this is org/bench/lib3/1.3/lib3-1.3.jar, the Maven path of the name
        // org.bench:lib3:1.3. It serves as route, as `path` in the document and as the place below
        // libraries, so the three have to agree.
        const std::string path = fmt::format("org/bench/lib{0}/1.{0}/lib{0}-1.{0}.jar", i);
        server.route("/maven/" + path, Reply::text(body));
        libraries += fmt::format(
            R"({}{{"name":"org.bench:lib{}:1.{}","downloads":{{"artifact":{{"path":"{}","sha1":"{}","size":{},"url":"{}"}}}}}})",
            i ? "," : "", i, i, path, sha1(body), body.size(), server.url("/maven/" + path));
        looked_at.push_back("libraries/" + path);
    }
    const std::string client = sized();
    server.route("/client.jar", Reply::text(client));
    looked_at.push_back(fmt::format("versions/{0}/{0}.jar", kGame));
    looked_at.push_back(fmt::format("versions/{0}/{0}.json", kGame));
    looked_at.push_back("runtime/java-runtime-gamma/linux/java-runtime-gamma/bin/java");

    for (const char* game : {kGame, kLegacyGame}) {
        // The launch-wrapper era reads its arguments from one line.
        const std::string arguments =
            std::string_view(game) == kLegacyGame ? R"("minecraftArguments":"--username ${auth_player_name}",)" : "";
        server.route(fmt::format("/v1/{}.json", game),
                     Reply::json(fmt::format(
                         R"({{"id":"{}","type":"release","mainClass":"net.minecraft.client.main.Main",{})"
                         R"("downloads":{{"client":{{"sha1":"{}","size":{},"url":"{}"}}}},)"
                         R"("assetIndex":{{"id":"5","sha1":"{}","size":{},"totalSize":1,"url":"{}"}},)"
                         R"("javaVersion":{{"component":"java-runtime-gamma","majorVersion":17}},)"
                         R"("libraries":[{}]}})",
                         game, arguments, sha1(client), client.size(), server.url("/client.jar"), sha1(index),
                         index.size(), server.url("/indexes/5.json"), libraries)));
    }

    // Loader libraries as the Fabric meta lists them: a name and a maven, no size.
    std::string loader_libraries;
    for (std::size_t i = 0; i < o.loader_libraries; ++i) {
        const std::string path = fmt::format("net/fabricmc/part{0}/0.{0}/part{0}-0.{0}.jar", i);
        server.route("/fabric-maven/" + path, Reply::text(sized()));
        // `url` is the root of the maven, so the path has to follow from the name:
        // net.fabricmc:part3:0.3 gives net/fabricmc/part3/0.3/part3-0.3.jar.
        loader_libraries += fmt::format(R"({}{{"name":"net.fabricmc:part{}:0.{}","url":"{}"}})", i ? "," : "", i, i,
                                        server.url("/fabric-maven"));
        looked_at.push_back("libraries/" + path);
    }
    const std::string id = fmt::format("{}-fabric-{}", kGame, kLoader);
    server.route(fmt::format("/fabric-meta/v2/versions/loader/{}/{}/profile/json", kGame, kLoader),
                 Reply::json(fmt::format(R"({{"id":"{}","inheritsFrom":"{}","type":"release",)"
                                         R"("mainClass":"net.fabricmc.loader.impl.launch.knot.KnotClient",)"
                                         R"("arguments":{{"game":[],"jvm":[]}},"libraries":[{}]}})",
                                         id, kGame, loader_libraries)));
    // The loader libraries and these two documents must stay the last entries: main gets the list
    // of plain game files by cutting loader_libraries + 2 entries off the end.
    looked_at.push_back(fmt::format("versions/{0}/{0}.json", id));
    looked_at.push_back(fmt::format("versions/{0}/{0}-fabric-loader.tmp.json", id));
}

// An OptiFine version as its installer leaves it, and its files; returns the build.
vlr::OptifineVersion install_optifine(const fs::path& game, std::vector<std::string>& looked_at) {
    const vlr::OptifineVersion build{.mcversion = kGame, .type = "HD_U", .patch = "I6", .filename = "OptiFine.jar"};
    const std::string jar = fmt::format("libraries/net/optifine/{0}-HD_U-I6/Optifine-{0}-HD_U-I6.jar", kGame);
    fs::create_directories((game / jar).parent_path());
    wrenfold::testing::zip::write_zip(game / jar, {{"optifine/Installer.class", "class bytes"},
                                                   {"notch/net/optifine/Config.class", "more class bytes"}});
    looked_at.push_back(jar);
    const std::string id = fmt::format("{}-optifine-HD_U_I6", kGame);
    // These paths are the Maven form of the two names in the document below:
    // optifine:launchwrapper-of:2.3 becomes
    // optifine/launchwrapper-of/2.3/launchwrapper-of-2.3.jar. Change them together.
    const char* libraries[] = {"optifine/OptiFine/1.20.1_HD_U_I6/OptiFine-1.20.1_HD_U_I6.jar",
                               "optifine/launchwrapper-of/2.3/launchwrapper-of-2.3.jar"};
    for (const char* l : libraries) {
        put(game / "libraries" / l, "library");
        looked_at.push_back(std::string("libraries/") + l);
    }
    put(game / "versions" / id / (id + ".json"),
        fmt::format(R"({{"id":"{}","inheritsFrom":"{}","mainClass":"net.minecraft.launchwrapper.Launch",)"
                    R"("libraries":[{{"name":"optifine:OptiFine:1.20.1_HD_U_I6"}},)"
                    R"({{"name":"optifine:launchwrapper-of:2.3"}}]}})",
                    id, kGame));
    looked_at.push_back(fmt::format("versions/{0}/{0}.json", id));
    return build;
}

// A Forge or NeoForge version as its installer leaves it: the version
// document and its libraries (with digest and size, as installers write
// them). `installer` (Forge keeps its installer) is left as a small archive.
void install_forge(const fs::path& game, const std::string& id, const std::string& installer, std::size_t count,
                   const std::string& maven, std::mt19937_64& rng, std::vector<std::string>& looked_at) {
    // NeoForge passes an empty string and gets neither the archive nor an entry in the list.
    if (!installer.empty()) {
        fs::create_directories((game / installer).parent_path());
        wrenfold::testing::zip::write_zip(game / installer, {{"install_profile.json", "{}"}});
        looked_at.push_back(installer);
    }
    std::string libraries;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string body = random_bytes(rng, 200 + rng() % 3000);
        // The version id is part of the path, so the Forge and NeoForge libraries do not overwrite
        // one another although both sets count from part0.
        const std::string path = fmt::format("net/{0}/part{1}/1.{1}/part{1}-1.{1}.jar", id, i);
        // Written straight to disk instead of being served: the URLs in the document point below
        // `maven`, for which main sets up no route, so the files have to be in place before the
        // first check.
        put(game / "libraries" / path, body);
        libraries += fmt::format(
            R"({}{{"name":"net.{}:part{}:1.{}","downloads":{{"artifact":{{"path":"{}","sha1":"{}","size":{},"url":"{}/{}"}}}}}})",
            i ? "," : "", id, i, i, path, sha1(body), body.size(), maven, path);
        looked_at.push_back("libraries/" + path);
    }
    put(game / "versions" / id / (id + ".json"),
        fmt::format(R"({{"id":"{}","inheritsFrom":"{}","mainClass":"cpw.mods.bootstraplauncher.BootstrapLauncher",)"
                    R"("arguments":{{"game":[],"jvm":[]}},"libraries":[{}]}})",
                    id, kGame, libraries));
    looked_at.push_back(fmt::format("versions/{0}/{0}.json", id));
}

// The Prism meta document of a launch-wrapper Forge build: the Forge jar on a
// maven of its own and libraries without size, as the meta lists them; the
// jars are archives so that a warm check keeps them.
void serve_legacy_meta(wrenfold::testing::http::ScriptedServer& server, const fs::path& scratch, std::size_t count,
                       std::vector<std::string>& looked_at) {
    std::string libraries;
    for (std::size_t i = 0; i < count; ++i) {
        const fs::path jar = scratch / fmt::format("legacy{}.jar", i);
        fs::create_directories(scratch);
        // The content grows by 40 bytes per index, with the default count from 500 for the first
        // to 1,260 for the twentieth, so the jars differ.
        wrenfold::testing::zip::write_zip(jar, {{fmt::format("legacy/C{}.class", i), std::string(500 + 40 * i, 'c')}});
        // The finished archive is read back as bytes for the server. The scratch copy lies outside
        // the game folder; the library gets there through the first legacy check.
        std::ifstream in(jar, std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string path = fmt::format("net/legacy/lib{0}/1.{0}/lib{0}-1.{0}.jar", i);
        server.route("/forge-maven/" + path, Reply::text(body));
        libraries += fmt::format(R"({}{{"name":"net.legacy:lib{}:1.{}","url":"{}/"}})", i ? "," : "", i, i,
                                 server.url("/forge-maven"));
        looked_at.push_back("libraries/" + path);
    }
    // main builds the same path again to leave these requests out of its count, so change both
    // together.
    server.route(fmt::format("/prism/v1/net.minecraftforge/{}.json", kLegacyForge),
                 Reply::json(fmt::format(R"({{"mainClass":"net.minecraft.launchwrapper.Launch",)"
                                         R"("+tweakers":["net.minecraftforge.fml.common.launcher.FMLTweaker"],)"
                                         R"("libraries":[{}]}})",
                                         libraries)));
    looked_at.push_back(fmt::format("versions/{0}/{0}.json", kLegacyGame));
    looked_at.push_back(fmt::format("versions/{0}/{0}.jar", kLegacyGame));
    // Written again on every check.
    looked_at.push_back(fmt::format("versions/{0}-forge-{1}/{0}-forge-{1}.json", kLegacyGame, kLegacyForge));
}

double stat_all(const fs::path& game, const std::vector<std::string>& files) {
    return median_ms(1, [&] {
        struct stat st {};
        std::size_t present = 0;
        for (const auto& f : files) present += ::stat((game / f).c_str(), &st) == 0;
        // One missing file is let through in silence: of 4,061 files, 4,060 present prints nothing
        // and 4,059 prints the line.
        if (present + 1 < files.size()) fmt::print(stderr, "stat: {} of {} present\n", present, files.size());
    });
}

// The ratio is check time over stat time, so 2.00 means the check took twice as long as the bare
// stat pass.
void row(std::string_view arm, double mine, double stat_ms, std::size_t files) {
    fmt::print("{:<22} {:>10.2f} {:>10.2f} {:>7.2f}  ({} files)\n", arm, mine, stat_ms, mine / stat_ms, files);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Arguments are taken in order and later ones win: `--quick --runs 5` makes 5 runs,
        // `--runs 5 --quick` makes 3.
        if (a == "--quick") {
            o.objects = 300;
            o.runs = 3;
        } else if (a == "--objects" && i + 1 < argc) {
            o.objects = std::stoul(argv[++i]);
        } else if (a == "--runs" && i + 1 < argc) {
            o.runs = std::stoul(argv[++i]);
        } else {
            fmt::print(stderr, "usage: wrenfold_loader_check_bench [--objects N] [--runs N] [--quick]\n");
            return 2;
        }
    }
    const fs::path dir = fs::temp_directory_path() / fmt::format("wrenfold-loader-check-bench-{}", ::getpid());
    fs::create_directories(dir);
    // Set before the downloader is first called, so that code going by these variables works
    // inside the temporary folder and not in the user's own.
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    // Cleared before the HTTP client is replaced below, so that requests to the local server are
    // not sent through a proxy from the user's environment.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(v);
    const fs::path game = dir / "game";

    std::vector<std::string> fabric_files;
    wrenfold::testing::http::ScriptedServer server;
    serve(server, o, fabric_files);
    // These three are served from the root, where serve() puts the object, index and library
    // routes. The origins below get a prefix of their own, which keeps their paths apart on one
    // server.
    for (const char* name : {"mojang_meta", "mojang_resources", "mojang_libraries"})
        wrenfold::config::origins::replace(name, server.origin());
    wrenfold::config::origins::replace("fabric_meta", server.url("/fabric-meta"));
    wrenfold::config::origins::replace("fabric_maven", server.url("/fabric-maven"));
    wrenfold::config::origins::replace("forge_maven", server.url("/forge-maven"));
    wrenfold::config::origins::replace("neoforge_maven", server.url("/neoforge-maven"));
    wrenfold::config::origins::replace("prism_meta", server.url("/prism"));
    wrenfold::util::http::replace_http_client();
    // Both game versions are entered with the URL of their document on this server; this has to be
    // in place before the first download call.
    vlr::VersionsRepository repository;
    for (const char* id : {kGame, kLegacyGame})
        repository.minecraft_versions.versions.push_back(
            vlr::Version{.id = id, .type = vlr::Type::Release, .url = server.url(fmt::format("/v1/{}.json", id))});
    vlr::set_version_repository(std::move(repository));
    // A runtime in place, as the launcher leaves it.
    put(game / "runtime/java-runtime-gamma/linux/java-runtime-gamma/bin/java", "#!/bin/sh\n");
    // A file made by an ofstream has no execute bit; this gives the owner all rights, as a Java
    // binary needs.
    fs::permissions(game / "runtime/java-runtime-gamma/linux/java-runtime-gamma/bin/java", fs::perms::owner_all);

    // The same call installs when the files are missing and checks when they are there, so one
    // function serves for the setup and for the measurement.
    const auto fabric_check = [&] { wait(ClientDownloader::download_fabric_version(kGame, kLoader, game)); };
    fabric_check();  // the install

    // With the defaults the Fabric list has 4,061 entries: 4,000 objects, the index, 45 libraries,
    // client jar, game document and java, then 10 loader libraries and 2 loader documents. Cutting
    // 10 + 2 leaves 4,049 for the plain game.
    const std::vector<std::string> vanilla_files(fabric_files.begin(), fabric_files.end() - o.loader_libraries - 2);
    std::vector<std::string> optifine_files = vanilla_files;
    const auto build = install_optifine(game, optifine_files);
    // Checks the game version first and then OptiFine, so both calls are in the measured time,
    // just as the file list holds the files of both.
    const auto optifine_check = [&] {
        wait(ClientDownloader::download_vanilla_version(kGame, game));
        wait(ClientDownloader::download_optifine_version(build, false, game, dir / "instance"));
    };

    std::mt19937_64 rng(7);
    std::vector<std::string> forge_files = vanilla_files;
    install_forge(game, fmt::format("{}-forge-{}", kGame, kForge),
                  fmt::format("libraries/net/minecraftforge/forge/{0}-{1}/forge-{0}-{1}-installer.jar", kGame, kForge),
                  o.forge_libraries, server.url("/forge-libraries"), rng, forge_files);
    // No first run is needed to install: the game files came with fabric_check and install_forge
    // has written the rest.
    const auto forge_check = [&] { wait(ClientDownloader::download_forge_version(kGame, kForge, game)); };
    std::vector<std::string> neoforge_files = vanilla_files;
    install_forge(game, fmt::format("{}-neoforge-{}", kGame, kNeoForge), "", o.forge_libraries,
                  server.url("/forge-libraries"), rng, neoforge_files);
    const auto neoforge_check = [&] { wait(ClientDownloader::download_neoforge_version(kGame, kNeoForge, game)); };

    // The same files but the game version's own two; the road asks the meta each time.
    std::vector<std::string> legacy_files;
    // Drops the jar and document of 1.20.1, which belong to the other game version; assets,
    // libraries and java stay, 4,047 entries with the defaults.
    for (const auto& f : vanilla_files)
        if (!f.starts_with("versions/")) legacy_files.push_back(f);
    serve_legacy_meta(server, dir / "scratch", o.legacy_libraries, legacy_files);
    const auto legacy_check = [&] { wait(ClientDownloader::download_forge_version(kLegacyGame, kLegacyForge, game)); };
    legacy_check();  // the install
    const std::string meta_path = fmt::format("/prism/v1/net.minecraftforge/{}.json", kLegacyForge);
    // Requests for the legacy meta document are left out, since that check asks for it on each run
    // and would raise the count even when nothing is downloaded. The first reading is taken after
    // both installs, so a later rise comes from the measured checks.
    const auto sent = [&] { return server.requests().size() - server.requests(meta_path).size(); };
    const std::size_t requests = sent();

    fmt::print("{} asset objects, {} game, {} Fabric, {} Forge and {} legacy Forge libraries; median of {} runs "
               "(shared machine: figures are indicative)\n",
               o.objects, o.libraries, o.loader_libraries, o.forge_libraries, o.legacy_libraries, o.runs);
    fmt::print("{:<22} {:>10} {:>10} {:>7}\n", "arm", "check ms", "stat ms", "ratio");
    // Each arm alternates with its stat pass, so both see the same cache state.
    const auto measure = [&](std::string_view arm, const auto& check, const std::vector<std::string>& files) {
        std::vector<double> mine, theirs;
        for (std::size_t i = 0; i < o.runs; ++i) {
            mine.push_back(median_ms(1, check));
            theirs.push_back(stat_all(game, files));
        }
        std::sort(mine.begin(), mine.end());
        std::sort(theirs.begin(), theirs.end());
        // Takes the middle of the sorted times: index 7 of 15, index 1 of 3; an even number of
        // runs takes the upper of the two middle ones.
        row(arm, mine[mine.size() / 2], theirs[theirs.size() / 2], files.size());
    };
    // Each list has to match its check, as the ratio rests on it. With the defaults they hold
    // 4,061, 4,053, 4,091, 4,090 and 4,070 files, in this order.
    measure("Fabric warm check", fabric_check, fabric_files);
    measure("OptiFine warm check", optifine_check, optifine_files);
    measure("Forge warm check", forge_check, forge_files);
    measure("NeoForge warm check", neoforge_check, neoforge_files);
    measure("legacy Forge check", legacy_check, legacy_files);
    // A difference means that a check taken as warm fetched something, so its time is no warm
    // figure. The line goes to stderr and the exit code stays 0.
    if (sent() != requests) fmt::print(stderr, "the warm checks sent {} requests\n", sent() - requests);

    // The runtime is stopped before the folder is removed, so that its work is over when the files
    // go.
    wrenfold::runtime::stop();
    fs::remove_all(dir);
    return 0;
}
