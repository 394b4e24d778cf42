// The allocation for large arrays: zero-filled blocks released with free(),
// whatever the system makes of the advice to back them with huge pages; and
// the heap made ready for many small blocks, which must leave malloc working
// as before.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>
#include <cstdlib>
#include <cstring>

#include "pfspec/pfspec.h"

namespace {

TEST(PfspecCallocLarge, BlocksOfEverySizeAreZeroAndWritable)
{
    // Below the advised size, at it, across a huge page boundary, and the
    // size of a hundred thousand alert records.
    const size_t sizes[][2] = {{1, 1}, {680, 1000}, {1, 4 * 1024 * 1024}, {3, 2 * 1024 * 1024 + 5},
                               {680, 100000}};
    for (const auto &s : sizes) {
        auto *block = static_cast<unsigned char *>(pfspec_calloc_large(s[0], s[1]));
        ASSERT_NE(block, nullptr) << s[0] << " x " << s[1];
        size_t bytes = s[0] * s[1];
        for (size_t i = 0; i < bytes; i += 4093)
            ASSERT_EQ(block[i], 0) << i;
        ASSERT_EQ(block[bytes - 1], 0);
        memset(block, 0xA5, bytes);
        EXPECT_EQ(block[bytes - 1], 0xA5);
        free(block);
    }
}

TEST(PfspecPrepareHeap, SmallBlocksAfterwardsAreOrdinaryHeapBlocks)
{
    for (size_t bytes : {size_t{0}, size_t{1024}, size_t{8} << 20, size_t{40} << 20}) {
        errno = 12345;
        pfspec_prepare_heap(bytes);
        EXPECT_EQ(errno, 12345) << bytes;
        std::vector<char *> blocks;
        for (int i = 0; i < 300000; ++i) {
            char *b = static_cast<char *>(malloc(24));
            ASSERT_NE(b, nullptr);
            memset(b, i & 0xff, 24);
            blocks.push_back(b);
        }
        for (size_t i = 0; i < blocks.size(); ++i) {
            ASSERT_EQ(static_cast<unsigned char>(blocks[i][23]), i & 0xff);
            free(blocks[i]);
        }
        // Large blocks still come and go.
        void *big = malloc(size_t{64} << 20);
        ASSERT_NE(big, nullptr);
        free(big);
    }
}

} // namespace
