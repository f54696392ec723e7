#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "installation/mods.hpp"
#include "installation/resource_store/fixture.hpp"
#include "installation/resource_store/linking.hpp"
#include "installation/resource_store/placement.hpp"
#include "platform/digest/digest.hpp"
#include "platform/document/document.hpp"
#include "platform/download/destination.hpp"
#include "platform/paths/beneath.hpp"
#include "support/log_capture.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::installation::resource_store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// A downloaded body through `d`, in the pieces given, put in place.
void receive(download::Destination& d, std::initializer_list<std::string_view> pieces) {
    d.open();
    for (const std::string_view piece : pieces) d.write(piece);
    d.commit();
}

class Placing : public testing::ResourceStoreTest {
  protected:
    std::string sha1(const std::string& bytes) { return digest::hash_hex(digest::Algorithm::Sha1, bytes); }
    StoreIndex index_copy() {
        auto store = opened_store(root());
        const auto index = store->index.lock();
        return *index;
    }
};

TEST_F(Placing, OneJarInTwoInstallationsIsOneBlobLinkedTwiceAndOtherFilesStayPlain) {
    use_installations({"A", "B"});
    write_file(tmp / "src" / "sodium.jar", "sodium bytes");
    const fs::path a = installs / "A" / "mods" / "sodium.jar";
    const fs::path b = installs / "B" / "mods" / "sodium-renamed.jar";
    const auto digest = sha1("sodium bytes");
    EXPECT_EQ(place(PlacementSource::from_path(tmp / "src" / "sodium.jar"), a, Domain::Mods), Placement::linked(digest));
    EXPECT_EQ(place(PlacementSource::from_path(tmp / "src" / "sodium.jar"), b, Domain::Mods), Placement::linked(digest));

    const fs::path blob = store_path_in(root(), Domain::Mods, digest);
    EXPECT_EQ(stat_of(blob).st_nlink, 3u);
    EXPECT_EQ(stat_of(a).st_ino, stat_of(blob).st_ino);
    EXPECT_EQ(stat_of(b).st_ino, stat_of(blob).st_ino);
    auto index = index_copy();
    ASSERT_EQ(index.resources.size(), 1u);
    EXPECT_EQ(index.resources.at(digest), (ResourceMeta{Domain::Mods, 12, "sodium-renamed.jar", {}, {}, {}, {}, {}}));
    EXPECT_TRUE(opened_store(root())->dirty.load());
    EXPECT_TRUE(temporaries(installs).empty()) << ::testing::PrintToString(temporaries(installs));

    // Not shared: a file outside the content kinds, an option file of the
    // shader folder, an unpacked pack.
    write_file(tmp / "src" / "options.txt", "k=v");
    write_file(tmp / "src" / "pack" / "pack.mcmeta", "{}");
    const fs::path options = installs / "A" / "config" / "options.txt";
    const fs::path shader_options = installs / "A" / "shaderpacks" / "optionsshaders.txt";
    const fs::path unpacked = installs / "A" / "resourcepacks" / "pack";
    EXPECT_EQ(place(PlacementSource::from_path(tmp / "src" / "options.txt"), options, std::nullopt), Placement::verbatim());
    EXPECT_EQ(place(PlacementSource::from_path(tmp / "src" / "options.txt"), shader_options, Domain::ShaderPacks),
              Placement::verbatim());
    EXPECT_EQ(place(PlacementSource::from_path(tmp / "src" / "pack"), unpacked, Domain::ResourcePacks),
              Placement::verbatim());
    EXPECT_EQ(stat_of(options).st_nlink, 1u);
    EXPECT_EQ(stat_of(shader_options).st_nlink, 1u);
    EXPECT_EQ(read_file(unpacked / "pack.mcmeta"), "{}");
    EXPECT_EQ(index_copy().resources.size(), 1u);

    // A plain write over a link leaves the blob alone.
    write_verbatim(PlacementSource::from_path(tmp / "src" / "options.txt"), a);
    EXPECT_EQ(read_file(blob), "sodium bytes");
    EXPECT_EQ(stat_of(blob).st_nlink, 2u);

    EXPECT_THROW(write_verbatim(PlacementSource::stored(digest), a), std::system_error);
    try {
        write_verbatim(PlacementSource::stored(digest), a);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "a stored sha1 has no meaning outside a dedupable domain");
    }
    // Linking a stored blob again, and asking for one the store lacks.
    EXPECT_EQ(place(PlacementSource::stored(digest), a, Domain::Mods), Placement::linked(digest));
    EXPECT_EQ(stat_of(blob).st_nlink, 3u);
    try {
        place(PlacementSource::stored(std::string(40, '0')), a, Domain::Mods);
        ADD_FAILURE() << "placed a missing blob";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "the store holds no blob " + std::string(40, '0'));
    }
    EXPECT_TRUE(temporaries(installs).empty()) << ::testing::PrintToString(temporaries(installs));
}

TEST_F(Placing, DownloadsWriteThroughTheStoreOnlyWhenLinkingIsOn) {
    use_installations({"A"});
    const fs::path dest = installs / "A" / "mods" / "dl.jar";
    auto w = download_destination(dest, Domain::Mods);
    EXPECT_TRUE(w->takes_sha1()) << "through the store";
    EXPECT_TRUE(w->commits_at_last_byte()) << "linked on the transfer thread";
    receive(*w, {"part one, ", "part two"});
    EXPECT_EQ(stat_of(dest).st_nlink, 2u);
    EXPECT_EQ(stat_of(store_path_in(root(), Domain::Mods, sha1("part one, part two"))).st_ino,
              stat_of(dest).st_ino);
    {
        auto s = config::common_config::COMMON_CONFIG->lock();
        s->link_resources = false;
    }
    const fs::path plain = installs / "A" / "mods" / "plain.jar";
    auto p = download_destination(plain, Domain::Mods);
    EXPECT_FALSE(p->takes_sha1());
    EXPECT_TRUE(p->commits_at_last_byte());
    receive(*p, {"x"});
    EXPECT_EQ(read_file(plain), "x");
    EXPECT_EQ(stat_of(plain).st_nlink, 1u);
}

// A body that came in parts is read back as it lies on disk, and the blob
// is named by those bytes, not by the pieces as they arrived.
TEST_F(Placing, ADownloadReadBackIsNamedByWhatLiesOnDisk) {
    use_installations({"A"});
    const fs::path dest = installs / "A" / "mods" / "resumed.jar";
    auto w = download_destination(dest, Domain::Mods);
    ASSERT_TRUE(w->takes_sha1());
    ASSERT_TRUE(w->rereadable());
    w->open();
    // Large enough to leave memory for the file: small pieces gather before they are written.
    const std::string filler(256 << 10, '.');
    w->write("first part, " + filler);
    w->write("the rest");
    // The first part changes on disk before the rest is checked.
    bool changed = false;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
        if (!e.path().filename().string().starts_with(".tmp")) continue;
        const int fd = ::open(e.path().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, "F", 1, 0), 1);
        ::close(fd);
        changed = true;
    }
    ASSERT_TRUE(changed);
    std::string seen;
    const std::uint64_t size = 20 + filler.size();
    EXPECT_EQ(w->reread([&](std::string_view bytes) { seen += bytes; }, size + 100), size);
    EXPECT_EQ(seen, "First part, " + filler + "the rest");
    EXPECT_EQ(w->sha1(), sha1(seen));
    // At most as many bytes as asked for.
    std::string limited;
    EXPECT_EQ(w->reread([&](std::string_view bytes) { limited += bytes; }, 5), 5u);
    EXPECT_EQ(limited, "First");
    EXPECT_EQ(w->reread([](std::string_view) {}, size + 100), size);
    w->commit();
    EXPECT_EQ(stat_of(dest).st_ino, stat_of(store_path_in(root(), Domain::Mods, sha1(seen))).st_ino);
    EXPECT_FALSE(fs::exists(store_path_in(root(), Domain::Mods, sha1("first part, " + filler + "the rest"))));
}

TEST_F(Placing, ADeferredWriterDecidesNowAndOpensLaterEvenWhereItsFolderIsGone) {
    use_installations({"A"});
    StoreLookup stores;
    const auto stored = download_destination(installs / "A" / "mods" / "s.jar", Domain::Mods, stores);
    {
        auto s = config::common_config::COMMON_CONFIG->lock();
        s->link_resources = false;
    }
    // Linking was on when the store was looked up, and off for this one.
    const fs::path plain = installs / "A" / "config" / "deep" / "p.txt";
    const auto verbatim = download_destination(plain, Domain::Mods, stores);
    EXPECT_TRUE(temporaries(installs).empty()) << "nothing is opened before it is asked for";
    EXPECT_FALSE(fs::exists(plain.parent_path()));

    EXPECT_TRUE(stored->takes_sha1());
    receive(*stored, {"stored"});
    EXPECT_EQ(stat_of(installs / "A" / "mods" / "s.jar").st_ino,
              stat_of(store_path_in(root(), Domain::Mods, sha1("stored"))).st_ino);
    EXPECT_FALSE(verbatim->takes_sha1());
    receive(*verbatim, {"plain"});
    EXPECT_EQ(read_file(plain), "plain");
}

TEST_F(Placing, ABlobThatLostItsBytesIsReplacedByTheNextDownloadOfThem) {
    // A power cut during the placement that made it: the name is there, the bytes are not.
    use_installations({"A"});
    const std::string bytes = "a mod's bytes";
    const fs::path blob = store_path_in(root(), Domain::Mods, sha1(bytes));
    write_file(blob, "");
    receive(*download_destination(installs / "A" / "mods" / "m.jar", Domain::Mods), {bytes});
    EXPECT_EQ(read_file(installs / "A" / "mods" / "m.jar"), bytes);
    EXPECT_EQ(read_file(blob), bytes);
}

// A blob changed in place where one of its names failed a check: each road
// that brings its bytes again puts checked bytes in its place, and only a
// blob that is the distrusted file loses its name.
TEST_F(Placing, ADistrustedBlobGivesWayToCheckedBytesOnEveryRoad) {
    use_installations({"A", "B"});
    const fs::path mods = installs / "A" / "mods";
    struct Road {
        const char* name;
        std::function<void(const std::string& bytes, const fs::path& to)> place;
    };
    const std::vector<Road> roads = {
        {"a download", [](const std::string& bytes,
                          const fs::path& to) { receive(*download_destination(to, Domain::Mods), {bytes}); }},
        {"a file",
         [this](const std::string& bytes, const fs::path& to) {
             write_file(tmp / "chosen.jar", bytes);
             place(PlacementSource::from_path(tmp / "chosen.jar"), to, Domain::Mods);
         }},
        {"a stream",
         [](const std::string& bytes, const fs::path& to) {
             std::string_view left = bytes;
             place(PlacementSource::from_reader([&left](char* out, std::size_t n) {
                       const std::size_t k = std::min(n, left.size());
                       std::memcpy(out, left.data(), k);
                       left.remove_prefix(k);
                       return k;
                   }),
                   to, Domain::Mods);
         }},
    };
    for (std::size_t n = 0; n < roads.size(); ++n) {
        const Road& road = roads[n];
        SCOPED_TRACE(road.name);
        const std::string bytes = fmt::format("the bytes of mod {} as its index gives them", n);
        const fs::path first = mods / fmt::format("first-{}.jar", n);
        write_file(tmp / "first.jar", bytes);
        place(PlacementSource::from_path(tmp / "first.jar"), first, Domain::Mods);
        const fs::path blob = store_path_in(root(), Domain::Mods, sha1(bytes));
        ASSERT_TRUE(fs::equivalent(first, blob));
        {
            std::fstream out(first, std::ios::in | std::ios::out | std::ios::binary);
            out << "changed";
        }
        // Known by a digest that names no blob: the store can only doubt it.
        distrust(first, digest::hash_hex(digest::Algorithm::Sha512, bytes));
        ASSERT_TRUE(fs::exists(blob));
        const fs::path again = installs / "B" / "mods" / fmt::format("again-{}.jar", n);
        road.place(bytes, again);
        EXPECT_EQ(read_file(again), bytes);
        EXPECT_EQ(read_file(blob), bytes);
        EXPECT_TRUE(fs::equivalent(again, blob));
    }
    struct Named {
        const char* name;
        std::function<fs::path(const fs::path& blob_name)> file;  // the file distrusted
        bool blob_stays;
    };
    const std::vector<Named> named = {
        {"the blob itself", [](const fs::path& linked) { return linked; }, false},
        {"a copy of it",
         [this](const fs::path& linked) {
             fs::copy_file(linked, tmp / "copy.jar", fs::copy_options::overwrite_existing);
             return tmp / "copy.jar";
         },
         true},
    };
    for (std::size_t n = 0; n < named.size(); ++n) {
        SCOPED_TRACE(named[n].name);
        const std::string bytes = fmt::format("named mod {}", n);
        const fs::path linked = mods / fmt::format("named-{}.jar", n);
        write_file(tmp / "named.jar", bytes);
        place(PlacementSource::from_path(tmp / "named.jar"), linked, Domain::Mods);
        const fs::path blob = store_path_in(root(), Domain::Mods, sha1(bytes));
        distrust(named[n].file(linked), sha1(bytes));
        EXPECT_EQ(fs::exists(blob), named[n].blob_stays);
        EXPECT_EQ(read_file(linked), bytes) << "the installation's own name stays";
    }
}

// The setting asks only whether downloads go through the store: with it
// off, as it is by default, a jar the player adds to two installations is
// still one blob.
TEST_F(Placing, AJarAddedToTwoInstallationsIsOneBlobWithTheSettingOff) {
    config::common_config::COMMON_CONFIG->lock()->link_resources = false;
    use_installations({"A", "B"});
    write_file(tmp / "chosen" / "added.jar", "an added mod");
    mods::add_mod_files("A", {(tmp / "chosen" / "added.jar").string()});
    mods::add_mod_files("B", {(tmp / "chosen" / "added.jar").string()});
    const fs::path blob = store_path_in(root(), Domain::Mods, sha1("an added mod"));
    ASSERT_TRUE(fs::exists(blob));
    EXPECT_TRUE(fs::equivalent(installs / "A" / "mods" / "added.jar", blob));
    EXPECT_TRUE(fs::equivalent(installs / "B" / "mods" / "added.jar", blob));
    EXPECT_EQ(stat_of(blob).st_nlink, 3u);
}

TEST_F(Placing, DroppedFailedAndParallelPlacementsLeaveOldOrRightNewBytes) {
    use_installations({"A"});
    const fs::path mods = installs / "A" / "mods";
    const fs::path dest = mods / "x.jar";
    write_file(dest, "old");

    {  // dropped downloads
        auto stored = download_destination(dest, Domain::Mods);
        ASSERT_TRUE(stored->takes_sha1());
        stored->open();
        stored->write("new bytes");
        auto plain = download_destination(dest, std::nullopt);
        plain->open();
        plain->write("new bytes");
    }
    EXPECT_EQ(read_file(dest), "old");

    // A stream that fails half-way, through the store and as a plain copy.
    int calls = 0;
    const auto failing = PlacementSource::from_reader([&](char* buf, std::size_t) -> std::size_t {
        if (calls++ == 0) {
            buf[0] = 'n';
            return 1;
        }
        throw std::runtime_error("connection reset");
    });
    EXPECT_THROW(place(failing, dest, Domain::Mods), std::runtime_error);
    calls = 0;
    EXPECT_THROW(write_verbatim(failing, dest), std::runtime_error);
    EXPECT_EQ(read_file(dest), "old");

    // A file where the destination's folder should be.
    write_file(mods / "blocked", "a file");
    EXPECT_THROW(place(PlacementSource::from_path(dest), mods / "blocked" / "y.jar", Domain::Mods), std::exception);
    EXPECT_THROW(download_destination(mods / "blocked" / "y.jar", std::nullopt)->open(), std::exception);
    // A store whose domain folder is a file: the intake fails, nothing changes.
    write_file(root() / "resourcepacks", "not a folder");
    fs::create_directories(installs / "A" / "resourcepacks");
    write_file(installs / "A" / "resourcepacks" / "p.zip", "old pack");
    write_file(tmp / "new.zip", "new pack");
    EXPECT_THROW(place(PlacementSource::from_path(tmp / "new.zip"), installs / "A" / "resourcepacks" / "p.zip",
                       Domain::ResourcePacks),
                 std::exception);
    EXPECT_EQ(read_file(installs / "A" / "resourcepacks" / "p.zip"), "old pack");

    // Many placements of different bytes into one destination at once.
    std::vector<std::string> contents;
    for (int i = 0; i < 12; ++i) contents.push_back("content " + std::to_string(i) + std::string(70000 + i, 'z'));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&, i] {
            try {
                const auto src = PlacementSource::from_reader([&, i, offset = std::size_t(0)](char* buf, std::size_t n) mutable {
                    const std::size_t k = std::min(n, contents[i].size() - offset);
                    std::memcpy(buf, contents[i].data() + offset, k);
                    offset += k;
                    return k;
                });
                if (i % 3 == 0) {
                    write_verbatim(src, dest);
                } else if (i % 3 == 1) {
                    place(src, dest, Domain::Mods);
                } else {
                    receive(*download_destination(dest, Domain::Mods), {contents[i]});
                }
            } catch (const std::exception& e) {
                ++failures;
                ADD_FAILURE() << e.what();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string final = read_file(dest);
    EXPECT_NE(std::find(contents.begin(), contents.end(), final), contents.end());
    EXPECT_TRUE(temporaries(mods).empty()) << ::testing::PrintToString(temporaries(mods));
    EXPECT_TRUE(temporaries(root()).empty()) << ::testing::PrintToString(temporaries(root()));
}

// Two intakes of the same new jar: the second is still copying (and so knows
// no digest yet) when the first makes the blob. Its source is a pipe, so that
// the test holds its copy at that point.
TEST_F(Placing, AnIntakeThatFindsTheBlobMadeMeanwhileKeepsItAndBothDestinationsAreLinked) {
    use_installations({"A", "B"});
    const std::string bytes(100000, 'j');
    const auto digest = sha1(bytes);
    const fs::path blob = store_path_in(root(), Domain::Mods, digest);
    write_file(tmp / "src" / "m06.jar", bytes);
    const fs::path pipe = tmp / "src" / "slow.jar";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto context = StoreContext::over(opened_store(root()));
    const fs::path a = installs / "A" / "mods" / "m06.jar";
    const fs::path b = installs / "B" / "mods" / "m06.jar";
    auto second = std::async(std::launch::async, [&] {
        const std::string got = context.intake(Domain::Mods, PlacementSource::from_path(pipe));
        return context.attach(Domain::Mods, got, b);
    });
    // Should the test stop early, the reader gets an end of the pipe and finishes.
    struct Unblock {
        const fs::path& pipe;
        std::future<Placement>& second;
        ~Unblock() {
            while (second.valid() && second.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
                const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
        }
    } unblock{pipe, second};
    // The bytes come in two halves: between them the intake holds its
    // temporary blob and knows no digest yet.
    int fd = -1;
    ASSERT_TRUE(eventually([&] { return (fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
    ::fcntl(fd, F_SETFL, 0);
    const std::size_t half = bytes.size() / 2;
    EXPECT_EQ(::write(fd, bytes.data(), half), static_cast<ssize_t>(half));
    ASSERT_TRUE(eventually([&] { return !temporaries(root() / domain_name(Domain::Mods)).empty(); }));
    EXPECT_EQ(place(PlacementSource::from_path(tmp / "src" / "m06.jar"), a, Domain::Mods), Placement::linked(digest));
    const ino_t first = stat_of(blob).st_ino;
    EXPECT_EQ(::write(fd, bytes.data() + half, bytes.size() - half), static_cast<ssize_t>(bytes.size() - half));
    ::close(fd);
    EXPECT_EQ(second.get(), Placement::linked(digest));

    EXPECT_EQ(stat_of(blob).st_ino, first) << "the blob the first placement linked stays";
    EXPECT_EQ(stat_of(a).st_ino, stat_of(blob).st_ino);
    EXPECT_EQ(stat_of(b).st_ino, stat_of(blob).st_ino);
    EXPECT_EQ(stat_of(blob).st_nlink, 3u);
    EXPECT_EQ(read_file(b), bytes);
    EXPECT_TRUE(temporaries(root()).empty()) << ::testing::PrintToString(temporaries(root()));
}

// Many placements of the same new jars into several installations at once,
// from files and from streams: every one is linked to the one blob of its bytes.
TEST_F(Placing, ConcurrentPlacementsOfTheSameNewJarsAllEndLinkedToOneBlob) {
    constexpr int kJars = 40, kInstallations = 4;
    use_installations({"A", "B", "C", "D"});
    const std::vector<std::string> ids{"A", "B", "C", "D"};
    std::vector<std::string> contents;
    for (int j = 0; j < kJars; ++j) {
        contents.push_back(fmt::format("jar {} ", j) + std::string(20000 + 97 * j, static_cast<char>('a' + j % 26)));
        write_file(tmp / "src" / fmt::format("m{:02}.jar", j), contents.back());
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kInstallations; ++i)
        threads.emplace_back([&, i] {
            for (int j = 0; j < kJars; ++j) {
                const fs::path dest = installs / ids[i] / "mods" / fmt::format("m{:02}.jar", j);
                try {
                    if (i % 2 == 0) {
                        place(PlacementSource::from_path(tmp / "src" / fmt::format("m{:02}.jar", j)), dest, Domain::Mods);
                    } else {
                        receive(*download_destination(dest, Domain::Mods), {contents[j]});
                    }
                } catch (const std::exception& e) {
                    ++failures;
                    ADD_FAILURE() << dest << ": " << e.what();
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int j = 0; j < kJars; ++j) {
        const fs::path blob = store_path_in(root(), Domain::Mods, sha1(contents[j]));
        EXPECT_EQ(stat_of(blob).st_nlink, 1u + kInstallations) << j;
        for (const auto& id : ids)
            EXPECT_EQ(stat_of(installs / id / "mods" / fmt::format("m{:02}.jar", j)).st_ino, stat_of(blob).st_ino)
                << id << " " << j;
    }
    EXPECT_TRUE(temporaries(root()).empty()) << ::testing::PrintToString(temporaries(root()));
}

TEST_F(Placing, AHangingLinkTimesOutAndLeavesTheDestination) {
    use_installations({"A"});
    const fs::path dest = installs / "A" / "mods" / "slow.jar";
    write_file(dest, "old");
    write_file(tmp / "slow.jar", "new");
    auto released = std::make_shared<std::promise<void>>();
    auto gate = released->get_future().share();
    auto context = StoreContext::over(opened_store(root()));
    context.link = [gate](const fs::path& blob, const fs::path& destination) {
        link_blob(blob, destination, [gate](const fs::path&, const fs::path&) {
            gate.wait_for(std::chrono::seconds(30));
            return EIO;
        });
    };
    const auto start = std::chrono::steady_clock::now();
    try {
        place_in(context, PlacementSource::from_path(tmp / "slow.jar"), dest, Domain::Mods);
        ADD_FAILURE() << "the hanging link succeeded";
    } catch (const std::system_error& e) {
        EXPECT_STREQ(e.what(), "hard_link timed out");
        EXPECT_EQ(e.code(), std::errc::timed_out);
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1400));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(read_file(dest), "old");
    {
        auto store = opened_store(root());
        const auto inflight = store->inflight.lock();
        EXPECT_TRUE(inflight->empty());
    }
    released->set_value();
}

// Links after a hang: the stuck thread is left to its link, the next link
// runs on another at once, and once the stuck one returns its late link is
// removed and the thread serves links again. A run of links reuses threads.
TEST_F(Placing, LinksAfterAHangRunOnOtherThreadsAndARunOfLinksReusesThem) {
    const fs::path blob = tmp / "blob";
    write_file(blob, "blob");
    auto released = std::make_shared<std::promise<void>>();
    auto gate = released->get_future().share();
    auto linked_late = std::make_shared<std::promise<fs::path>>();
    try {
        link_blob(blob, tmp / "hung" / "h.jar", [gate, linked_late](const fs::path& target, const fs::path& name) {
            gate.wait();
            const int rc = ::link(target.c_str(), name.c_str()) == 0 ? 0 : errno;
            linked_late->set_value(name);
            return rc;
        });
        ADD_FAILURE() << "the hanging link succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::timed_out);
    }
    EXPECT_FALSE(fs::exists(tmp / "hung" / "h.jar"));

    std::mutex mutex;
    std::set<std::thread::id> threads;
    const auto recording = [&](const fs::path& target, const fs::path& name) {
        {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        return ::link(target.c_str(), name.c_str()) == 0 ? 0 : errno;
    };
    // Still hung: this one must not wait for it.
    link_blob(blob, tmp / "next" / "n0.jar", recording);
    EXPECT_EQ(read_file(tmp / "next" / "n0.jar"), "blob");

    released->set_value();
    const fs::path late = linked_late->get_future().get();
    // The late link is removed under the same lock that reports it done.
    for (int i = 0; i < 1000 && fs::exists(fs::symlink_status(late)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(fs::exists(fs::symlink_status(late))) << late;

    for (int i = 1; i <= 50; ++i) link_blob(blob, tmp / "next" / fmt::format("n{}.jar", i), recording);
    EXPECT_EQ(stat_of(blob).st_nlink, 52u);
    EXPECT_TRUE(temporaries(tmp / "next").empty());
    EXPECT_TRUE(temporaries(tmp / "hung").empty());
    // One after another, links start no thread each: they run on the few
    // kept free (four at most, others' tests may have left them) and the two
    // this test had (the one that served n0 and the one the hang returned).
    EXPECT_LE(threads.size(), 6u);
}

// Through a link thread and on the calling thread alike: a file there is
// replaced in one rename, a missing folder is made, a second link of the
// same blob leaves no name behind, and a missing blob fails.
TEST_F(Placing, LinkBlobReplacesInOneRenameAndRelinkingLeavesNoName) {
    const fs::path blob = tmp / "blob";
    write_file(blob, "blob");
    const struct {
        const char* name;
        void (*link)(const fs::path&, const fs::path&);
    } ways[] = {{"link_blob", [](const fs::path& b, const fs::path& d) { link_blob(b, d); }},
                {"link_here", &link_here}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        const fs::path dir = tmp / way.name;
        const fs::path dest = dir / "d.jar";
        write_file(dest, "plain");
        way.link(blob, dest);
        EXPECT_EQ(read_file(dest), "blob");
        way.link(blob, dest);
        way.link(blob, dir / "new" / "n.jar");
        EXPECT_EQ(stat_of(dir / "new" / "n.jar").st_ino, stat_of(blob).st_ino);
        EXPECT_TRUE(temporaries(dir).empty());
        EXPECT_THROW(way.link(tmp / "no-blob", dir / "m.jar"), std::system_error);
        EXPECT_FALSE(fs::exists(dir / "m.jar"));
        try {
            way.link(blob, "d.jar");
            ADD_FAILURE();
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "destination has no parent");
        }
    }
    EXPECT_EQ(stat_of(blob).st_nlink, 5u);
}

// A look-up kept over a run answers again once the registry changed or the
// root it chose is gone.
TEST_F(Placing, AStoreLookupOfARunSeesRegistryChangesAndVanishedRoots) {
    use_installations({"A"});
    const fs::path mods = installs / "A" / "mods";
    // A file where the primary root should be: only registered roots serve.
    write_file(root(), "not a folder");
    const fs::path first = tmp / "first" / ".wrenfold-store";
    const fs::path second = tmp / "second" / ".wrenfold-store";
    fs::create_directories(first);
    fs::create_directories(second);
    ASSERT_TRUE(register_store_root(first));
    StoreLookup stores;
    const auto root_of = [&] {
        const auto context = stores.context_for_dir(mods);
        return context ? context->store->root : fs::path();
    };
    EXPECT_EQ(root_of(), first);
    EXPECT_EQ(root_of(), first);
    StoreRegistry registry;
    registry.roots = {second, first};
    document::save(registry);
    EXPECT_EQ(root_of(), second);
    fs::remove_all(second);
    EXPECT_EQ(root_of(), first);

    // The writer of a download through the look-up links into that store.
    auto writer = download_destination(mods / "run.jar", Domain::Mods, stores);
    ASSERT_TRUE(writer->takes_sha1());
    writer->open();
    writer->write("run bytes");
    EXPECT_EQ(writer->sha1(), sha1("run bytes"));
    writer->commit();
    EXPECT_EQ(stat_of(store_path_in(first, Domain::Mods, sha1("run bytes"))).st_ino, stat_of(mods / "run.jar").st_ino);

    // Held for a batch, an answer stands: a store registered meanwhile is the
    // next batch's, and a root gone meanwhile is made again by its next blob.
    stores.hold_answers();
    fs::create_directories(second);
    registry.roots = {second, first};
    document::save(registry);
    EXPECT_EQ(root_of(), first);
    fs::remove_all(first);
    receive(*download_destination(mods / "held.jar", Domain::Mods, stores), {"held bytes"});
    EXPECT_EQ(stat_of(store_path_in(first, Domain::Mods, sha1("held bytes"))).st_ino, stat_of(mods / "held.jar").st_ino);
}

// Every road of a downloaded content file shows its body once, just before
// it is placed: from memory where all of it had gathered there, else as the
// open file, which is the placed file (its status is what a listing sees).
TEST_F(Placing, ABodyIsSeenOnceAsItIsPlacedOnEveryRoad) {
    use_installations({"A"});
    const fs::path mods = installs / "A" / "mods";
    const std::string large((256 << 10) + 7, 'L');
    struct Case {
        const char* what;
        const char* name;
        std::string body;
        bool linking;
        bool below;
        bool in_memory;
    };
    const std::vector<Case> cases = {
        {"a small jar through the store", "s.jar", "small jar", true, false, true},
        {"a large jar through the store", "l.jar", large, true, false, false},
        {"a small jar as a part file", "p.jar", "small part", false, false, true},
        {"a large jar as a part file", "q.jar", large + "q", false, false, false},
        {"a small jar below its held folder", "b.jar", "below", false, true, true},
        {"a jar below its held folder, through the store", "c.jar", "below, stored", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config::common_config::COMMON_CONFIG->lock()->link_resources = c.linking;
        StoreLookup stores;
        int seen = 0;
        std::string bytes;
        bool from_memory = false;
        struct stat at {};
        const download::SeePlacing see = [&](const download::Placing& body) {
            ++seen;
            from_memory = !body.bytes.empty();
            bytes.assign(body.bytes);
            if (!from_memory) {
                bytes.resize(body.size);
                EXPECT_EQ(::pread(body.fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(body.size));
            }
            EXPECT_EQ(body.size, c.body.size());
            EXPECT_EQ(::fstat(body.fd, &at), 0);
        };
        const auto below = c.below ? std::make_shared<const paths::FolderBelow>(installs / "A", mods) : nullptr;
        auto d = download_destination(mods / c.name, Domain::Mods, stores, below, see);
        d->open();
        for (std::size_t i = 0; i < c.body.size(); i += 16 << 10) d->write(std::string_view(c.body).substr(i, 16 << 10));
        d->commit();
        EXPECT_EQ(seen, 1);
        EXPECT_EQ(from_memory, c.in_memory);
        EXPECT_EQ(bytes, c.body);
        const struct stat placed = stat_of(mods / c.name);
        EXPECT_EQ(placed.st_ino, at.st_ino);
        EXPECT_EQ(placed.st_mtim.tv_sec, at.st_mtim.tv_sec);
        EXPECT_EQ(placed.st_mtim.tv_nsec, at.st_mtim.tv_nsec);
        EXPECT_EQ(read_file(mods / c.name), c.body);
    }
    config::common_config::COMMON_CONFIG->lock()->link_resources = true;
}

// The mods page's record of a jar read as it is placed is the one a listing
// would read from the file: its metadata, size and time.
TEST_F(Placing, AJarsRecordReadAsItIsPlacedIsTheListingsOwn) {
    use_installations({"A"});
    const fs::path mods = installs / "A" / "mods";
    struct Case {
        const char* what;
        std::string name;
        std::size_t filler;  // past the gathering buffer: read from the open file
    };
    for (const Case& c : {Case{"from memory", "small.jar", 10}, Case{"from the open file", "large.jar", 300 << 10}}) {
        SCOPED_TRACE(c.what);
        const fs::path made = tmp / c.name;
        testing::zip::write_zip(
            made,
            {{"fabric.mod.json", R"({"schemaVersion":1,"id":"m","version":"2.5","name":"Made"})"},
             {"data.bin", std::string(c.filler, 'd')}},
            false);
        const std::string bytes = read_file(made);
        const std::string& name = c.name;
        std::shared_ptr<const mods::CachedMod> record;
        StoreLookup stores;
        auto d = download_destination(mods / name, Domain::Mods, stores, nullptr,
                                      [&](const download::Placing& b) { record = mods::read_placed_mod(b, name); });
        receive(*d, {bytes});
        ASSERT_NE(record, nullptr);
        const struct stat placed = stat_of(mods / name);
        EXPECT_EQ(record->filesize, static_cast<std::uint64_t>(placed.st_size));
        EXPECT_EQ(record->modified_at, static_cast<std::uint64_t>(placed.st_mtim.tv_sec) * 1000 +
                                           static_cast<std::uint64_t>(placed.st_mtim.tv_nsec) / 1'000'000);
        EXPECT_EQ(record->name, "Made");
        EXPECT_EQ(record->version, "2.5");
    }
}

// A folder on another file system gets a store of its own beside its game directory.
TEST_F(Placing, AFolderOnASecondFileSystemGetsARegisteredStoreOfItsOwn) {
    fs::path other = tmp / "otherfs";
    fs::create_directories(other);
    bool mounted = ::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=16m") == 0;
    if (!mounted) {
        std::string pattern = "/dev/shm/wrenfold-store-XXXXXX";
        if (!mkdtemp(pattern.data())) GTEST_SKIP() << "no second file system";
        other = pattern;
    }
    if (stat_of(other).st_dev == stat_of(tmp.path()).st_dev) {
        if (mounted) ::umount2((tmp / "otherfs").c_str(), MNT_DETACH);
        GTEST_SKIP() << "the second folder is on the same file system";
    }
    const fs::path mods = other / "games" / "G" / "mods";
    write_file(tmp / "far.jar", "far away");
    const fs::path dest = mods / "far.jar";
    const auto digest = sha1("far away");
    EXPECT_EQ(place(PlacementSource::from_path(tmp / "far.jar"), dest, Domain::Mods), Placement::linked(digest));
    const fs::path extra = other / "games" / ".wrenfold-store";
    EXPECT_EQ(stat_of(store_path_in(extra, Domain::Mods, digest)).st_nlink, 2u);
    auto context = context_for_dir(mods);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->store->root, extra);
    const auto registry = read_file(StoreRegistry::get_file_path());
    const auto first = registry.find(extra.string());
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(registry.find(extra.string(), first + 1), std::string::npos);
    EXPECT_TRUE(fs::exists(root()));
    EXPECT_FALSE(fs::exists(root() / "mods" / fanout_of(digest) / digest));

    if (mounted) {
        ::umount2((tmp / "otherfs").c_str(), MNT_DETACH);
    } else {
        fs::remove_all(other);
    }
}

}  // namespace
}  // namespace wrenfold::installation::resource_store
