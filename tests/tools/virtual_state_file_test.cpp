// lumo-virtual's state file: what is written reads back the same, every
// damaged or foreign file is refused with a reason, and saving replaces the
// file whole or not at all.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/temp_dir.h"
#include "emulator/device/instrument.h"
#include "emulator/device/instrument_inspection.h"
#include "lumo-virtual/state_file.h"
#include "lumo-virtual/virtual_options.h"

namespace {

namespace fs = std::filesystem;
using LumoTest::TempDir;
using LumoTest::ReadAll;
using Lumo::Emulator::SInstrumentState;
using Lumo::Virtual::CStateFile;

// A small flash of four 16-byte blocks, two held, with an uneven
// writability pattern that a bit-order mistake would change.
SInstrumentState SmallState()
{
    // Held flash is 32 bytes, two of the four 16-byte blocks, so the held length (32) differs from
    // the area (64) and a mix-up of the two would show in the tests below.
    SInstrumentState s;
    s.flashAddress = 0x40000;
    s.flashBlockSize = 16;
    s.flashBlocks = 4;
    for (int i = 0; i < 32; ++i) {
        // The largest value is 31 * 7 = 217, so no byte wraps and each of the 32 differs; a
        // shifted or swapped byte cannot go unnoticed.
        s.flash.push_back(static_cast<uint8_t>(i * 7));
        // Bytes 0, 3, 6 and so on up to 30 are writable, and 31 as well. The last eight flags read
        // 1, 0, 0, 1, 0, 0, 1, 1 and the first eight 1, 0, 0, 1, 0, 0, 1, 0; neither group reads
        // the same backwards.
        s.writable.push_back(i % 3 == 0 || i == 31);
    }
    // The two flags have opposite values, so storing one in the other's place changes the encoded
    // flags.
    s.imageCommitted = false;
    s.updatePending = true;
    s.bootVersion = {30, 36};
    // 4711 is 0x1267. Its two low bytes differ, which lets the header test tell the byte order.
    s.serialNumber = 4711;
    return s;
}

// Compares field by field with EXPECT, so one run reports every field that differs. A field added
// to SInstrumentState has to be added here too, or the round trips no longer notice its loss.
void ExpectSame(const SInstrumentState& a, const SInstrumentState& b)
{
    EXPECT_EQ(a.flashAddress, b.flashAddress);
    EXPECT_EQ(a.flashBlockSize, b.flashBlockSize);
    EXPECT_EQ(a.flashBlocks, b.flashBlocks);
    EXPECT_EQ(a.flash, b.flash);
    EXPECT_EQ(a.writable, b.writable);
    EXPECT_EQ(a.imageCommitted, b.imageCommitted);
    EXPECT_EQ(a.updatePending, b.updatePending);
    EXPECT_EQ(a.bootVersion, b.bootVersion);
    EXPECT_EQ(a.serialNumber, b.serialNumber);
}

// Recomputes the trailing CRC-32 after a field was changed on purpose, so
// that the check behind the checksum is what refuses the file.
void Reseal(std::vector<uint8_t>& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    // Covers everything but the last four bytes, 0 to 71 of a 76-byte file. Adding 4 to i, rather
    // than subtracting it from the size, keeps the unsigned comparison from wrapping on a short
    // vector.
    for (size_t i = 0; i + 4 < bytes.size(); ++i) {
        crc ^= bytes[i];
        // The reflected form of CRC-32: bits leave at the low end, so the register shifts right.
        // Start value and final inversion must match the encoder's, or every resealed file would
        // stop at the checksum.
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    crc ^= 0xFFFFFFFFu;
    const size_t at = bytes.size() - 4;
    // The checksum is stored top byte first, with shifts of 24, 16, 8 and 0, like the other
    // numbers of the file.
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

} // namespace

TEST(VirtualStateFile, EncodeDecode_GivesBackEveryField)
{
    // Besides the small state, a default instrument's own state goes through, so layouts other
    // than the hand-made one are covered. The braced list holds copies, which outlive the
    // temporary instrument during the loop.
    for (const SInstrumentState& state : {SmallState(), Lumo::Emulator::Inspect(Lumo::Emulator::CInstrument({})).State()}) {
        SInstrumentState back;
        std::string error;
        // ASSERT, since comparing fields after a failed decode would only bury the reason under
        // further failures.
        ASSERT_TRUE(CStateFile::Decode(CStateFile::Encode(state), back, error)) << error;
        ExpectSame(back, state);
    }
}

TEST(VirtualStateFile, HeaderFields_AreBigEndianAtTheirPlaces)
{
    const auto bytes = CStateFile::Encode(SmallState());
    // Header of 36 bytes, 32 held flash bytes, 4 bytes of writability (one bit per held byte) and
    // 4 of checksum: 76 in all.
    ASSERT_EQ(bytes.size(), 36u + 32 + 4 + 4);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "LUMOVIRT");
    // Bytes 8 and 9 hold format version 1. Bytes 10 and 11 hold the flags, 2 here, with an update
    // pending and no image committed.
    EXPECT_EQ((std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + 12)), (std::vector<uint8_t>{0, 1, 0, 2}));
    // Serial number 4711 as 00 00 12 67 in bytes 28 to 31, then the count of held flash bytes, 32,
    // in bytes 32 to 35. The damage cases below rely on these offsets.
    EXPECT_EQ((std::vector<uint8_t>(bytes.begin() + 28, bytes.begin() + 36)),
              (std::vector<uint8_t>{0, 0, 0x12, 0x67, 0, 0, 0, 32}));
    // Writability of bytes 0..7: 0, 3 and 6 (top bit first).
    EXPECT_EQ(bytes[36 + 32], 0b10010010);
}

TEST(VirtualStateFile, DamagedOrForeignFiles_AreRefusedWithAReason)
{
    const std::vector<uint8_t> good = CStateFile::Encode(SmallState());
    struct SCase {
        const char* what;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*spoil)(std::vector<uint8_t>&);
        // Searched for inside the error text, so the wording around it may change without breaking
        // the case.
        const char* reason;
    };
    // The order of the checks shows in which cases need Reseal. Magic, header length and version
    // are judged before the checksum, so those files are left unsealed; flags, layout and lengths
    // come after it and must be resealed to be reached. The area holds 4 * 16 = 64 bytes: a held
    // count of 80 exceeds it, while 48 fits but would need 36 + 48 + 6 + 4 = 94 bytes and the file
    // has 76.
    const SCase cases[] = {
        {"empty", [](std::vector<uint8_t>& b) { b.clear(); }, "not a lumo-virtual state file"},
        {"another file", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, "not a lumo-virtual state file"},
        {"only the magic", [](std::vector<uint8_t>& b) { b.resize(8); }, "shorter than its header"},
        {"a newer format", [](std::vector<uint8_t>& b) { b[9] = 2; }, "format version 2"},
        {"cut short", [](std::vector<uint8_t>& b) { b.resize(b.size() - 5); }, "checksum"},
        {"a flash byte changed", [](std::vector<uint8_t>& b) { b[40] ^= 1; }, "checksum"},
        {"unknown flags", [](std::vector<uint8_t>& b) { b[10] = 0x80; Reseal(b); }, "unknown flags"},
        {"no blocks", [](std::vector<uint8_t>& b) { b[23] = 0; Reseal(b); }, "impossible flash layout"},
        {"an area past the limit",
         [](std::vector<uint8_t>& b) { b[16] = 0x7F; b[20] = 0x7F; Reseal(b); }, "impossible flash layout"},
        {"more held than the area", [](std::vector<uint8_t>& b) { b[35] = 80; Reseal(b); }, "do not fit"},
        {"length announces more",
         [](std::vector<uint8_t>& b) { b[35] = 48; Reseal(b); }, "where its header announces"},
        {"a byte too many",
         [](std::vector<uint8_t>& b) { b.insert(b.end() - 4, uint8_t{0}); Reseal(b); }, "where its header announces"},
    };
    for (const SCase& c : cases) {
        // Each case damages a fresh copy, so one case's damage cannot cause the refusal of the
        // next.
        std::vector<uint8_t> bytes = good;
        c.spoil(bytes);
        SInstrumentState state = SmallState();
        // The good file carries serial 4711. Starting from 1 makes it visible if Decode writes
        // into the caller's state before all checks have passed.
        state.serialNumber = 1;
        std::string error;
        EXPECT_FALSE(CStateFile::Decode(bytes, state, error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(state.serialNumber, 1u) << c.what << ": untouched on failure";
    }
}

TEST(VirtualStateFile, Load_MissingFileIsFactoryFreshAndUnreadableOnesAreErrors)
{
    TempDir dir{"lumo-virtual-test"};
    SInstrumentState state;
    // Starts as the opposite of the expected answer, so a Load that forgets to set it fails the
    // test.
    bool exists = true;
    std::string error;
    // A missing file counts as success. A caller has to look at exists, not at the return value,
    // to know whether anything was read.
    EXPECT_TRUE(CStateFile::Load((dir.path / "none").string(), state, exists, error));
    EXPECT_FALSE(exists);

    EXPECT_FALSE(CStateFile::Load(dir.path.string(), state, exists, error)) << "a folder";
    EXPECT_NE(error.find(dir.path.string()), std::string::npos) << error;

    const fs::path other = dir.path / "notes.txt";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before Load opens it.
    std::ofstream(other) << "some other file\n";
    EXPECT_FALSE(CStateFile::Load(other.string(), state, exists, error));
    // The file is there although its content was refused; this separates a foreign file from the
    // missing one above.
    EXPECT_TRUE(exists);
    EXPECT_NE(error.find("not a lumo-virtual state file"), std::string::npos) << error;
}

TEST(VirtualStateFile, Save_ReplacesTheFileWholeAndLeavesNoTemporaryFile)
{
    TempDir dir{"lumo-virtual-test"};
    const fs::path path = dir.path / "q7l.state";
    std::string error;
    SInstrumentState first = SmallState();
    ASSERT_TRUE(CStateFile::Save(path.string(), first, error)) << error;
    SInstrumentState second = SmallState();
    // The second state differs in a flash byte and in a header flag but has the same length, so a
    // mix of old and new content could not be told by size.
    second.flash[0] = 0xAB;
    second.imageCommitted = true;
    ASSERT_TRUE(CStateFile::Save(path.string(), second, error)) << error;

    SInstrumentState back;
    bool exists = false;
    ASSERT_TRUE(CStateFile::Load(path.string(), back, exists, error)) << error;
    EXPECT_TRUE(exists);
    ExpectSame(back, second);
    // A temporary file left behind by either save would raise the count to 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1)
        << "only the state file is left in its folder";
}

TEST(VirtualStateFile, Save_IntoAFolderItCannotWrite_FailsAndKeepsTheOldFile)
{
    // Permission bits do not hold back root, so the save would succeed and the expected failure
    // would not come.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder";
    TempDir dir{"lumo-virtual-test"};
    const fs::path path = dir.path / "q7l.state";
    std::string error;
    ASSERT_TRUE(CStateFile::Save(path.string(), SmallState(), error)) << error;
    const auto before = ReadAll(path);
    ::chmod(dir.path.c_str(), 0500);
    // The folder is now readable but not writable. The old file's own mode is unchanged, so
    // writing into it directly could still work; what fails is making a new entry beside it.
    SInstrumentState changed = SmallState();
    changed.flash[0] = 0;
    // EXPECT rather than ASSERT, so the test goes on to give the folder its write permission back.
    EXPECT_FALSE(CStateFile::Save(path.string(), changed, error));
    ::chmod(dir.path.c_str(), 0700);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(ReadAll(path), before);
}

TEST(VirtualStateFile, Save_IntoAMissingFolder_FailsWithItsName)
{
    TempDir dir{"lumo-virtual-test"};
    std::string error;
    // Save does not create the parent folder; nothing in this test makes it either.
    EXPECT_FALSE(CStateFile::Save((dir.path / "gone" / "q7l.state").string(), SmallState(), error));
    EXPECT_NE(error.find("gone"), std::string::npos) << error;
}

// The state file the user names may be a link (followed: the file it names
// is replaced and the link stays) or something that is no file at all: a
// FIFO is refused before the run (CanSave) and when read (Load), without
// waiting for a writer, and is never replaced.
TEST(VirtualStateFile, LinksAreFollowed_FifosAndFoldersAreRefusedAndKept)
{
    TempDir dir{"lumo-virtual-test"};
    std::string error;
    const fs::path real = dir.path / "real.state";
    const fs::path link = dir.path / "q7l.state";
    // The target is relative and does not exist yet. It has to be resolved from the link's folder,
    // not the working directory, and CanSave must accept a link whose file is still to be written.
    fs::create_symlink("real.state", link);
    EXPECT_TRUE(CStateFile::CanSave(link.string(), error)) << error;
    ASSERT_TRUE(CStateFile::Save(link.string(), SmallState(), error)) << error;
    // symlink_status looks at the link itself; plain status would follow it and report the file
    // behind it.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << "the link was replaced";
    SInstrumentState back;
    bool exists = false;
    // Reading by the real name proves that the bytes went to the target.
    ASSERT_TRUE(CStateFile::Load(real.string(), back, exists, error)) << error;
    ExpectSame(back, SmallState());

    for (const char* name : {"fifo.state", "folder.state"}) {
        SCOPED_TRACE(name);
        const fs::path path = dir.path / name;
        if (std::string(name) == "fifo.state")
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        else
            fs::create_directory(path);
        // Remembered so that the last check can tell whether any of the three calls put a regular
        // file in place of the FIFO or folder.
        const auto type = fs::symlink_status(path).type();
        // Emptied before each call, so a message left by the one before cannot satisfy the next
        // check.
        error.clear();
        EXPECT_FALSE(CStateFile::CanSave(path.string(), error));
        EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
        error.clear();
        EXPECT_FALSE(CStateFile::Save(path.string(), SmallState(), error));
        EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
        error.clear();
        EXPECT_FALSE(CStateFile::Load(path.string(), back, exists, error));
        EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
        EXPECT_EQ(fs::symlink_status(path).type(), type);
    }
}

TEST(VirtualOptions, CommandLines)
{
    using Lumo::Virtual::ParseVirtualOptions;
    using Lumo::Virtual::SVirtualOptions;
    // state and command are compared when ok is true, error when it is false; the other fields of
    // a row are then ignored.
    struct SCase {
        std::vector<std::string> args;
        bool ok;
        std::string state;
        std::vector<std::string> command;
        std::string error;
    };
    // Options end at "--" or at the first word that is no option, so "--headless" after
    // "lumo-update" belongs to the command. An empty value in "--state=" is refused instead of
    // taking the next word, "x", as the value.
    const SCase cases[] = {
        {{"--state", "s", "--", "lumo-update", "--headless"}, true, "s", {"lumo-update", "--headless"}, ""},
        {{"--state=s", "lumo-update", "--headless"}, true, "s", {"lumo-update", "--headless"}, ""},
        {{"--", "--weird-command"}, true, "", {"--weird-command"}, ""},
        {{"--state"}, false, "", {}, "--state needs a value"},
        {{"--state=", "x"}, false, "", {}, "--state needs a value"},
        {{"--scenario", "nonsense", "--", "x"}, false, "", {}, "--scenario:"},
        {{"--frobnicate", "--", "x"}, false, "", {}, "unknown option --frobnicate"},
        {{"--state", "s"}, false, "", {}, "no command"},
        {{"--state", "s", "--"}, false, "", {}, "no command"},
    };
    for (const SCase& c : cases) {
        SVirtualOptions options;
        std::string error;
        EXPECT_EQ(ParseVirtualOptions(c.args, options, error), c.ok) << testing::PrintToString(c.args);
        if (c.ok) {
            EXPECT_EQ(options.stateFile, c.state);
            EXPECT_EQ(options.command, c.command);
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    SVirtualOptions options;
    std::string error;
    // The scenario's name comes first, then key=value pairs, all in one comma-separated argument.
    // "x" ends the options here without a "--".
    ASSERT_TRUE(ParseVirtualOptions({"--scenario", "power-loss,phase=erase,speed=fast", "--cut-power", "x"}, options,
                                    error));
    EXPECT_EQ(options.scenario.scenario, Lumo::Emulator::EScenario::PowerLoss);
    EXPECT_EQ(options.scenario.phase, Lumo::Emulator::EPhase::Erase);
    EXPECT_TRUE(options.cutPower);
}
