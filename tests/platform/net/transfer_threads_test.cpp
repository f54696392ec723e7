// The transfer threads a process gets for the processors it may use.
#include "platform/net/threads.hpp"

#include <gtest/gtest.h>

namespace wrenfold::net {
namespace {

TEST(TransferThreads, ComeFromTheProcessorsTheProcessMayUse) {
    const struct {
        unsigned processors;
        std::size_t threads;
    } cases[] = {
        {0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {8, 8}, {15, 8}, {64, 8},
    };
    for (const auto& c : cases) EXPECT_EQ(transfer_threads_for(c.processors), c.threads) << c.processors;
}

}  // namespace
}  // namespace wrenfold::net
