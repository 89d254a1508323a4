// The pool behind the transport's events: a block that came back is handed
// out again instead of a new one.
#include <gtest/gtest.h>

#include "usb/block_pool.h"

using Brom::USB::CBlockPool;

TEST(BlockPool, BlockThatCameBack_IsHandedOutAgainWithoutANewOne)
{
    CBlockPool pool(100);
    void* a = pool.Take();
    void* b = pool.Take();
    EXPECT_NE(a, b);
    EXPECT_EQ(pool.Made(), 2u);
    pool.Give(a);
    EXPECT_EQ(pool.Ready(), 1u);
    EXPECT_EQ(pool.Take(), a);
    EXPECT_EQ(pool.Made(), 2u);
    pool.Give(nullptr); // nothing
    EXPECT_EQ(pool.Ready(), 0u);
    pool.Give(a);
    pool.Give(b);
}
