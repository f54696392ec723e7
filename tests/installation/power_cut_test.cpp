// The power goes while an operation runs, or right after it answered: the
// launcher's data folder is a small ext4 disk whose image is copied at that
// moment (PowerCutDisk), and the next start runs on the copy. What was
// answered as done is there byte for byte; what was cut short is finished or
// undone; the player's world and own mods are as they were.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installation/model.hpp"
#include "platform/digest/digest.hpp"
#include "platform/json/codec.hpp"
#include "support/eventually.hpp"
#include "support/headless.hpp"
#include "support/headless_json.hpp"
#include "support/http/environment.hpp"
#include "support/http/scripted_server.hpp"
#include "support/modpacks/pack_fixture.hpp"
#include "support/modrinth/fake.hpp"
#include "support/open_gate.hpp"
#include "support/power_cut.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::testing {
namespace {

namespace fs = std::filesystem;
using http::Reply;
using modpacks::PackFile;

using Files = std::map<std::string, std::string>;  // path below a folder → bytes

// Bytes no two seeds share, so a file that came back from elsewhere shows.
std::string noise(std::uint32_t seed, std::size_t size) {
    std::string out(size, '\0');
    // The multiplier is odd, so seeds that differ start from states that differ modulo 2^32; the
    // added 1 keeps seed 0 from starting at zero.
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat after a few steps:
        // with an odd factor and an odd addend the lowest bit merely alternates.
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// Size and hash stand in for the bytes, so a failed comparison prints one short entry per file and
// not kilobytes of noise.
std::string described(const std::string& bytes) {
    return fmt::format("{} bytes, sha1 {}", bytes.size(), digest::hash_hex(digest::Algorithm::Sha1, bytes));
}

// What `dir` holds of `files`, described as `files` are by expected().
Files found(const fs::path& dir, const Files& files) {
    // Looks up just the paths named in `files`: a file in `dir` that `files` doesn't name goes
    // unnoticed, so a test that must rule out leftovers has to list the folder itself.
    Files out;
    for (const auto& [rel, bytes] : files) {
        std::error_code ec;
        // The error code keeps a missing parent folder from throwing; such a path, or a folder
        // where a file should be, reads as "(missing)" and fails the comparison with expected().
        out[rel] = fs::is_regular_file(dir / rel, ec) ? described(read_file(dir / rel)) : "(missing)";
    }
    return out;
}
Files expected(const Files& files) {
    Files out;
    for (const auto& [rel, bytes] : files) out[rel] = described(bytes);
    return out;
}

void write_all(const fs::path& dir, const Files& files) {
    for (const auto& [rel, bytes] : files) write_file(dir / rel, bytes);
}

// On a path both maps hold, the bytes of `a` win, since map insertion leaves existing keys alone.
Files with(Files a, const Files& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// A world of region-like files, a level.dat and the player's own mod.
Files players_files(int regions) {
    Files out{{"mods/mine.jar", noise(1, 4000)}, {"saves/World/level.dat", noise(2, 900)}};
    // The pair of remainder and quotient differs for each i, so no name repeats. For i = 23 this
    // gives r.3.2.mca with seed 123 and 1000 + 2 * 500 = 2000 bytes. Region seeds start at 100,
    // above the fixed seeds used for mods and packs, so no region equals one of those files.
    for (int i = 0; i < regions; ++i)
        out[fmt::format("saves/World/region/r.{}.{}.mca", i % 10, i / 10)] =
            noise(100 + static_cast<std::uint32_t>(i), 1000 + static_cast<std::size_t>(i % 7) * 500);
    return out;
}

enum class Op { InstallPack, UpdatePack, ImportPrism, AddMods, CopyInstallation };
// During stops the runner in the middle of the work, where either outcome is allowed; AfterAnswer
// waits for the answer, after which the result has to be there.
enum class Cut { During, AfterAnswer };

struct Row {
    const char* what;
    Op op;
    Cut cut;
    bool store = false;  // game files placed through the resource store
};

// GoogleTest finds this by argument lookup and prints a row by its description; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Row& r, std::ostream* os) { *os << r.what; }

// An operation as the test starts it, and where a cut during it stops it: at
// a download that stalls, or at an open held by a gate.
struct Started {
    // Has to carry id 1, because cut_at() and the tests look for the operation's answer under that
    // id.
    std::string line;  // invocation 1
    std::function<bool()> stalled;
    // When this is empty, a cut during the operation polls `stalled`; when it is set, cut_at()
    // puts a gate on this folder and `stalled` isn't called.
    fs::path gate_dir = {};
    std::string gate_prefix = {};
};

// Holds what both power cut suites share. A test calls settings(), then prepare(), then cut_at(),
// then next_start(), and compares the folders with `given`, `old_version` and `players`, which
// prepare() fills or writes to disk. The order matters: settings() writes the file the first
// launcher run starts with, and prepare() itself may already run the launcher.
class PowerCut : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        // A skip in SetUp() also keeps the test body from running, so nothing is tried on a folder
        // that isn't the mounted disk.
        if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
        fs::create_directories(sys_tmp);
        // The temporary folder lies outside home/data, so it isn't on the disk that gets cut;
        // cut_at() empties it by hand.
        env.set("TMPDIR", sys_tmp.string());
        // Sends the launcher's Modrinth API and download traffic to the local servers. Each
        // launcher process gets this file on its command line, the one after the cut too, so it
        // can fetch again what it lacks.
        services = services_file(home, {{"modrinth_api", modrinth.server().origin()},
                                        {"modrinth_cdn", cdn.server().origin()}});
    }

    HeadlessSession session() { return HeadlessSession(home, {"--services", services.string(), "--wait-started"}); }

    void settings(bool store) {
        // One download at a time: the files come in pack order.
        write_file(launcher / "common.json",
                   fmt::format(R"({{"link_resources":{},"parallel_downloads":1,"create_snapshots":true}})",
                               store ? "true" : "false"));
    }

    // Answer 1 of a run of `lines`, which must be ok.
    nlohmann::json run_ok(const std::vector<std::string>& lines) {
        // A complete launcher run of its own, over before the operation's session starts. The
        // checks are EXPECTs, as ASSERT needs a function returning void; the tests look at
        // HasFailure() after prepare() and stop there.
        const HeadlessRun run = run_headless(home, lines, {"--services", services.string(), "--wait-started"});
        EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
        const nlohmann::json answer = run.answer(1) ? as_json(*run.answer(1)) : nlohmann::json();
        EXPECT_TRUE(answer.contains("ok")) << answer.dump() << run.stderr_text;
        return answer.value("ok", nlohmann::json());
    }

    // Pack files of `count` mods "<prefix><i>.jar" and a config, seeded by `seed`.
    std::vector<PackFile> pack_files(const std::string& prefix, int count, std::uint32_t seed, int stalled,
                                     Files& files) {
        // Also adds each mod to `files`, which later serves as the expected content. With prefix
        // "new", seed 40 and i = 3 this makes mods/new3.jar from seed 43, 3300 bytes long.
        std::vector<PackFile> out;
        for (int i = 0; i < count; ++i) {
            const std::string rel = fmt::format("mods/{}{}.jar", prefix, i);
            const std::string bytes = noise(seed + static_cast<std::uint32_t>(i), 3000 + static_cast<std::size_t>(i) * 100);
            std::vector<Reply> replies;
            // The first request for this mod stalls, which gives the test a steady moment to cut
            // at. The second reply is the whole body, so a later request can complete the
            // download.
            if (i == stalled) replies = {Reply::text(bytes).stall_after(100), Reply::text(bytes)};
            out.push_back({rel, bytes, fmt::format("{}{}P", prefix, i), fmt::format("{}{}v", prefix, i),
                           std::move(replies)});
            files[rel] = bytes;
        }
        return out;
    }
    bool stalled() { return cdn.server().stalls() > 0; }

    // Sets the operation up, with everything before it long on disk.
    Started prepare(Op op, bool during) {
        // Index 3 is the fourth mod: with one download at a time some mods are already fetched by
        // then and others haven't begun. No index equals -1, so nothing stalls when the cut comes
        // after the answer.
        const int stall_at = during ? 3 : -1;
        switch (op) {
            case Op::InstallPack: {
                const auto mods = pack_files("p", 6, 10, stall_at, given);
                // The archive's overrides/config/pack.toml belongs at config/pack.toml in the game
                // folder, the path the check looks under.
                given["config/pack.toml"] = "v=1";
                packs.serve_versions("ipack", {{"iv1", "1.0", packs.mrpack("iv1.mrpack", mods,
                                                                             {{"overrides/config/pack.toml", "v=1"}})}});
                return {invocation(1, "install_modpack", {{"source", "modrinth"}, {"modpackId", "ipack"},
                                                          {"modpackName", "Pack"}, {"versionId", "iv1"}}),
                        [this] { return stalled(); }};
            }
            case Op::UpdatePack: {
                // The two versions share no jar name, and their config differs in content, so a
                // mix of both can't pass for either one. The old version is served without a stall
                // because it has to install completely here.
                const auto old_mods = pack_files("old", 8, 20, -1, old_version);
                old_version["config/pack.toml"] = "v=1";
                const auto new_mods = pack_files("new", 8, 40, stall_at, given);
                given["config/pack.toml"] = "v=2";
                packs.serve_versions(
                    "upack",
                    {{"uv2", "2.0", packs.mrpack("uv2.mrpack", new_mods, {{"overrides/config/pack.toml", "v=2"}})},
                     {"uv1", "1.0", packs.mrpack("uv1.mrpack", old_mods, {{"overrides/config/pack.toml", "v=1"}})}});
                const nlohmann::json installed =
                    run_ok({invocation(1, "install_modpack", {{"source", "modrinth"}, {"modpackId", "upack"},
                                                              {"modpackName", "Upd"}, {"versionId", "uv1"}})});
                EXPECT_EQ(installed.value("id", ""), "Upd");
                // Written straight to disk after the install, so these are files the pack didn't
                // bring and the update has to leave alone.
                write_all(installs / "Upd", players);
                // With backupSaves the update snapshots the world first; PowerCutWorld depends on
                // the rollback this makes possible.
                return {invocation(1, "apply_modpack_update", {{"id", "Upd"}, {"versionId", "uv2"}, {"backupSaves", true}}),
                        [this] { return stalled(); }};
            }
            case Op::ImportPrism: {
                const fs::path instance = home / "data" / "PrismLauncher" / "instances" / "InstOne";
                write_file(instance / "instance.cfg", "[General]\nname=Inst One\n");
                write_file(instance / "mmc-pack.json",
                           R"({"components":[{"uid":"net.minecraft","cachedVersion":"1.20.1"}]})");
                for (int i = 0; i < 20; ++i)
                    given[fmt::format("mods/m{:03}.jar", i)] = noise(60 + static_cast<std::uint32_t>(i), 2500);
                given["resourcepacks/r.zip"] = noise(90, 6000);
                given["config/c.cfg"] = "cfg";
                // An import brings over the instance's world and mods/mine.jar as well, so the
                // player's files belong to what must arrive.
                given = with(given, players_files(10));
                write_all(instance / ".minecraft", given);
                // The gate watches the source folder and holds the open of m010.jar, one from the
                // middle of m000 to m019, so the copy is stopped part way.
                return {invocation(1, "import_launcher_instances", {{"kind", "prism"}, {"ids", {"InstOne"}}}), {},
                        instance / ".minecraft" / "mods", "m010"};
            }
            case Op::AddMods: {
                const nlohmann::json added = run_ok({invocation(
                    1, "add_installation",
                    nlohmann::json::parse(R"({"installation":)" +
                                          json::to_text(installation::model::Installation::make("Alpha", "1.20.1")) +
                                          "}"))});
                // The later paths are built from the literal "Alpha", which works only if the
                // launcher chose that id for the name.
                EXPECT_EQ(added.value("id", ""), "Alpha");
                write_all(installs / "Alpha", players);
                nlohmann::json paths = nlohmann::json::array();
                for (const char* name : {"a.jar", "b.jar", "c.jar"}) {
                    // The first letter is the seed, 97 to 99 for a to c, which stays just below
                    // the region seeds.
                    const std::string bytes = noise(static_cast<std::uint32_t>(name[0]), 5000);
                    write_file(downloads / name, bytes);
                    given[std::string("mods/") + name] = bytes;
                    paths.push_back((downloads / name).string());
                }
                // The gate is on the second of the three jars, so the cut falls inside the batch
                // and not at either end of it.
                return {invocation(1, "add_mod_files", {{"id", "Alpha"}, {"paths", paths}}), {}, downloads, "b.jar"};
            }
            case Op::CopyInstallation: {
                (void)run_ok({invocation(
                    1, "add_installation",
                    nlohmann::json::parse(R"({"installation":)" +
                                          json::to_text(installation::model::Installation::make("Alpha", "1.20.1")) +
                                          "}"))});
                for (int i = 0; i < 5; ++i)
                    given[fmt::format("mods/own{}.jar", i)] = noise(70 + static_cast<std::uint32_t>(i), 3000);
                given["config/c.cfg"] = "cfg";
                // The source gets the world too, although the copy is expected without it: the
                // test drops the saves/ paths for Gamma and still checks all of them in Alpha.
                given = with(given, players);
                write_all(installs / "Alpha", given);
                return {invocation(1, "copy_installation", {{"id", "Alpha"}, {"name", "Gamma"}}), {},
                        installs / "Alpha" / "mods", "own3"};
            }
        }
        return {};
    }

    // Runs the operation to the row's cut and cuts the power there. Gives
    // what the runner had answered by then.
    HeadlessRun cut_at(Cut cut, const Started& op) {
        // Comes after the setup and before the launcher starts, so it covers the setup's writes
        // and none of the operation's. A cut may then cost work of the operation, but not the
        // files it began with.
        disk.settle();
        auto s = session();
        std::optional<OpenGate> gate;
        if (cut == Cut::During && !op.gate_dir.empty()) {
            // Started: from here on the gate sees only the operation.
            s.send(invocation(90, "get_all_installations", nlohmann::json::object()));
            // Id 90 keeps this answer apart from the operation's, which is looked up under 1.
            EXPECT_TRUE(s.wait_for_answer(90));
            gate.emplace(op.gate_dir, op.gate_prefix);
            if (!gate->armed()) {
                // GTEST_SKIP() returns without a value and can't be used in this function, so the
                // reason is left in `skipped` for the test to act on.
                skipped = gate->skip_reason();
                return s.kill();
            }
        }
        s.send(op.line);
        bool reached = false;
        if (cut == Cut::AfterAnswer) {
            reached = s.wait_for_answer(1, std::chrono::seconds(90)) && s.stop();
        } else if (gate) {
            // The release is handed to stop() and not called beforehand: letting go of the held
            // open while the runner still runs would let the operation move on past the point to
            // be tested.
            reached = gate->wait_held() && s.stop([&] { gate->release(); });
        } else {
            reached = eventually(op.stalled) && s.stop();
        }
        EXPECT_TRUE(reached) << "the cut's state never came";
        // From here on the launcher's data folder is the disk as the cut left it, while `before`
        // keeps the answers given up to then.
        HeadlessRun before = disk.cut(s);
        // A boot empties the temporary folder.
        fs::remove_all(sys_tmp);
        // TMPDIR still names this folder, so it has to exist again before the next start.
        fs::create_directories(sys_tmp);
        return before;
    }

    // The next start's listing, with the rollbacks it offers.
    struct NextStart {
        nlohmann::json installations, pending;
    };
    // Starts the launcher on the cut disk and lets it run to its end, so the checks that follow
    // read the folders with no launcher at work in them.
    NextStart next_start() {
        auto s = session();
        s.send(invocation(1, "get_all_installations", nlohmann::json::object()));
        s.send(invocation(2, "pending_modpack_rollbacks", nlohmann::json::object()));
        const HeadlessRun run = s.finish();
        EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
        return {ok_json(run, 1), ok_json(run, 2)};
    }

    // The result points into `all`, so the caller has to keep that document alive while using it;
    // null means no entry has the name.
    static const nlohmann::json* listed(const nlohmann::json& all, const std::string& name) {
        for (const auto& i : all)
            if (i.value("name", "") == name) return &i;
        return nullptr;
    }

    // A linked installation at one version whole: its mods are that version's
    // and the player's, byte for byte, and the player's world is as it was.
    void expect_one_version_whole(const NextStart& next, bool answered_ok) {
        const auto* upd = listed(next.installations, "Upd");
        ASSERT_TRUE(upd) << next.installations.dump();
        // The version the listing names picks the files to expect, so a listing that says one
        // version over the files of the other fails.
        const std::string version = (*upd)["linked_modpack"].value("version_id", "");
        // Once the update was answered as done, only uv2 will do; without that answer the old
        // version is just as good, provided it is whole.
        EXPECT_TRUE(!answered_ok || version == "uv2") << version;
        const Files& pack = version == "uv2" ? given : old_version;
        const fs::path game = installs / "Upd";
        EXPECT_EQ(found(game, with(pack, players)), expected(with(pack, players))) << "at " << version;
        // found() doesn't see extra files, so the jars are listed as well: a jar left from the
        // other version fails here. At uv2 the list is mods/mine.jar and new0 to new7, nine names.
        std::vector<std::string> jars, want;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(game / "mods", ec))
            if (e.path().extension() == ".jar") jars.push_back("mods/" + e.path().filename().string());
        // This loop walks a map, so `want` is sorted already, while directory order is arbitrary
        // and `jars` needs the sort below.
        for (const auto& [rel, bytes] : with(pack, players))
            if (rel.starts_with("mods/")) want.push_back(rel);
        std::sort(jars.begin(), jars.end());
        EXPECT_EQ(jars, want) << "at " << version;
    }

    // Members are built in the order they stand, and many initialisers use earlier ones: `disk`
    // needs `home`, which needs `tmp`, and `packs` takes `modrinth` and `cdn`. Destruction runs
    // the other way, so the disk goes before the folder it lies in.
    testing::TempDir tmp{"power-cut-test"};
    fs::path home = tmp / "home";
    PowerCutDisk disk{home / "data"};
    fs::path launcher = home / "data" / ".wrenfold";
    fs::path installs = launcher / "installations";
    fs::path downloads = home / "downloads";
    fs::path sys_tmp = tmp / "sys-tmp";
    fs::path services;
    testing::http::ScopedEnv env;  // TMPDIR, put back when the test ends
    // Stays empty unless the gate couldn't be armed.
    std::string skipped;
    modrinth::ModrinthFake modrinth;
    modrinth::CdnServer cdn;
    modpacks::PackFixture packs{modrinth, cdn, tmp.path()};

    Files given;        // what the operation is given to put in, by path in its game folder
    Files old_version;  // an update's version before
    Files players = players_files(10);
};

// Each operation cut during its work and right after its answer: the next
// start lists whatever was answered as done, whole and byte-exact, finishes
// or undoes the rest, and leaves the player's files as they were.
TEST_P(PowerCut, TheNextStartFindsWhatWasAnswered) {
    const Row& row = GetParam();
    settings(row.store);
    const Started op = prepare(row.op, row.cut == Cut::During);
    if (HasFailure()) return;
    const HeadlessRun before = cut_at(row.cut, op);
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    if (HasFailure()) return;
    const nlohmann::json answer = before.answer(1) ? as_json(*before.answer(1)) : nlohmann::json();
    const bool answered_ok = answer.contains("ok");
    // A cut during the work may come with no answer at all, but one after the answer makes sense
    // only if that answer was ok; an error there would make the checks below pass on nothing.
    ASSERT_TRUE(answered_ok || row.cut != Cut::AfterAnswer) << answer.dump();

    const NextStart next = next_start();
    SCOPED_TRACE(fmt::format("answered: {}; the disk check: {}", answer.dump(), disk.log()));
    switch (row.op) {
        case Op::InstallPack: {
            const auto* pack = listed(next.installations, "Pack");
            // Not being listed is fine only when no ok was given.
            EXPECT_TRUE(pack || !answered_ok) << next.installations.dump();
            if (pack) {
                EXPECT_EQ(found(installs / (*pack)["id"].get<std::string>(), given), expected(given));
            } else {
                // An install that was undone may leave no folder behind either, not even a partial
                // one.
                EXPECT_FALSE(fs::exists(installs / "Pack"));
            }
            break;
        }
        case Op::UpdatePack:
            expect_one_version_whole(next, answered_ok);
            break;
        case Op::ImportPrism: {
            const auto* imported = listed(next.installations, "Inst One");
            EXPECT_TRUE(imported || !answered_ok) << next.installations.dump();
            if (imported) {
                EXPECT_EQ(found(installs / "Inst One", given), expected(given));
            } else {
                EXPECT_FALSE(fs::exists(installs / "Inst One"));
            }
            // Checked whether or not the import was finished, since importing must not change the
            // other launcher's instance.
            EXPECT_EQ(found(home / "data" / "PrismLauncher" / "instances" / "InstOne" / ".minecraft", given),
                      expected(given));
            break;
        }
        case Op::AddMods: {
            ASSERT_TRUE(listed(next.installations, "Alpha")) << next.installations.dump();
            EXPECT_EQ(found(installs / "Alpha", players), expected(players));
            Files want = expected(given);
            // For a jar that isn't there the expectation becomes "(missing)". One that is there
            // keeps its full description, so a b.jar with 2000 of its 5000 bytes still fails.
            if (!answered_ok)  // each one whole or not there
                for (auto& [rel, bytes] : want)
                    if (!fs::exists(installs / "Alpha" / rel)) bytes = "(missing)";
            EXPECT_EQ(found(installs / "Alpha", given), want);
            break;
        }
        case Op::CopyInstallation: {
            ASSERT_TRUE(listed(next.installations, "Alpha")) << next.installations.dump();
            // The installation copied from must be complete in both outcomes.
            EXPECT_EQ(found(installs / "Alpha", given), expected(given));
            // A copy takes everything but the worlds.
            Files copied;
            for (const auto& [rel, bytes] : given)
                if (!rel.starts_with("saves/")) copied[rel] = bytes;
            const auto* copy = listed(next.installations, "Gamma");
            EXPECT_TRUE(copy || !answered_ok) << next.installations.dump();
            if (copy) {
                EXPECT_EQ(found(installs / (*copy)["id"].get<std::string>(), copied), expected(copied));
            } else {
                EXPECT_FALSE(fs::exists(installs / "Gamma"));
            }
            break;
        }
    }
}

// The rows with `true` repeat an operation with link_resources on. Each description also becomes
// the test's name, so no two may be alike once reduced to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Operations, PowerCut,
    ::testing::Values(Row{"install_modpack during its downloads", Op::InstallPack, Cut::During},
                      Row{"install_modpack after its answer", Op::InstallPack, Cut::AfterAnswer},
                      Row{"install_modpack through the store during its downloads", Op::InstallPack, Cut::During, true},
                      Row{"install_modpack through the store after its answer", Op::InstallPack, Cut::AfterAnswer, true},
                      Row{"apply_modpack_update with saves during its downloads", Op::UpdatePack, Cut::During},
                      Row{"apply_modpack_update with saves after its answer", Op::UpdatePack, Cut::AfterAnswer},
                      Row{"a Prism folder import during its copy", Op::ImportPrism, Cut::During},
                      Row{"a Prism folder import after its answer", Op::ImportPrism, Cut::AfterAnswer},
                      Row{"add_mod_files during its copy", Op::AddMods, Cut::During},
                      Row{"add_mod_files after its answer", Op::AddMods, Cut::AfterAnswer},
                      Row{"add_mod_files through the store during its copy", Op::AddMods, Cut::During, true},
                      Row{"add_mod_files through the store after its answer", Op::AddMods, Cut::AfterAnswer, true},
                      Row{"copy_installation during its copy", Op::CopyInstallation, Cut::During},
                      Row{"copy_installation after its answer", Op::CopyInstallation, Cut::AfterAnswer}),
    [](const ::testing::TestParamInfo<Row>& info) {
        // Test names may hold only letters, digits and underscores. Each run of other characters
        // becomes one underscore, so "add_mod_files after its answer" turns into
        // add_mod_files_after_its_answer.
        std::string name;
        for (const char c : std::string(info.param.what))
            if (std::isalnum(static_cast<unsigned char>(c)))
                name += c;
            else if (!name.empty() && name.back() != '_')
                name += '_';
        return name;
    });

// The world of an update that snapshots the saves: a cut while the update
// runs (the next start rolls back from the snapshot), and a cut after its
// answer followed by the rollback the launcher offers. Either way the world
// is whole afterwards.
class PowerCutWorld : public PowerCut {};

TEST_P(PowerCutWorld, TheWorldIsWholeAfterTheRollback) {
    const Row& row = GetParam();
    // Has to come before prepare(), which writes these files into the installation. A hundred
    // regions in place of ten give the snapshot and the rollback more to do.
    players = players_files(100);
    settings(false);
    const Started op = prepare(Op::UpdatePack, row.cut == Cut::During);
    if (HasFailure()) return;
    // An update is cut at a stalled download and never uses the gate, so `skipped` needs no look
    // here.
    const HeadlessRun before = cut_at(row.cut, op);
    if (HasFailure()) return;
    const bool answered_ok = before.answer(1) && before.answer(1)->find("ok");
    const NextStart next = next_start();
    SCOPED_TRACE("the disk check: " + disk.log());
    EXPECT_EQ(found(installs / "Upd", players), expected(players)) << "after the next start";
    if (row.cut == Cut::During) {
        // Which version the next start settles on is left open; it must be one of the two,
        // complete.
        expect_one_version_whole(next, answered_ok);
        return;
    }
    ASSERT_TRUE(answered_ok);
    // The finished update must offer exactly one rollback, and its snapshot id is the one restored
    // below.
    ASSERT_EQ(next.pending.size(), 1u) << next.pending.dump();
    const std::string snapshot = next.pending[0].value("snapshot_id", "");
    auto s = session();
    s.send(invocation(1, "restore_installation_snapshot", {{"id", "Upd"}, {"snapshotId", snapshot}}));
    // The listing is sent only after the restore has answered, so it can't show the state from
    // before it.
    ASSERT_TRUE(s.wait_for_answer(1, std::chrono::seconds(90)));
    s.send(invocation(2, "get_all_installations", nlohmann::json::object()));
    const HeadlessRun run = s.finish();
    EXPECT_TRUE(as_json(*run.answer(1)).contains("ok")) << as_json(*run.answer(1)).dump();
    EXPECT_EQ(found(installs / "Upd", players), expected(players)) << "after the rollback";
    const nlohmann::json after = ok_json(run, 2);
    const auto* upd = listed(after, "Upd");
    ASSERT_TRUE(upd);
    // A rollback has to turn back the linked version as well as the files, or the listing would
    // claim uv2 over the files of uv1.
    EXPECT_EQ((*upd)["linked_modpack"].value("version_id", ""), "uv1");
    EXPECT_EQ(found(installs / "Upd", old_version), expected(old_version));
}

INSTANTIATE_TEST_SUITE_P(Cuts, PowerCutWorld,
                         ::testing::Values(Row{"WhileItRuns", Op::UpdatePack, Cut::During},
                                           Row{"AfterItsAnswer", Op::UpdatePack, Cut::AfterAnswer}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace wrenfold::testing
