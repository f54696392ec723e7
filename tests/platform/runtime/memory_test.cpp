#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/runtime/runtime.hpp"

namespace {

// The runtime tunes the allocator when it starts; a body of a few megabytes
// must then still come from the arena, not from pages mapped for it alone
// (mapped, faulted in and unmapped again on every answer).
TEST(RuntimeMemory, BlocksOfAFewMegabytesComeFromTheArenaOnceTheRuntimeRuns) {
    wrenfold::runtime::start();
    const auto before = mallinfo2().hblks;
    void* volatile block = std::malloc(4 << 20);
    std::memset(block, 1, 64);
    const auto during = mallinfo2().hblks;
    std::free(block);
    wrenfold::runtime::stop();
    EXPECT_EQ(during, before);
}

// The arenas malloc_info reports.
std::size_t arenas() {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    malloc_info(0, out);
    std::fclose(out);
    const std::string info(text, size);
    std::free(text);
    std::size_t n = 0;
    for (std::size_t at = 0; (at = info.find("<heap nr=", at)) != std::string::npos; ++at) ++n;
    return n;
}

// Every thread's blocks come from the one arena, so that no thread keeps a
// job's working set in an arena of its own.
TEST(RuntimeMemory, ThreadsStartedOnceTheRuntimeRunsMakeNoArenaOfTheirOwn) {
    wrenfold::runtime::start();
    const std::size_t before = arenas();
    for (int i = 0; i < 4; ++i)
        std::thread([] {
            void* volatile block = std::malloc(64 << 10);
            std::memset(block, 1, 64);
            std::free(block);
        }).join();
    const std::size_t after = arenas();
    wrenfold::runtime::stop();
    EXPECT_EQ(after, before);
}

}  // namespace
