/*
 * Checks the examination of a whole image: the container table first, then entry 0, then the BIN
 * file it names. Check runs CheckImage with a recording progress object and returns the result,
 * the recorded calls and the version, so a test can compare everything a caller would see.
 * ExamineImage is also called directly, for the fault alone. A good image reports one version
 * line; a bad one reports a status, then a message, and leaves the caller's version untouched.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/image_check.h"
#include "engine/image_test_support.h"
#include "lumo-image/image_builder.h"

namespace {

using ImageTest::CRecordingProgress;
using ImageTest::GetU32;
using ImageTest::PutU32;

// The expected texts are compared letter by letter, so status and message each have their own
// constant. The prefix names the kind of call that was recorded.
const std::string kNotValidateStatus = "status: ERROR: Resource CAB-file does not validate.";
const std::string kNotValidateMessage = "message: ERROR: Resource CAB-file does note validate.";
const std::string kParseStatus = "status: ERROR: Resource CAB-file parse error.";
const std::string kParseMessage = "message: ERROR: Resource CAB-file parse error.";
const std::string kBrokenStatus = "status: ERROR: OS BinFile seems broken. Checksum does not match.";
const std::string kBrokenMessage = "message: ERROR: OS BinFile seems broken. Checksum does not match.";

class ImageCheckTest : public ::testing::Test {
public:
    // Built once for the whole suite; tests that change the image work on a copy.
    static void SetUpTestSuite() { s_reference = LumoImage::BuildImage(); }
    static void TearDownTestSuite() { s_reference.clear(); }

    static std::vector<uint8_t> s_reference;
};

std::vector<uint8_t> ImageCheckTest::s_reference;

struct SOutcome {
    bool ok;
    std::vector<std::string> calls;
    SImageVersion version;
};

SOutcome Check(const std::vector<uint8_t>& image)
{
    CRecordingProgress progress;
    // Arbitrary start values that differ from those of the test images, so a failure that
    // overwrites the version shows up.
    SImageVersion version{7, 9};
    // An empty image is passed as a null pointer with length 0.
    const bool ok = CheckImage(image.empty() ? nullptr : image.data(), image.size(), progress, version);
    return {ok, progress.calls, version};
}

TEST_F(ImageCheckTest, ReferenceImage_ValidatesAndShowsV112)
{
    ASSERT_EQ(s_reference.size(), 659848u);
    const SOutcome outcome = Check(s_reference);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.calls, std::vector<std::string>{"version: v1.12"});
    EXPECT_EQ(outcome.version.version, 112);
    EXPECT_EQ(outcome.version.build, 182);

    SImageVersion examined;
    EXPECT_EQ(ExamineImage(s_reference.data(), s_reference.size(), &examined), ImageFault::None);
    EXPECT_EQ(examined.version, 112);
    EXPECT_EQ(examined.build, 182);
}

TEST_F(ImageCheckTest, OddVersion_ShowsBuild)
{
    LumoImage::SBuildOptions options;
    options.version = 113;
    options.build = 5;
    const SOutcome outcome = Check(LumoImage::BuildImage(options));
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.calls, std::vector<std::string>{"version: v1.13, build 5"});
    EXPECT_EQ(outcome.version.version, 113);
    EXPECT_EQ(outcome.version.build, 5);
}

TEST_F(ImageCheckTest, Failures_ReportStatusThenMessageAndKeepVersion)
{
    // Offsets of the two BIN files, from table entries 0 and 1.
    const uint32_t bin0 = GetU32(s_reference, 0);
    const uint32_t bin1 = GetU32(s_reference, 8);
    struct SCase {
        const char* name;
        // Takes the image by value, so each case edits its own copy and s_reference stays whole.
        std::function<std::vector<uint8_t>(std::vector<uint8_t>)> make;
        ImageFault fault;
    };
    // Each case has to get past the earlier checks to reach its own. "Past the end" first clears
    // entry 1's size, or the overlap would be reported instead. With size 0 in entry 0, entry 1
    // keeps the table valid, but the OS entry is missing. 723 is one byte less than a BIN header.
    // 0xFFFFFF00 + 0x1000 would wrap to 0xF00 and seem to fit. The byte at bin1 - 1 is padding, so
    // bin1 - 2 is the last of CODE.
    const SCase cases[] = {
        {"no bytes", [](auto) { return std::vector<uint8_t>(); }, ImageFault::ContainerInvalid},
        {"31 bytes", [](auto i) { i.resize(31); return i; }, ImageFault::ContainerInvalid},
        {"all entries unused", [](auto i) { PutU32(i, 4, 0); PutU32(i, 12, 0); return i; },
         ImageFault::ContainerInvalid},
        {"entries 0 and 1 share a byte", [](auto i) { PutU32(i, 4, GetU32(i, 4) + 1); return i; },
         ImageFault::ContainerInvalid},
        {"entry 0 at offset 0", [](auto i) { PutU32(i, 0, 0); PutU32(i, 4, 0x20); return i; },
         ImageFault::ContainerParse},
        {"entry 0 offset 0xFFFFFFFF", [](auto i) { PutU32(i, 0, 0xFFFFFFFF); return i; },
         ImageFault::ContainerParse},
        {"entry 0 size 0", [](auto i) { PutU32(i, 4, 0); return i; }, ImageFault::ContainerParse},
        {"entry 0 of 723 bytes", [](auto i) { PutU32(i, 4, 723); return i; }, ImageFault::ContainerParse},
        {"entry 0 past the end",
         [](auto i) { PutU32(i, 12, 0); PutU32(i, 4, static_cast<uint32_t>(i.size())); return i; },
         ImageFault::ContainerParse},
        {"entry 0 wraps 32 bits", [](auto i) { PutU32(i, 0, 0xFFFFFF00); PutU32(i, 4, 0x1000); return i; },
         ImageFault::ContainerParse},
        {"BIN 0 header byte changed", [bin0](auto i) { i[bin0 + 100] ^= 1; return i; },
         ImageFault::BinFileBroken},
        {"BIN 0 last CODE byte changed", [bin1](auto i) { i[bin1 - 2] ^= 1; return i; },
         ImageFault::BinFileBroken},
        {"BIN 0 erased", [bin0](auto i) { for (int k = 0; k < 8; ++k) i[bin0 + k] = 0xFF; return i; },
         ImageFault::BinFileBroken},
    };
    // Indexed by the numeric value of ImageFault, so the rows must follow the order of the enum;
    // the first, for None, is empty and not used by these cases.
    const std::vector<std::string> expected[] = {
        {},
        {kNotValidateStatus, kNotValidateMessage},
        {kParseStatus, kParseMessage},
        {kBrokenStatus, kBrokenMessage},
    };
    for (const SCase& c : cases) {
        const std::vector<uint8_t> image = c.make(s_reference);
        // The version pointer may be null when only the fault is wanted.
        EXPECT_EQ(ExamineImage(image.data(), image.size(), nullptr), c.fault) << c.name;
        const SOutcome outcome = Check(image);
        EXPECT_FALSE(outcome.ok) << c.name;
        EXPECT_EQ(outcome.calls, expected[static_cast<int>(c.fault)]) << c.name;
        EXPECT_EQ(outcome.version.version, 7) << c.name << ": version kept";
        EXPECT_EQ(outcome.version.build, 9) << c.name << ": build kept";
    }
}

TEST_F(ImageCheckTest, TruncatedImage_FailsByWhereItEnds)
{
    // Entry 0 ends at 0x720B2; entry 1 is never examined beyond the table.
    struct SCase {
        size_t length;
        ImageFault fault;
    };
    // 32 bytes complete the table, but entry 0 must also fit as a whole: 0x20 + 0x72092 = 0x720B2.
    // One byte less fails although only padding is lost; from there on the image passes, even with
    // entry 1 cut off.
    const SCase cases[] = {
        {1, ImageFault::ContainerInvalid},
        {31, ImageFault::ContainerInvalid},
        {32, ImageFault::ContainerParse},
        {0x20 + 723, ImageFault::ContainerParse},
        {0x20 + 724, ImageFault::ContainerParse},
        {0x720B1, ImageFault::ContainerParse},
        {0x720B2, ImageFault::None},
        {0x720B3, ImageFault::None},
        {659848 - 1, ImageFault::None},
    };
    for (const SCase& c : cases) {
        const auto cut = ImageTest::Slice(s_reference, 0, c.length);
        EXPECT_EQ(ExamineImage(cut.data(), cut.size(), nullptr), c.fault) << c.length;
    }
}

TEST_F(ImageCheckTest, BrokenBinFile1_IsNotExamined)
{
    std::vector<uint8_t> image = s_reference;
    const uint32_t bin1 = GetU32(image, 8);
    // Either change would make BIN file 0 invalid; in BIN file 1 they must have no effect on the
    // result or the reported version.
    image[bin1 + 2] = 7;      // format version
    image[bin1 + 1000] ^= 1;  // a stored byte
    const SOutcome outcome = Check(image);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.calls, std::vector<std::string>{"version: v1.12"});
}

TEST_F(ImageCheckTest, Entry0AfterEntry1_IsStillTheOs)
{
    // Swap the table's entries: entry 0 now names the second BIN file.
    std::vector<uint8_t> image = s_reference;
    // Swaps the two eight-byte entries and leaves the BIN files in place. Entry 0 then points
    // behind entry 1, so the OS is chosen by table index and not by position.
    for (size_t i = 0; i < 8; ++i)
        std::swap(image[i], image[8 + i]);
    const SOutcome outcome = Check(image);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.calls, std::vector<std::string>{"version: v0.30"});
    EXPECT_EQ(outcome.version.version, 30);
    EXPECT_EQ(outcome.version.build, 36);
}

TEST(ImageFaultTexts, StatusAndMessageTexts)
{
    struct SCase {
        ImageFault fault;
        const char* status;
        const char* message;
    };
    const SCase cases[] = {
        {ImageFault::None, "", ""},
        {ImageFault::ContainerInvalid, "ERROR: Resource CAB-file does not validate.",
         "ERROR: Resource CAB-file does note validate."},
        {ImageFault::ContainerParse, "ERROR: Resource CAB-file parse error.", "ERROR: Resource CAB-file parse error."},
        {ImageFault::BinFileBroken, "ERROR: OS BinFile seems broken. Checksum does not match.",
         "ERROR: OS BinFile seems broken. Checksum does not match."},
    };
    // Compares the texts directly, without the prefixes that the recording adds in the tests
    // above.
    for (const SCase& c : cases) {
        EXPECT_EQ(ImageFaultStatusText(c.fault).ToStdString(), c.status);
        EXPECT_EQ(ImageFaultMessageText(c.fault).ToStdString(), c.message);
    }
}

} // namespace
