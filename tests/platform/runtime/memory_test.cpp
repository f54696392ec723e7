#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>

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

}  // namespace
