/*
 * Checks CCabFile, which reads the table of four offset and size pairs at the start of a
 * container. Table builds such a container from four entries, and the tests then ask which entries
 * are in use, whether they overlap and whether one ends within the container. These are separate
 * questions: IsValid looks at the table alone, and only IsInside compares an entry with the
 * container's length. Sums of offset and size can exceed 32 bits, so several cases sit around that
 * limit.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "engine/cab_file.h"
#include "engine/image_test_support.h"

namespace {

using ImageTest::PutU32;

// One table entry in stored order, eight bytes in the file.
struct SEntry {
    uint32_t offset;
    uint32_t size;
};

// Size 0 is what makes it unused; offset 0 alone would not.
constexpr SEntry kUnused{0, 0};

// A container of `length` bytes (at least 32) whose table holds `entries`.
std::vector<uint8_t> Table(const std::array<SEntry, 4>& entries, size_t length = 32)
{
    std::vector<uint8_t> bytes(length, 0);
    for (size_t i = 0; i < 4; ++i) {
        PutU32(bytes, 8 * i, entries[i].offset);
        PutU32(bytes, 8 * i + 4, entries[i].size);
    }
    return bytes;
}

TEST(CabFile, Table_ReadsFourBigEndianEntries)
{
    // Written out by hand instead of through Table, so the byte order is tested independently of
    // PutU32. Entry 1 starts where entry 0 ends: 0x20 + 0x72092 = 0x720B2.
    const std::vector<uint8_t> bytes = {
        0x00, 0x00, 0x00, 0x20, 0x00, 0x07, 0x20, 0x92, // entry 0: offset 0x20, size 0x72092
        0x00, 0x07, 0x20, 0xB2, 0x00, 0x02, 0xF0, 0xD6, // entry 1: offset 0x720B2, size 0x2F0D6
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // entry 2: unused
        0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78, // entry 3: offset 0xFFFFFFFF: unused
    };
    // The object points into `bytes` and makes no copy, as the GetData check shows, so the vector
    // must outlive it.
    const CCabFile cab(bytes.data(), bytes.size());
    EXPECT_EQ(cab.GetOffset(0), 0x20u);
    EXPECT_EQ(cab.GetSize(0), 0x72092u);
    EXPECT_EQ(cab.GetOffset(1), 0x720B2u);
    EXPECT_EQ(cab.GetSize(1), 0x2F0D6u);
    EXPECT_EQ(cab.GetOffset(2), 0u);
    EXPECT_EQ(cab.GetSize(2), 0u);
    EXPECT_EQ(cab.GetOffset(3), 0xFFFFFFFFu);
    EXPECT_EQ(cab.GetSize(3), 0x12345678u);
    EXPECT_TRUE(cab.IsInUse(0));
    EXPECT_TRUE(cab.IsInUse(1));
    // Entry 2 is unused by its size, entry 3 by its offset; the getters still return entry 3's raw
    // values.
    EXPECT_FALSE(cab.IsInUse(2));
    EXPECT_FALSE(cab.IsInUse(3));
    EXPECT_EQ(cab.GetData(), bytes.data());
    EXPECT_EQ(cab.GetLength(), bytes.size());
}

TEST(CabFile, EntryInUse_DependsOnOffsetAndSize)
{
    struct SCase {
        uint32_t offset;
        uint32_t size;
        bool inUse;
    };
    // An entry is unused when its offset is 0xFFFFFFFF or its size is 0 or 0xFFFFFFFF. 0xFFFFFFFE
    // is an ordinary value in both fields.
    const SCase cases[] = {
        {0x20, 1, true},
        {0, 5, true}, // offset 0 is allowed by the table; the check refuses it for entry 0
        {0xFFFFFFFE, 0xFFFFFFFE, true},
        {0xFFFFFFFF, 5, false},
        {0xFFFFFFFF, 0xFFFFFFFF, false},
        {0xFFFFFFFF, 0, false},
        {0x20, 0, false},
        {0x20, 0xFFFFFFFF, false},
    };
    for (const SCase& c : cases) {
        // The container is just the 32-byte table, so an entry at 0x20 already lies past its end
        // and is valid all the same; the length is IsInside's business.
        const auto bytes = Table({SEntry{c.offset, c.size}, kUnused, kUnused, kUnused});
        const CCabFile cab(bytes.data(), bytes.size());
        EXPECT_EQ(cab.IsInUse(0), c.inUse) << std::hex << c.offset << "/" << c.size;
        EXPECT_EQ(cab.IsValid(), c.inUse) << "a single entry is valid exactly when in use";
    }
}

TEST(CabFile, Validate_OverlapRules)
{
    struct SCase {
        const char* name;
        std::array<SEntry, 4> entries;
        // The return value of Validate: 0 when the table is good, 1 when no entry is in use or two
        // used entries overlap.
        int expected;
    };
    // An entry covers offset up to, but not including, offset + size. 0x20 + 0x10 = 0x30, so a
    // neighbour at 0x2F shares a byte and one at 0x30 only touches. Order in the table does not
    // matter, and each pair counts, not just neighbours.
    const SCase cases[] = {
        {"all unused", {kUnused, kUnused, kUnused, kUnused}, 1},
        {"all offsets 0xFFFFFFFF", {SEntry{0xFFFFFFFF, 9}, SEntry{0xFFFFFFFF, 9}, SEntry{0xFFFFFFFF, 9}, SEntry{0xFFFFFFFF, 9}}, 1},
        {"one entry", {SEntry{0x20, 0x10}, kUnused, kUnused, kUnused}, 0},
        {"only entry 3", {kUnused, kUnused, kUnused, SEntry{0x20, 0x10}}, 0},
        {"0 and 1 share one byte", {SEntry{0x20, 0x10}, SEntry{0x2F, 0x10}, kUnused, kUnused}, 1},
        {"0 and 1 touch", {SEntry{0x20, 0x10}, SEntry{0x30, 0x10}, kUnused, kUnused}, 0},
        {"touch, out of address order", {SEntry{0x30, 0x10}, SEntry{0x20, 0x10}, kUnused, kUnused}, 0},
        {"overlap, out of address order", {SEntry{0x30, 0x10}, SEntry{0x21, 0x10}, kUnused, kUnused}, 1},
        {"1 inside 0", {SEntry{0x20, 0x100}, SEntry{0x40, 0x10}, kUnused, kUnused}, 1},
        {"same start", {SEntry{0x20, 0x1}, SEntry{0x20, 0x100}, kUnused, kUnused}, 1},
        {"0 and 3 overlap", {SEntry{0x20, 0x10}, SEntry{0x30, 0x10}, SEntry{0x40, 0x10}, SEntry{0x2F, 0x1}}, 1},
        {"four touching", {SEntry{0x20, 0x10}, SEntry{0x30, 0x10}, SEntry{0x40, 0x10}, SEntry{0x50, 0x10}}, 0},
        {"overlap with an unused entry ignored", {SEntry{0x20, 0x10}, SEntry{0xFFFFFFFF, 0x10}, SEntry{0x20, 0}, SEntry{0x20, 0xFFFFFFFF}}, 0},
        // The last byte of entry 0 is 0x1000000FF: in 32 bits it would wrap to
        // 0xFF and the overlap with entry 1 would go unseen.
        {"overlap past 4 GiB", {SEntry{0xFFFFFF00, 0x200}, SEntry{0xFFFFFFF0, 0x1}, kUnused, kUnused}, 1},
        {"no overlap past 4 GiB", {SEntry{0xFFFFFF00, 0x200}, SEntry{0x100, 0x10}, kUnused, kUnused}, 0},
    };
    for (const SCase& c : cases) {
        const auto bytes = Table(c.entries);
        const CCabFile cab(bytes.data(), bytes.size());
        EXPECT_EQ(cab.Validate(), c.expected) << c.name;
        EXPECT_EQ(cab.IsValid(), c.expected == 0) << c.name;
    }
}

TEST(CabFile, ShorterThanTable_IsInvalidAndReadsNothing)
{
    // Valid at its full 32 bytes, so a failure below can only come from the length.
    const auto full = Table({SEntry{0x20, 0x10}, SEntry{0x30, 0x10}, kUnused, kUnused});
    for (size_t length = 0; length < 32; ++length) {
        // An exact-size copy: a read of byte `length` would be out of bounds.
        const auto bytes = ImageTest::Slice(full, 0, length);
        const CCabFile cab(length ? bytes.data() : nullptr, length);
        EXPECT_FALSE(cab.IsValid()) << length;
        EXPECT_FALSE(cab.IsInUse(0)) << length;
        // A short table yields the unused marker even from length 8 on, when entry 0's own bytes
        // are all there.
        EXPECT_EQ(cab.GetOffset(0), 0xFFFFFFFFu) << length;
    }
}

TEST(CabFile, IsInside_EntryMustEndWithinContainer)
{
    struct SCase {
        SEntry entry;
        bool inside;
    };
    // The container is 0x80 bytes long: 0x20 + 0x60 = 0x80 just fits. In 32 bits the last two sums
    // would wrap to 0x10 and 0x8 and seem to fit.
    const SCase cases[] = {
        {SEntry{0x20, 0x60}, true},         // ends at the last byte
        {SEntry{0x20, 0x61}, false},        // one byte past
        {SEntry{0x7F, 0x1}, true},
        {SEntry{0x80, 0x1}, false},         // starts at the end
        {SEntry{0xFFFFFFF0, 0x20}, false},  // offset + size wraps 32 bits
        {SEntry{0x10, 0xFFFFFFF8}, false},
    };
    for (const SCase& c : cases) {
        const auto bytes = Table({c.entry, kUnused, kUnused, kUnused}, 0x80);
        const CCabFile cab(bytes.data(), bytes.size());
        EXPECT_EQ(cab.IsInside(0), c.inside) << std::hex << c.entry.offset << "/" << c.entry.size;
    }
}

TEST(CabFile, IndexBeyondFour_IsUnused)
{
    const auto bytes = Table({SEntry{0x20, 0x10}, kUnused, kUnused, kUnused});
    const CCabFile cab(bytes.data(), bytes.size());
    // An index past the table reads as an unused entry, offset 0xFFFFFFFF and size 0, and not as
    // the bytes that follow.
    EXPECT_EQ(cab.GetOffset(4), 0xFFFFFFFFu);
    EXPECT_EQ(cab.GetSize(4), 0u);
    EXPECT_FALSE(cab.IsInUse(4));
    EXPECT_FALSE(cab.IsInside(100));
}

} // namespace
