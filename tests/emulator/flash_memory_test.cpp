// The flash area: erase before write, write once, bounds, factory
// programming, and blocks taken only when they are used.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "emulator/device/flash_memory.h"
#include "emulator/device/image_check.h"
#include "emulator/test_image.h"

using Lumo::Emulator::BootCheckExtent;
using Lumo::Emulator::CFlashMemory;
using Lumo::Emulator::CheckBootImage;

namespace {

// The base is not zero, so mixing up an address and an offset shows. The small area spans 0x40000
// to 0x4003F, 64 bytes in four blocks.
constexpr uint32_t kBase = 0x40000;
constexpr uint32_t kBlock = 16;
constexpr uint32_t kBlocks = 4;

bool AllErased(std::span<const uint8_t> bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

} // namespace

TEST(FlashMemory, NewArea_ReadsErasedAndHoldsNothing)
{
    const CFlashMemory flash(kBase, kBlock, kBlocks);
    // Asked before Contents is called, so the zero describes an area that has not been read yet.
    EXPECT_EQ(flash.HeldBytes(), 0u);
    EXPECT_EQ(flash.Size(), uint64_t{kBlock} * kBlocks);
    EXPECT_EQ(flash.Contents().size(), flash.Size());
    EXPECT_TRUE(AllErased(flash.Contents()));
}

TEST(FlashMemory, Writes_NeedAnEraseAndLandOnce)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> erase; // blocks erased first
        uint32_t address;
        size_t length;
        bool written;
    };
    // kBase + kBlock - 2 with length 4 covers offsets 14 to 17, two bytes in block 0 and two in
    // block 1, so both must be erased. In "held but never erased", erasing block 2 makes the
    // memory reach past block 0 without making block 0 writable. The last byte is at offset 63, so
    // a length of 2 there leaves the area.
    const Case cases[] = {
        {"never erased", {}, kBase, 4, false},
        {"erased block", {0}, kBase, 4, true},
        {"whole erased block", {1}, kBase + kBlock, kBlock, true},
        {"runs into a block not erased", {0}, kBase + kBlock - 2, 4, false},
        {"held but never erased", {2}, kBase, 4, false},
        {"across two erased blocks", {0, 1}, kBase + kBlock - 2, 4, true},
        {"last byte of the area", {kBlocks - 1}, kBase + kBlock * kBlocks - 1, 1, true},
        {"past the end of the area", {kBlocks - 1}, kBase + kBlock * kBlocks - 1, 2, false},
        {"below the area", {0}, kBase - 1, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CFlashMemory flash(kBase, kBlock, kBlocks);
        for (uint32_t b : c.erase)
            ASSERT_TRUE(flash.Erase(b));
        const std::vector<uint8_t> bytes(c.length, 0x5A);
        // A copy, because the state before the write is needed after the flash has changed.
        const auto before = std::vector<uint8_t>(flash.Contents().begin(), flash.Contents().end());
        ASSERT_EQ(flash.Write(c.address, bytes), c.written);
        const auto after = flash.Contents();
        if (!c.written) {
            // A refused write must leave no trace, not even in the part of its range that was
            // erased.
            EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin(), before.end()));
            continue;
        }
        // Cannot wrap below zero: the case with an address under kBase is refused and has already
        // left the loop.
        const size_t at = c.address - kBase;
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), after.begin() + static_cast<ptrdiff_t>(at)));
        // Even the same values are refused, so it is the erase that permits a write, not the
        // content.
        EXPECT_FALSE(flash.Write(c.address, bytes)) << "a written byte was written again";
    }
}

TEST(FlashMemory, EraseAndProgram_ResetWhatTheyCover)
{
    CFlashMemory flash(kBase, kBlock, kBlocks);
    // Blocks count from 0, so kBlocks is the first index outside the area.
    EXPECT_FALSE(flash.Erase(kBlocks));
    ASSERT_TRUE(flash.Erase(1));
    ASSERT_TRUE(flash.Write(kBase + kBlock, std::vector<uint8_t>(kBlock, 0x11)));
    // Erasing a written block brings back both its 0xFF bytes and the right to write it, which the
    // next two checks show.
    ASSERT_TRUE(flash.Erase(1));
    EXPECT_TRUE(AllErased(flash.Contents()));
    EXPECT_TRUE(flash.Write(kBase + kBlock, std::vector<uint8_t>(kBlock, 0x22)));

    // Factory programming: the bytes at the start, the rest erased, nothing
    // writable until it is erased again.
    const std::vector<uint8_t> factory(kBlock + 3, 0x33);
    flash.Program(factory);
    const auto contents = flash.Contents();
    EXPECT_TRUE(std::equal(factory.begin(), factory.end(), contents.begin()));
    EXPECT_TRUE(AllErased(contents.subspan(factory.size())));
    // Offset 20 lies beyond the 19 factory bytes and reads as 0xFF, yet it is not writable.
    EXPECT_FALSE(flash.Write(kBase + kBlock + 4, std::vector<uint8_t>(1, 0)));
}

TEST(FlashMemory, HoldsOnlyTheBlocksUpToTheLastOneUsed)
{
    // 64 blocks of 64 KiB, as the instrument has: untouched it costs nothing.
    CFlashMemory flash(kBase, 0x10000, 64);
    EXPECT_EQ(flash.HeldBytes(), 0u);
    ASSERT_TRUE(flash.Erase(0));
    EXPECT_EQ(flash.HeldBytes(), 0x10000u);
    EXPECT_EQ(flash.Read(0x10000 * 3 + 5, 4).size(), 4u); // a read holds what it reads
    // The read touches block 3, and blocks 0 to 3 are then held, although 1 and 2 were not used
    // themselves.
    EXPECT_EQ(flash.HeldBytes(), 0x10000u * 4);
    // A read that starts at the end gives nothing, and one that runs over the end is cut: 10 bytes
    // asked for 2 before the end give 2.
    EXPECT_TRUE(flash.Read(flash.Size(), 1).empty());
    EXPECT_EQ(flash.Read(flash.Size() - 2, 10).size(), 2u);
}

TEST(FlashMemory, BootCheck_ReadsOnlyWhatTheImageTableReaches)
{
    const std::vector<uint8_t> image = LumoTest::BuildTestImage(113, 7);
    CFlashMemory flash(kBase, 0x10000, 64);
    flash.Program(image);
    // The table in the first 32 bytes is enough to tell how far the boot check has to read.
    const uint64_t extent = BootCheckExtent(flash.Read(0, 32), flash.Size());
    EXPECT_LE(extent, image.size());
    // Checking just that part must give the same answer as checking the whole area of 4 MiB.
    EXPECT_EQ(CheckBootImage(flash.Read(0, extent)), CheckBootImage(flash.Contents()));
    // Rules out that the two results were equal merely because both were empty.
    ASSERT_TRUE(CheckBootImage(flash.Read(0, extent)).has_value());

    struct Case {
        const char* what;
        std::vector<uint8_t> start;
        uint64_t size;
        uint64_t extent;
    };
    // The extent is the end of the entry, limited to the area: 0x40 + 0x10 = 0x50 fits, while 0x40
    // + 0x1000 = 4160 is cut to 1000. An incomplete table asks for the 32 bytes of a full one, or
    // for the area if that is smaller. An erased table gives no end, so the whole area counts.
    const Case cases[] = {
        {"table cut short", {0, 0, 0, 1}, 1000, 32},
        {"entry inside the area", {0, 0, 0, 0x40, 0, 0, 0, 0x10}, 1000, 0x50},
        {"entry past the area", {0, 0, 0, 0x40, 0, 0, 0x10, 0}, 1000, 1000},
        {"erased table", std::vector<uint8_t>(32, 0xFF), 1000, 1000},
        {"area smaller than a table", {}, 8, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> start = c.start;
        // Rows with a full entry are filled up with erased entries to 32 bytes. Shorter rows stay
        // as they are, because the missing bytes are what they test.
        if (start.size() >= 8)
            start.resize(32, 0xFF);
        EXPECT_EQ(BootCheckExtent(start, c.size), c.extent);
    }
}
