#include "platform/paths/read_bounded.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <tuple>

#include "support/temp_dir.hpp"

namespace wrenfold::paths {
namespace {

TEST(ReadFileBytes, WholeFilesUpToTheLimit) {
    testing::TempDir dir("read-bytes");
    struct Case {
        std::size_t size;
        std::size_t limit;
        int error;  // 0: read whole
    };
    const Case cases[] = {
        {0, 0, 0}, {0, 10, 0}, {5, 5, 0}, {5, 4, EFBIG}, {100'000, 100'000, 0}, {100'001, 100'000, EFBIG},
    };
    for (const auto& c : cases) {
        const auto file = dir / "f";
        std::string text(c.size, '\0');
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
        testing::write_file(file, text);
        try {
            const auto bytes = read_file_bytes(file, c.limit);
            EXPECT_EQ(c.error, 0) << c.size << " bytes under " << c.limit;
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
        } catch (const ReadError& e) {
            EXPECT_EQ(e.code(), c.error) << c.size << " bytes under " << c.limit << ": " << e.what();
        }
    }
}

TEST(ReadFileBytes, WhatCannotBeReadIsAReadError) {
    testing::TempDir dir("read-bytes");
    const std::pair<std::filesystem::path, int> cases[] = {{dir / "missing", ENOENT}, {dir.path(), EISDIR}};
    for (const auto& [path, code] : cases) {
        try {
            (void)read_file_bytes(path, 1000);
            ADD_FAILURE() << path << " was read";
        } catch (const ReadError& e) {
            EXPECT_EQ(e.code(), code) << path;
        }
    }
}

// A pipe has no size to go by: its bytes are read in growing steps, and the
// limit still holds.
TEST(ReadFileBytes, APipeIsReadUpToTheLimit) {
    testing::TempDir dir("read-bytes");
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& [written, limit, ok] : {std::tuple{std::size_t{70'000}, std::size_t{70'000}, true},
                                             std::tuple{std::size_t{70'001}, std::size_t{70'000}, false}}) {
        std::thread writer([&fifo, n = written] { testing::write_file(fifo, std::string(n, 'p')); });
        try {
            const auto bytes = read_file_bytes(fifo, limit);
            EXPECT_TRUE(ok);
            EXPECT_EQ(bytes.size(), written);
        } catch (const ReadError& e) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(e.code(), EFBIG);
        }
        writer.join();
    }
}

}  // namespace
}  // namespace wrenfold::paths
