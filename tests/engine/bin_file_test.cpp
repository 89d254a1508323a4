/*
 * Checks how CBinFile parses and validates one BIN file, and which fault Check reports for each
 * broken rule. The fixture cuts BIN file 0 out of the reference image once, and every test starts
 * from its own copy in `bin`. A typical case restores that copy, changes a few bytes, calls Seal
 * to make the header checksum right again and compares the result of Check. Without the Seal step
 * the header checksum would fail first and hide the rule under test. Tests that change bytes
 * outside the checksummed range, or that test the checksum itself, leave it out.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/bin_file.h"
#include "engine/image_test_support.h"
#include "lumo-image/image_builder.h"

namespace {

using Fault = CBinFile::Fault;
using ImageTest::GetU32;
using ImageTest::PutU32;
using ImageTest::RecordAt;

// Record fields, from the start of a record.
constexpr size_t kName = 0, kOffset = 4, kSize = 8, kAddress = 12, kChecksum = 16, kCompressedSize = 20,
                 kCompressedChecksum = 24;
// Record indices in the reference image; Check reports the same numbers through its `section`
// argument.
constexpr size_t kSra0 = 0, kSra1 = 1, kCode = 2;

class BinFileTest : public ::testing::Test {
public:
    // BIN file 0 of the reference image, in a buffer of exactly its size.
    static void SetUpTestSuite()
    {
        // The first two words of the image are entry 0's offset and size in the container table.
        const auto image = LumoImage::BuildImage();
        s_bin = ImageTest::Slice(image, GetU32(image, 0), GetU32(image, 4));
    }
    static void TearDownTestSuite() { s_bin.clear(); }

    // GoogleTest builds a new fixture object for each test, so edits never reach the next test.
    // Loops inside one test have to assign s_bin again themselves.
    std::vector<uint8_t> bin = s_bin;

    // Checks `bytes` rather than `bin`, so a test can pass a changed or shortened copy. `section`,
    // when given, receives the index of the section at fault.
    Fault CheckOf(const std::vector<uint8_t>& bytes, size_t* section = nullptr) const
    {
        return CBinFile(bytes.data(), bytes.size()).Check(section);
    }
    // Call after the last edit to header bytes from 8 on; an edit made later makes the checksum
    // stale again.
    void Seal() { LumoImage::SealBinHeader(bin.data()); }
    // Writes exactly four characters without a terminator, so `name` must have at least four. The
    // header is not sealed here.
    void SetName(size_t record, const char* name)
    {
        for (size_t i = 0; i < 4; ++i)
            bin[RecordAt(record) + kName + i] = static_cast<uint8_t>(name[i]);
    }
    // Reads the raw bytes of `bin` as they are now, without CBinFile, which gives the tests a
    // second opinion on what the parser returns.
    uint32_t Field(size_t record, size_t field) const { return GetU32(bin, RecordAt(record) + field); }

    static std::vector<uint8_t> s_bin;
};

std::vector<uint8_t> BinFileTest::s_bin;

TEST_F(BinFileTest, ReferenceBinFile0_ValidatesWithItsFields)
{
    const CBinFile file(bin.data(), bin.size());
    EXPECT_EQ(file.Check(), Fault::None);
    EXPECT_TRUE(file.Validate());
    EXPECT_EQ(file.GetVersion(), 112);
    EXPECT_EQ(file.GetBuild(), 182);
    EXPECT_EQ(file.GetFormatVersion(), 1);
    EXPECT_EQ(file.GetSectionCount(), 3);
    EXPECT_EQ(file.GetData(), bin.data());
    EXPECT_EQ(file.GetLength(), 0x72092u);

    struct SExpected {
        const char* name;
        uint32_t address;
        bool compressed;
    };
    const SExpected expected[] = {
        {"SRA0", 0x20000000, false}, {"SRA1", 0x20000800, false}, {"CODE", 0x30000400, true}};
    for (size_t i = 0; i < 3; ++i) {
        const CBinSection& s = file.GetSection(i);
        EXPECT_EQ(s.GetName(), expected[i].name);
        EXPECT_EQ(s.GetAddress(), expected[i].address);
        EXPECT_EQ(s.IsCompressed(), expected[i].compressed);
        // These fields are compared with the raw record, so the test does not depend on the sizes
        // and checksums the builder happens to produce.
        EXPECT_EQ(s.GetOffset(), Field(i, kOffset));
        EXPECT_EQ(s.GetSize(), Field(i, kSize));
        EXPECT_EQ(s.GetChecksum(), Field(i, kChecksum));
        EXPECT_EQ(s.GetCompressedSize(), Field(i, kCompressedSize));
        EXPECT_EQ(s.GetCompressedChecksum(), Field(i, kCompressedChecksum));
        EXPECT_TRUE(file.SectionChecksumMatches(i));
    }
    const CBinSection& code = file.GetSection(kCode);
    // For a compressed section the stored size and checksum are the compressed pair; GetSize is
    // the larger, unpacked size.
    EXPECT_EQ(code.GetStoredSize(), code.GetCompressedSize());
    EXPECT_EQ(code.GetStoredChecksum(), code.GetCompressedChecksum());
    EXPECT_GT(code.GetSize(), code.GetCompressedSize());
    EXPECT_EQ(file.GetSection(16).GetName(), std::string(4, '\0')) << "beyond 16: an empty record";
}

TEST_F(BinFileTest, ErasedHeader_IsInvalidEvenWhenChecksumMatches)
{
    for (size_t i = 0; i < 8; ++i)
        bin[i] = 0xFF;
    // headerChecksum now reads 0xFFFF; make bytes 8..723 sum to 0 modulo
    // 65536 by filling the unused records, so only the erased rule fails.
    unsigned sum = 0;
    // The header checksum covers bytes 8 to 723, so the first eight bytes stay out of the sum.
    for (size_t i = 8; i < CBinFile::kHeaderSize; ++i)
        sum += bin[i];
    // The distance to the next multiple of 65536. A sum of 0x12345 leaves 0x2345 and needs 0xDCBB;
    // the outer modulo turns 0x10000 into 0 when the sum is already a multiple.
    unsigned needed = (0x10000 - sum % 0x10000) % 0x10000;
    // Spreads the amount over records 3 to 15, at most 255 per byte. The largest need, 65535,
    // takes 257 of the 572 bytes there. Storing equals adding only while those bytes are zero,
    // which the assertion below confirms.
    for (size_t i = RecordAt(3); i < CBinFile::kHeaderSize && needed > 0; ++i) {
        const unsigned add = needed < 0xFF ? needed : 0xFF;
        bin[i] = static_cast<uint8_t>(add);
        needed -= add;
    }
    const CBinFile file(bin.data(), bin.size());
    // Without this precondition an invalid result could come from the checksum instead of the
    // erased rule.
    ASSERT_TRUE(file.HeaderChecksumMatches());
    EXPECT_EQ(file.Check(), Fault::Erased);

    // Seven bytes of 0xFF are not an erased header: the format byte fails.
    bin[3] = 0xFE;
    EXPECT_EQ(CheckOf(bin), Fault::FormatVersion);
}

TEST_F(BinFileTest, ChangedHeaderByteFrom8To723_FailsHeaderChecksum)
{
    // Both ends of the covered range, the section count, and used and unused records: record 15
    // counts in the checksum although the image has three sections.
    const size_t positions[] = {8, 18, 19, RecordAt(0), RecordAt(kCode) + kAddress, RecordAt(15), 723};
    for (const size_t at : positions) {
        std::vector<uint8_t> changed = bin;
        // Flipping the lowest bit changes the byte sum by exactly one, so the old checksum cannot
        // match. Seal is left out on purpose.
        changed[at] ^= 0x01;
        EXPECT_EQ(CheckOf(changed), Fault::HeaderChecksum) << "byte " << at;
    }
}

TEST_F(BinFileTest, ChangedVersionOrBuild_KeepsHeaderValid)
{
    // Version is in bytes 0 and 1, build in 4 and 5, all outside the checksum. Byte 2 is missing
    // because it is the format version, which has a rule of its own.
    const size_t positions[] = {0, 1, 3, 4, 5};
    for (const size_t at : positions) {
        std::vector<uint8_t> changed = bin;
        changed[at] ^= 0x5A;
        EXPECT_EQ(CheckOf(changed), Fault::None) << "byte " << at;
    }
    // Big-endian: 0x01, 0x13 reads as 0x113.
    bin[0] = 0x01;
    bin[1] = 0x13;
    bin[4] = 0x00;
    bin[5] = 0x05;
    const CBinFile file(bin.data(), bin.size());
    EXPECT_EQ(file.GetVersion(), 0x113);
    EXPECT_EQ(file.GetBuild(), 5);
}

TEST_F(BinFileTest, FormatVersionOtherThan1_IsInvalid)
{
    for (const uint8_t format : {0, 2, 0xFF}) {
        std::vector<uint8_t> changed = bin;
        changed[2] = format; // not covered by the header checksum
        EXPECT_EQ(CheckOf(changed), Fault::FormatVersion) << int{format};
    }
}

TEST_F(BinFileTest, CodeSectionRules)
{
    struct SCase {
        const char* name;
        // Gets the whole fixture, so a case can use SetName as well as write to `bin` directly.
        std::function<void(BinFileTest&)> change;
        Fault expected;
    };
    // Exactly one CODE must lie within the section count, which is byte 19. With a count of 2,
    // CODE in record 2 is no longer seen; with the usual 3, an extra CODE in record 3 is ignored.
    // Of the two addresses at the top of the range, only 0xFFFFFFFF is refused.
    const SCase cases[] = {
        {"no CODE", [](BinFileTest& t) { t.SetName(kCode, "CODF"); }, Fault::CodeSection},
        {"lower-case code", [](BinFileTest& t) { t.SetName(kCode, "code"); }, Fault::CodeSection},
        {"two CODE", [](BinFileTest& t) { t.SetName(kSra0, "CODE"); }, Fault::CodeSection},
        {"CODE address 0xFFFFFFFF",
         [](BinFileTest& t) { PutU32(t.bin, RecordAt(kCode) + kAddress, 0xFFFFFFFF); }, Fault::CodeSection},
        {"CODE address 0xFFFFFFFE",
         [](BinFileTest& t) { PutU32(t.bin, RecordAt(kCode) + kAddress, 0xFFFFFFFE); }, Fault::None},
        {"CODE past the section count", [](BinFileTest& t) { t.bin[19] = 2; }, Fault::CodeSection},
        {"second CODE in an unused record", [](BinFileTest& t) { t.SetName(3, "CODE"); }, Fault::None},
        {"no sections", [](BinFileTest& t) { t.bin[19] = 0; }, Fault::CodeSection},
    };
    for (const SCase& c : cases) {
        // Each case starts from the untouched file; otherwise the changes would pile up.
        bin = s_bin;
        c.change(*this);
        Seal();
        EXPECT_EQ(CheckOf(bin), c.expected) << c.name;
    }
}

TEST_F(BinFileTest, SectionNameBytes_MustBePrintable)
{
    struct SCase {
        uint8_t byte;
        Fault expected;
    };
    // The accepted range is 0x20 to 0x7E; the cases include both ends and their outer neighbours
    // 0x1F and 0x7F.
    const SCase cases[] = {{0x1F, Fault::SectionName}, {0x7F, Fault::SectionName}, {0x00, Fault::SectionName},
                           {0x80, Fault::SectionName}, {0xFF, Fault::SectionName}, {0x20, Fault::None},
                           {0x7E, Fault::None}};
    for (const SCase& c : cases) {
        bin = s_bin;
        // The last character of SRA1's name. No rule asks for a section called SRA1, so a
        // different printable character leaves the file valid.
        bin[RecordAt(kSra1) + 3] = c.byte;
        Seal();
        // 99 is no possible section index, so a match below shows that Check really wrote one.
        size_t section = 99;
        EXPECT_EQ(CheckOf(bin, &section), c.expected) << int{c.byte};
        if (c.expected != Fault::None) {
            EXPECT_EQ(section, kSra1);
        }
    }
}

TEST_F(BinFileTest, CorruptedStoredByte_FailsItsSectionChecksum)
{
    struct SCase {
        size_t section;
        bool last; // first or last stored byte
    };
    for (const SCase c : {SCase{kSra0, false}, SCase{kSra1, true}, SCase{kCode, false}, SCase{kCode, true}}) {
        bin = s_bin;
        // The last stored byte is at offset + stored size - 1; GetStoredSize picks the compressed
        // size for CODE and the plain size for the others.
        const size_t at = Field(c.section, kOffset)
            + (c.last ? CBinFile(bin.data(), bin.size()).GetSection(c.section).GetStoredSize() - 1 : 0);
        // Stored bytes are not part of the header checksum, so no Seal is needed. The flip changes
        // the sum by 64, which the section checksum has to notice.
        bin[at] ^= 0x40;
        size_t section = 99;
        EXPECT_EQ(CheckOf(bin, &section), Fault::SectionChecksum) << c.section << (c.last ? " last" : " first");
        EXPECT_EQ(section, c.section);
        EXPECT_FALSE(CBinFile(bin.data(), bin.size()).SectionChecksumMatches(c.section));
    }
}

TEST_F(BinFileTest, FieldsNotCoveringStoredBytes_AreNotConsulted)
{
    // A compressed section is checked against compressedChecksum only; an
    // uncompressed one against checksum only.
    struct SCase {
        const char* name;
        size_t record;
        size_t field;
        uint32_t value;
    };
    // CODE passes even with size 0xFFFFFFFF, because bounds are judged by the compressed size. The
    // last case keeps the low 16 bits of the checksum and replaces the rest, so only those low
    // bits can be compared.
    const SCase cases[] = {
        {"CODE checksum", kCode, kChecksum, 0x12345678},
        {"CODE size", kCode, kSize, 0xFFFFFFFF},
        {"SRA0 compressedChecksum", kSra0, kCompressedChecksum, 0x12345678},
        {"CODE compressedChecksum upper half", kCode, kCompressedChecksum,
         (Field(kCode, kCompressedChecksum) & 0xFFFF) | 0x5A5A0000},
    };
    for (const SCase& c : cases) {
        bin = s_bin;
        PutU32(bin, RecordAt(c.record) + c.field, c.value);
        Seal();
        EXPECT_EQ(CheckOf(bin), Fault::None) << c.name;
    }
    // Restored first, because Field on the next line reads the current bytes.
    bin = s_bin;
    PutU32(bin, RecordAt(kCode) + kCompressedChecksum, Field(kCode, kCompressedChecksum) ^ 1);
    Seal();
    EXPECT_EQ(CheckOf(bin), Fault::SectionChecksum) << "low 16 bits of compressedChecksum do count";
}

TEST_F(BinFileTest, SectionBounds_CheckedBeforeAnyRead)
{
    const uint32_t codeOffset = Field(kCode, kOffset);
    const uint32_t codeStored = Field(kCode, kCompressedSize);
    // The cases below count on this layout: one byte more still fits, two do not.
    ASSERT_EQ(uint64_t{codeOffset} + codeStored + 1, bin.size()) << "one pad byte after CODE";
    struct SCase {
        const char* name;
        size_t record;
        size_t field;
        uint32_t value;
        Fault expected;
    };
    // The SRA1 size is 2^32 minus its offset, so a 32-bit sum of the two would be 0 and look
    // harmless. The CODE offset 0xFFFFFFFF wraps in the same way; the end has to be computed in
    // wider arithmetic.
    const SCase cases[] = {
        // The pad byte is 0, so taking it into CODE keeps the sum.
        {"CODE up to the last byte", kCode, kCompressedSize, codeStored + 1, Fault::None},
        {"CODE one byte past the end", kCode, kCompressedSize, codeStored + 2, Fault::SectionBounds},
        {"CODE offset wraps 32 bits", kCode, kOffset, 0xFFFFFFFF, Fault::SectionBounds},
        {"CODE offset at the end", kCode, kOffset, static_cast<uint32_t>(bin.size()), Fault::SectionBounds},
        {"SRA0 size 0xFFFFFFFF", kSra0, kSize, 0xFFFFFFFF, Fault::SectionBounds},
        {"SRA1 size 4 GiB minus offset", kSra1, kSize, 0xFFFFFFFF - Field(kSra1, kOffset) + 1,
         Fault::SectionBounds},
    };
    for (const SCase& c : cases) {
        bin = s_bin;
        PutU32(bin, RecordAt(c.record) + c.field, c.value);
        Seal();
        size_t section = 99;
        EXPECT_EQ(CheckOf(bin, &section), c.expected) << c.name;
        if (c.expected != Fault::None) {
            EXPECT_EQ(section, c.record) << c.name;
        }
    }
}

TEST_F(BinFileTest, TruncatedBinFile_FailsWithoutReadingPastItsEnd)
{
    // The header still claims the whole CODE section.
    const size_t lengths[] = {CBinFile::kHeaderSize, CBinFile::kHeaderSize + 1, 0x1000, bin.size() - 2};
    for (const size_t length : lengths) {
        // The copy is exactly `length` bytes long, so a read past the cut leaves the buffer, where
        // a memory checker can see it.
        const auto cut = ImageTest::Slice(bin, 0, length);
        EXPECT_EQ(CheckOf(cut), Fault::SectionBounds) << length;
    }
}

TEST_F(BinFileTest, SectionCountAbove16_IsInvalid)
{
    for (const uint8_t count : {17, 100, 255}) {
        bin = s_bin;
        bin[19] = count;
        Seal();
        const CBinFile file(bin.data(), bin.size());
        EXPECT_EQ(file.Check(), Fault::SectionCount) << int{count};
        // The getter reports the raw count even when Check refuses it, so a caller must not loop
        // on it before checking.
        EXPECT_EQ(file.GetSectionCount(), count);
    }
}

TEST_F(BinFileTest, SixteenSections_AreAllChecked)
{
    // Records 3 to 15 as empty uncompressed sections: zero bytes sum to 0,
    // so a checksum of 0xFFFF matches; the last one gets a wrong checksum.
    for (size_t r = 3; r < 16; ++r) {
        SetName(r, "PAD_");
        PutU32(bin, RecordAt(r) + kOffset, CBinFile::kHeaderSize);
        PutU32(bin, RecordAt(r) + kChecksum, 0xFFFF);
    }
    bin[19] = 16;
    Seal();
    EXPECT_EQ(CheckOf(bin), Fault::None);
    // Only the last record is wrong now, so reporting 15 proves that the check gets through all
    // sixteen.
    PutU32(bin, RecordAt(15) + kChecksum, 0xFFFE);
    Seal();
    size_t section = 99;
    EXPECT_EQ(CheckOf(bin, &section), Fault::SectionChecksum);
    EXPECT_EQ(section, 15u);
}

TEST_F(BinFileTest, ShorterThanHeader_IsTooShort)
{
    // 723 is one byte short of a header. Eight bytes already contain version and build, yet the
    // getters below must still return 0: a short header is not read in part.
    for (const size_t length : {size_t{0}, size_t{8}, CBinFile::kHeaderSize - 1}) {
        const auto cut = ImageTest::Slice(bin, 0, length);
        // Length 0 goes with a null pointer, so the class must accept that pair without reading.
        const CBinFile file(length ? cut.data() : nullptr, length);
        EXPECT_EQ(file.Check(), Fault::TooShort) << length;
        EXPECT_FALSE(file.Validate());
        EXPECT_EQ(file.GetVersion(), 0);
        EXPECT_EQ(file.GetSectionCount(), 0);
        EXPECT_FALSE(file.HeaderChecksumMatches());
        EXPECT_FALSE(file.SectionInside(0));
    }
}

} // namespace
