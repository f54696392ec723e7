#pragma once

// A game directory of an installation of its own, on the real file system,
// for the snapshot tests; its snapshots lie in the launcher's "snapshots".

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "installation/registry.hpp"
#include "installation/resource_store/fixture.hpp"
#include "installation/resource_store/store.hpp"
#include "installation/snapshot/records.hpp"
#include "platform/digest/digest.hpp"
#include "platform/paths/remove_tree.hpp"

namespace wrenfold::testing {

inline std::string sha1_of(const std::string& bytes) { return digest::hash_hex(digest::Algorithm::Sha1, bytes); }

// A manifest record with only the keys a snapshot must have.
inline installation::snapshot::Snapshot plain_snapshot(std::string installation_id, std::string id,
                                                       std::uint64_t created_at) {
    installation::snapshot::Snapshot s;
    s.id = std::move(id);
    s.installation_id = std::move(installation_id);
    s.created_at = created_at;
    s.reason = "modpack_update";
    s.version = "1.20.1";
    s.version_type = "release";
    return s;
}

class SnapshotTest : public ResourceStoreTest {
  protected:
    void SetUp() override {
        ResourceStoreTest::SetUp();
        id = "Pack " + tmp.path().filename().string();
        other = "Other " + tmp.path().filename().string();
        use_installations({id, other});
        auto doc = registry_copy();
        auto& i = doc.installations.front();
        i.version = "1.20.1";
        i.version_type = "release";
        i.modloader = installation::model::Modloader{installation::model::LoaderType::Fabric, "0.15.0"};
        i.linked_modpack = installation::model::LinkedModpack{"modrinth", "p1", "v1", "Pack", {}, {}, {}, "1.0"};
        i.mods_count = 1;
        installation::INSTALLATIONS_CONFIG.get()->replace(doc);
    }
    void TearDown() override {
        (void)paths::remove_tree(installation::snapshot::installation_root(id));
        (void)paths::remove_tree(installation::snapshot::installation_root(other));
        ResourceStoreTest::TearDown();
    }

    fs::path game_dir() const { return installs / id; }

    // mods (with a sub-folder, an upper-case ".JAR" and a folder named
    // "dir.jar"), config, saves, a lock file and a file no snapshot takes.
    void make_game() {
        const fs::path g = game_dir();
        write_file(g / "mods" / "a.jar", "jar-a");
        write_file(g / "mods" / "sub" / "b.jar", "jar-bb");
        write_file(g / "mods" / "X.JAR", "upper");
        write_file(g / "mods" / "dir.jar" / "inner.txt", "in");
        write_file(g / "config" / "x.toml", "x=1");
        write_file(g / "config" / "deep" / "y.toml", "y");
        write_file(g / "saves" / "w" / "level.dat", "world");
        write_file(g / ".wrenfold-modpack.json", "lock-1");
        write_file(g / "options.txt", "opts");
    }

    // Everything under `dir`: "d" for a folder, "l:<target>" for a link,
    // "f:<bytes>" for a file.
    static std::map<std::string, std::string> tree(const fs::path& dir) {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string rel = fs::relative(it->path(), dir).string();
            const auto st = it->symlink_status();
            if (fs::is_symlink(st))
                out[rel] = "l:" + fs::read_symlink(it->path()).string();
            else if (fs::is_directory(st))
                out[rel] = "d";
            else
                out[rel] = "f:" + read_file(it->path());
        }
        return out;
    }

    static ino_t inode(const fs::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    std::string id, other;
};

}  // namespace wrenfold::testing
