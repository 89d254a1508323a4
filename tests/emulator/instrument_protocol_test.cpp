// The emulated instrument's answers to raw frames of the three protocols,
// its refusals, its flash rules and its reboot cycle, through the driver
// interface alone.

#include <gtest/gtest.h>

#include "emulator/device/instrument_inspection.h"
#include "emulator/conversation.h"
#include "emulator/emulated_link.h"
#include "emulator/raw_frame.h"
#include "emulator/test_image.h"
#include "lumo-image/image_builder.h"

using namespace LumoTest;
using Brom::USB::Driver::EOpenStatus;
using Lumo::Emulator::EFrameVerdict;
using Lumo::Emulator::EMode;

namespace {

// Sends hand-built frames to the emulated instrument and checks its replies, the verdicts on
// frames it drops, its flash and its mode after reboots. A fixture test opens a named scenario,
// talks through Request where a reply is due and Exchange where silence is expected, and looks
// behind the link with Inspect. The instrument keeps state between frames: a write needs an erased
// block, an erase and a begun transfer come before the data, and the end closes it. A reboot takes
// the instrument off the bus, so the link must reconnect before the next request.
class InstrumentTest : public ::testing::Test {
protected:
    // The scenario is chosen here rather than in SetUp because it differs from test to test. The
    // return type has to stay void, since ASSERT_ macros leave the function with a plain return.
    void Open(const std::string& scenario)
    {
        link = std::make_unique<CEmulatedLink>(scenario);
        ASSERT_EQ(link->OpenPort(), EOpenStatus::Ok);
    }
    // Reboots into update mode and reopens at the new address.
    void EnterUpdateMode()
    {
        // A reboot request gets no acknowledgement, so an empty exchange is the success case. The
        // 4 is the same mode number that the version reply carries in update mode.
        EXPECT_TRUE(link->Exchange(CtrlReqReboot(4)).empty());
        ASSERT_TRUE(link->Reconnect());
        ASSERT_EQ(Inspect(link->Instrument()).Mode(), EMode::Update);
    }
    // Needs at least one frame received on this link. Call it right after the exchange in
    // question, because the next frame replaces the answer.
    EFrameVerdict LastVerdict() { return Inspect(link->Instrument()).ReceivedFrames().back().verdict; }

    std::unique_ptr<CEmulatedLink> link;
};

} // namespace

TEST(ReferenceCrc, MatchesCheckValueAndGoldenFrame)
{
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The published check value of CRC-16 with polynomial 0x1021 and start value 0xFFFF. It ties
    // the reference to the standard, independently of the frames built with it.
    EXPECT_EQ(ReferenceCrc16(check), 0x29B1);
    const auto golden = CtrlQryVersion();
    // A frame without payload is 18 bytes: a 16-byte header, then the CRC over those 16 bytes.
    EXPECT_EQ(ReferenceCrc16(std::span(golden).first(16)), 0x47D3);
}

TEST_F(InstrumentTest, CtrlQryVersion_InOsMode_RepliesRpyVersionWithMode0)
{
    Open("normal");
    const auto reply = link->Request(CtrlQryVersion());
    ASSERT_TRUE(reply);
    ASSERT_TRUE(FrameIntact(*reply));
    ASSERT_EQ(reply->size(), 32u);      // 18 + 14 payload bytes
    EXPECT_EQ(U32At(*reply, 4), 7u);    // Ctrl
    EXPECT_EQ(U32At(*reply, 8), 0u);    // version 0
    EXPECT_EQ(U32At(*reply, 12), 1u);   // CRpyVersion
    // The payload starts at offset 16, so this is payload byte 4.
    EXPECT_EQ((*reply)[20], 0);         // field 4: mode
}

TEST_F(InstrumentTest, CtrlQryVersion_InUpdateMode_ReportsMode4)
{
    Open("update-mode");
    const auto reply = link->Request(CtrlQryVersion());
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[20], 4);
}

TEST_F(InstrumentTest, CtrlQryProtocol_ListsCtrlOnlyInOsAndAllThreeInUpdateMode)
{
    Open("normal");
    auto reply = link->Request(CtrlQryProtocol());
    ASSERT_TRUE(reply);
    // One protocol, then its number and version: Ctrl 7, version 0.
    EXPECT_EQ(PayloadOf(*reply), (std::vector<uint8_t>{1, 7, 0}));
    EnterUpdateMode();
    reply = link->Request(CtrlQryProtocol());
    ASSERT_TRUE(reply);
    EXPECT_EQ(U32At(*reply, 12), 3u); // CRpyProtocol
    // count 3; pairs ascending: IT 2 v1, UI 6 v1, Ctrl 7 v0
    EXPECT_EQ(PayloadOf(*reply), (std::vector<uint8_t>{3, 2, 1, 6, 1, 7, 0}));
}

TEST_F(InstrumentTest, CtrlQryVersionSpec_AnswersOsBootAndNoVersion)
{
    Open("normal");
    struct SCase {
        uint8_t selector;
        std::vector<uint8_t> payload; // selector, version, build
    };
    // Version and build stand high byte first here, 0x00, 110 for 110, unlike the little-endian
    // vendor answers. A selector with nothing behind it is not echoed: asking for 1 brings back 3
    // and all bytes 0xFF.
    const SCase cases[] = {
        {0, {0, 0x00, 110, 0x00, 100}},     // the OS: 110 / 100
        {4, {4, 0x00, 30, 0x00, 36}},       // the boot software
        {1, {3, 0xFF, 0xFF, 0xFF, 0xFF}},   // nothing to tell
    };
    for (const auto& c : cases) {
        const auto reply = link->Request(CtrlQryVersionSpec(c.selector));
        ASSERT_TRUE(reply) << int(c.selector);
        EXPECT_EQ(U32At(*reply, 12), 7u);
        EXPECT_EQ(PayloadOf(*reply), c.payload) << int(c.selector);
    }
}

TEST_F(InstrumentTest, CtrlReqSetSerial_AcknowledgesAndChangesTheSerialNumber)
{
    Open("normal");
    const auto reply = link->Request(CtrlReqSetSerial(0x01020304));
    ASSERT_TRUE(reply);
    EXPECT_EQ(U32At(*reply, 12), 9u);
    EXPECT_EQ(PayloadOf(*reply), (std::vector<uint8_t>{0}));
    // Reads the number back by vendor request 7, outside the Ctrl protocol, so the change must
    // have reached the instrument's USB identity too.
    EXPECT_EQ(link->VendorWord(7, 4), 0x01020304u);
}

TEST_F(InstrumentTest, UiConversation_AnswersAndRemembersTextsAndProgress)
{
    Open("update-mode");
    const auto info = link->Request(UiQryInfo());
    ASSERT_TRUE(info);
    EXPECT_EQ(U32At(*info, 12), 5u);
    // result 0, count 2, display 0: kind 0, 2 lines, 16 columns; display 1: kind 1
    EXPECT_EQ(PayloadOf(*info), (std::vector<uint8_t>{0, 0, 0, 0, 2, 0, 2, 16, 1, 1, 0}));
    const auto begin = link->Request(UiReqBegin());
    ASSERT_TRUE(begin);
    EXPECT_EQ(PayloadOf(*begin), (std::vector<uint8_t>{0, 0, 0, 0}));
    // Texts and progress values are not acknowledged.
    EXPECT_TRUE(link->Exchange(UiReqText(0, 0, "Erasing...      ")).empty());
    EXPECT_TRUE(link->Exchange(UiReqProgress(0, 1, 14)).empty());
    const auto end = link->Request(UiReqEnd());
    ASSERT_TRUE(end);
    EXPECT_EQ(U32At(*end, 12), 3u);
    EXPECT_EQ(PayloadOf(*end), (std::vector<uint8_t>{0, 0, 0, 0}));
    // Read after the end was acknowledged, so closing the conversation must not clear what the
    // display showed.
    EXPECT_EQ(Inspect(link->Instrument()).DisplayText(0, 0), "Erasing...      ");
    EXPECT_EQ(Inspect(link->Instrument()).DisplayProgress(0), 14);
    // An end without a begin is refused.
    const auto again = link->Request(UiReqEnd());
    ASSERT_TRUE(again);
    // The result is the first word of the payload, at offset 16. The first end has already closed
    // the conversation, so this one has nothing to close.
    EXPECT_NE(U32At(*again, 16), 0u);
}

TEST_F(InstrumentTest, ItQryInfo_DescribesFlashAndRam)
{
    Open("update-mode");
    const auto reply = link->Request(ItQryInfo());
    ASSERT_TRUE(reply);
    const auto p = PayloadOf(*reply);
    // Three lists, each led by a two-byte count. The two filled lists hold one 12-byte entry each,
    // at offsets 2 and 16, which puts the counts at 0, 14 and 28.
    ASSERT_EQ(p.size(), 6u + 12 + 12);
    EXPECT_EQ(U16At(p, 0), 1);                                 // list 0: one flash area
    EXPECT_EQ(U32At(p, 2), Inspect(link->Instrument()).FlashAddress()); // address
    EXPECT_EQ(U32At(p, 10), Inspect(link->Instrument()).FlashBlockSize()); // block size
    EXPECT_EQ(U16At(p, 14), 1);                                // list 1: RAM
    EXPECT_EQ(U16At(p, 28), 0);                                // list 2: empty
}

// RAM: what was written reads back, the rest reads as zeros, nothing outside
// it is reachable, and a reboot clears it.
TEST_F(InstrumentTest, ItRam_ReadsBackWritesAndZerosElsewhere_ClearedByReboot)
{
    Open("update-mode");
    const auto info = PayloadOf(*link->Request(ItQryInfo()));
    // The entry of list 1 follows its count at 14, with the address first and the size four bytes
    // on.
    const uint32_t ram = U32At(info, 16);
    const uint32_t ramSize = U32At(info, 20);
    // More than 16 bytes keeps the last four clear of the first eight, which are expected to stay
    // zero after the write.
    ASSERT_GT(ramSize, 16u);
    // The write ends exactly on RAM's last byte, so the upper limit is tested from inside as well
    // as from outside.
    const uint32_t last4 = ram + ramSize - 4;
    const std::vector<uint8_t> four = {1, 2, 3, 4};

    // Both acknowledgements carry a result and a length; a dump's bytes
    // follow when the result is 0. -1: no such acknowledgement.
    auto ack = [&](const std::vector<uint8_t>& request, uint32_t ackId) -> std::pair<int, std::vector<uint8_t>> {
        const auto reply = link->Request(request);
        if (!reply || !FrameIntact(*reply) || U32At(*reply, 4) != 2 || U32At(*reply, 12) != ackId)
            return {-1, {}};
        const auto p = PayloadOf(*reply);
        if (p.size() < 6)
            return {-1, {}};
        // The result takes two bytes and the length four, so dumped bytes start at 6. Comparing
        // the whole vector also checks how many came back.
        return {U16At(p, 0), std::vector<uint8_t>(p.begin() + 6, p.end())};
    };
    // The first argument 1 selects RAM, where the flash tests pass 0. Dumps are acknowledged with
    // id 15, writes with 17.
    auto dump = [&](uint32_t address, uint32_t length) { return ack(ItReqMemDump(1, address, length), 15); };
    auto write = [&](uint32_t address, const std::vector<uint8_t>& bytes) {
        return ack(ItReqMemWrite(1, address, bytes), 17).first;
    };

    EXPECT_EQ(dump(ram + 0x100, 16), std::make_pair(0, std::vector<uint8_t>(16, 0))) << "never written";
    EXPECT_EQ(write(last4, four), 0);
    EXPECT_EQ(dump(last4, 4), std::make_pair(0, four));
    EXPECT_EQ(dump(ram, 8), std::make_pair(0, std::vector<uint8_t>(8, 0))) << "below the write";

    struct SOutside {
        const char* what;
        uint32_t address;
        uint32_t length;
    };
    // The first two ranges lie partly inside: ram - 1 has three of its four bytes in RAM, last4 +
    // 2 has two. Such a range is refused as a whole, with result 2, rather than shortened.
    const SOutside outside[] = {
        {"one byte below RAM", ram - 1, 4},
        {"across RAM's end", last4 + 2, 4},
        {"past RAM's end", ram + ramSize, 1},
    };
    for (const auto& c : outside) {
        EXPECT_EQ(write(c.address, std::vector<uint8_t>(c.length, 7)), 2)
            << "write " << c.what;
        EXPECT_EQ(dump(c.address, c.length).first, 2) << "dump " << c.what;
    }
    // The start is valid and the length is one too many, so the check has to look at the end of
    // the range.
    EXPECT_EQ(dump(ram, ramSize + 1).first, 2) << "longer than RAM";

    EnterUpdateMode();
    // These four bytes held 1, 2, 3, 4 before the reboot.
    EXPECT_EQ(dump(last4, 4), std::make_pair(0, std::vector<uint8_t>(4, 0))) << "RAM survived a reboot";
}

// What a real instrument drops without a word.
TEST_F(InstrumentTest, MalformedOrForeignFrames_AreDroppedWithoutReply)
{
    Open("normal");
    auto badCrc = CtrlQryVersion();
    // Flips one bit in the last byte of the CRC and leaves the header as it was.
    badCrc[17] ^= 0x01;
    auto longLength = CtrlQryVersion();
    // The CRC is not recomputed and no longer fits either, yet the verdict expected is
    // LengthMismatch: the length is judged before the CRC. In the same way the 17-byte frame
    // counts as too short before its length field matters.
    longLength[3] = 0x13;
    auto shortFrame = CtrlQryVersion();
    shortFrame.pop_back();
    struct SCase {
        const char* what;
        std::vector<uint8_t> frame;
        EFrameVerdict verdict;
    };
    // Frames made by MakeFrame get past the length and CRC checks, so their verdicts name a later
    // one. Protocol 15 is rejected as a number, whereas 3 and, in OS mode, IT and UI are merely
    // not offered. A known id with the wrong payload gets the same verdict as an unknown id.
    const SCase cases[] = {
        {"bad CRC", badCrc, EFrameVerdict::BadCrc},
        {"length field 19 on 18 bytes", longLength, EFrameVerdict::LengthMismatch},
        {"17 bytes", shortFrame, EFrameVerdict::TooShort},
        {"protocol 15", MakeFrame(15, 0, 0), EFrameVerdict::BadProtocol},
        {"Ctrl version 1", MakeFrame(7, 1, 0), EFrameVerdict::WrongVersion},
        {"Ctrl id 10", MakeFrame(7, 0, 10), EFrameVerdict::Unknown},
        {"Ctrl reply id 1", MakeFrame(7, 0, 1), EFrameVerdict::Unknown},
        {"CQryVersion with a payload byte", MakeFrame(7, 0, 0, std::vector<uint8_t>{0}), EFrameVerdict::Unknown},
        {"CReqReboot without mode", MakeFrame(7, 0, 4), EFrameVerdict::Unknown},
        {"CReqReboot mode 1", CtrlReqReboot(1), EFrameVerdict::Unknown},
        {"IT in OS mode", ItQryInfo(), EFrameVerdict::NotOffered},
        {"UI in OS mode", UiQryInfo(), EFrameVerdict::NotOffered},
        {"protocol 3", MakeFrame(3, 0, 0), EFrameVerdict::NotOffered},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(link->Exchange(c.frame).empty()) << c.what;
        EXPECT_EQ(LastVerdict(), c.verdict) << c.what;
    }
    // Still alive and in the OS afterwards.
    EXPECT_TRUE(link->Request(CtrlQryVersion()));
    // A dropped frame must have no side effect; the reboot to mode 1 in particular must not have
    // started.
    EXPECT_EQ(Inspect(link->Instrument()).Mode(), EMode::Os);
}

TEST_F(InstrumentTest, MalformedItAndUiFrames_InUpdateMode_AreDropped)
{
    Open("update-mode");
    struct SCase {
        const char* what;
        std::vector<uint8_t> frame;
        EFrameVerdict verdict;
    };
    const uint8_t five[] = {1, 2, 3, 4, 5};
    auto dataShort = ItReqXfrData(five, 5);
    // Cuts off the 16-byte header, the two CRC bytes and the last data byte, then frames the rest
    // anew. The frame itself is intact, but its inner length still says 5 with four bytes
    // following.
    dataShort = MakeFrame(2, 1, 4, std::vector<uint8_t>(dataShort.begin() + 16, dataShort.end() - 3));
    // IT and UI are both offered in version 1, so 0 and 2 test either side of it. Ids that belong
    // to acknowledgements, such as IT 9, are no requests and are dropped like unknown ones.
    const SCase cases[] = {
        {"IT version 0", MakeFrame(2, 0, 0), EFrameVerdict::WrongVersion},
        {"IT version 2", MakeFrame(2, 2, 0), EFrameVerdict::WrongVersion},
        {"IT id 20", MakeFrame(2, 1, 20), EFrameVerdict::Unknown},
        {"IT ack id 9", MakeFrame(2, 1, 9, std::vector<uint8_t>{0, 0}), EFrameVerdict::Unknown},
        {"CReqXfrData length past payload", dataShort, EFrameVerdict::Unknown},
        {"CReqErase 7 bytes", MakeFrame(2, 1, 8, std::vector<uint8_t>(7, 0)), EFrameVerdict::Unknown},
        {"UI version 0", MakeFrame(6, 0, 4), EFrameVerdict::WrongVersion},
        {"UI version 2", MakeFrame(6, 2, 4), EFrameVerdict::WrongVersion},
        {"UI id 8", MakeFrame(6, 1, 8), EFrameVerdict::Unknown},
        {"UI text length past payload", MakeFrame(6, 1, 6, std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 9, 'a'}),
         EFrameVerdict::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(link->Exchange(c.frame).empty()) << c.what;
        EXPECT_EQ(LastVerdict(), c.verdict) << c.what;
    }
}

TEST_F(InstrumentTest, FrameOfLargestMessageSize_IsTakenAndOneByteMore_IsDropped)
{
    Open("small-messages");
    EnterUpdateMode();
    ASSERT_EQ(ItResult(link->Request(ItReqErase(0, 0, 0)), 9), 0);
    const uint32_t max = link->Instrument().MaxMessageSize();
    // 4,096 data bytes plus 22 of overhead: 16 of header, 4 of data length and 2 of CRC.
    ASSERT_EQ(max, 4118u);
    // Announces 8,192 bytes so that 4,097 would still fit the transfer. The frame's size is then
    // the one thing left to refuse.
    ASSERT_EQ(ItResult(link->Request(ItReqXfrBegin(0, 0, Inspect(link->Instrument()).FlashAddress(), 8192)), 3), 0);
    // One byte more than fits; the second call below sends the same buffer without its last byte.
    const std::vector<uint8_t> data(max - 22 + 1, 0x11);
    EXPECT_TRUE(link->Exchange(ItReqXfrData(data.data(), max - 22 + 1)).empty());
    EXPECT_EQ(LastVerdict(), EFrameVerdict::TooLarge);
    // The oversized frame must leave the open transfer untouched: the largest permitted one is
    // still accepted without a new begin.
    EXPECT_EQ(ItResult(link->Request(ItReqXfrData(data.data(), max - 22)), 5), 0);
}

// --- flash rules ---

TEST_F(InstrumentTest, ItErrors_AnsweredWithTheirResults)
{
    Open("update-mode");
    const uint32_t flash = Inspect(link->Instrument()).FlashAddress();
    const uint8_t bytes[] = {1, 2, 3, 4};
    struct SCase {
        const char* what;
        std::vector<uint8_t> frame;
        uint32_t ackId;
        int result;
    };
    // The flash has 64 blocks of 0x10000 bytes, numbered 0 to 63, so block 64 is the first one
    // outside. The begin past the flash starts two bytes before its end and runs two beyond, which
    // shows that the whole range is checked. Result 2 stands for a bad place, 4 for a missing
    // transfer.
    const SCase cases[] = {
        {"erase block past the area", ItReqErase(0, 0, 64), 9, 2},
        {"erase of RAM", ItReqErase(1, 0, 0), 9, 2},
        {"erase in area 1", ItReqErase(0, 1, 0), 9, 2},
        {"data without a transfer", ItReqXfrData(bytes, 4), 5, 4},
        {"end without a transfer", ItReqXfrEnd(0), 7, 4},
        {"begin below the flash", ItReqXfrBegin(0, 0, flash - 1, 4), 3, 2},
        {"begin past the flash", ItReqXfrBegin(0, 0, flash + 64 * 0x10000 - 2, 4), 3, 2},
        {"begin of kind 2", ItReqXfrBegin(2, 0, flash, 4), 3, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ItResult(link->Request(c.frame), c.ackId), c.result) << c.what;
}

TEST_F(InstrumentTest, WriteToUnerasedFlash_IsRefusedAndLeavesFlashAsItWas)
{
    Open("update-mode");
    const auto before = Inspect(link->Instrument()).FlashContents();
    const uint8_t bytes[] = {1, 2, 3, 4};
    ASSERT_EQ(ItResult(link->Request(ItReqXfrBegin(0, 0, Inspect(link->Instrument()).FlashAddress(), 4)), 3), 0);
    // The begin is accepted over the factory image; the refusal comes with the data, as result 3.
    EXPECT_EQ(ItResult(link->Request(ItReqXfrData(bytes, 4)), 5), 3);
    EXPECT_EQ(Inspect(link->Instrument()).FlashContents(), before);
    // The transfer cannot be closed as if it had worked.
    EXPECT_NE(ItResult(link->Request(ItReqXfrEnd(10)), 7), 0);
}

TEST_F(InstrumentTest, WritingTheSameBytesTwice_IsRefusedTheSecondTime)
{
    Open("update-mode");
    const uint32_t flash = Inspect(link->Instrument()).FlashAddress();
    const uint8_t bytes[] = {1, 2, 3, 4};
    ASSERT_EQ(ItResult(link->Request(ItReqErase(0, 0, 0)), 9), 0);
    ASSERT_EQ(ItResult(link->Request(ItReqXfrBegin(0, 0, flash, 4)), 3), 0);
    ASSERT_EQ(ItResult(link->Request(ItReqXfrData(bytes, 4)), 5), 0);
    ASSERT_EQ(ItResult(link->Request(ItReqXfrEnd(10)), 7), 0);
    ASSERT_EQ(ItResult(link->Request(ItReqXfrBegin(0, 0, flash, 4)), 3), 0);
    // The bytes are equal to what the flash already holds, but the rule asks for erased flash, not
    // for equal contents. Another erase would be needed before this write.
    EXPECT_EQ(ItResult(link->Request(ItReqXfrData(bytes, 4)), 5), 3);
}

TEST_F(InstrumentTest, MoreDataThanBegun_IsAnOverrun)
{
    Open("update-mode");
    const uint8_t bytes[] = {1, 2, 3, 4};
    ASSERT_EQ(ItResult(link->Request(ItReqErase(0, 0, 0)), 9), 0);
    ASSERT_EQ(ItResult(link->Request(ItReqXfrBegin(0, 0, Inspect(link->Instrument()).FlashAddress(), 3)), 3), 0);
    // Four bytes against the three announced give result 5. The block was erased first so that
    // result 3 cannot come up instead.
    EXPECT_EQ(ItResult(link->Request(ItReqXfrData(bytes, 4)), 5), 5);
}

TEST_F(InstrumentTest, EraseSetsTheBlockTo0xFF)
{
    Open("update-mode");
    // If the byte were 0xFF already, the check after the erase would prove nothing.
    ASSERT_NE(Inspect(link->Instrument()).FlashContents()[0], 0xFF); // the factory image
    ASSERT_EQ(ItResult(link->Request(ItReqErase(0, 0, 0)), 9), 0);
    const auto flash = Inspect(link->Instrument()).FlashContents();
    const uint32_t block = Inspect(link->Instrument()).FlashBlockSize();
    EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + block, [](uint8_t b) { return b == 0xFF; }));
    // Losing one block is enough for the image to stop counting as committed.
    EXPECT_FALSE(Inspect(link->Instrument()).ImageCommitted());
}

// --- the whole update ---

TEST_F(InstrumentTest, RawUpdateConversation_InstrumentComesBackWithTheImagesVersion)
{
    Open("normal");
    const auto image = LumoImage::BuildImage(); // the reference layout, 659,848 bytes
    const uint8_t firstAddress = link->Instrument().Address();
    // In the OS: not in update mode, so reboot into it.
    auto version = link->Request(CtrlQryVersion());
    ASSERT_TRUE(version);
    ASSERT_EQ((*version)[20], 0);
    EnterUpdateMode();
    // The instrument leaves the bus and is attached again, which gives it a new address.
    EXPECT_NE(link->Instrument().Address(), firstAddress);
    EXPECT_EQ(link->VendorWord(2, 2), 4u); // OS kind "Update"
    version = link->Request(CtrlQryVersion());
    ASSERT_TRUE(version);
    ASSERT_EQ((*version)[20], 4);
    ASSERT_TRUE(link->Request(CtrlQryProtocol()));
    // The display, then the transfer.
    ASSERT_TRUE(link->Request(UiQryInfo()));
    ASSERT_TRUE(link->Request(UiReqBegin()));
    link->Exchange(UiReqText(0, 0, "Erasing...      "));
    link->Exchange(UiReqProgress(0, 1, 0));
    // Returns the result of the transfer, 0 when the closing checksum was accepted as well. Sent
    // after UiReqBegin so that the display conversation stays open around it.
    ASSERT_EQ(TransferImage(*link, image, 4096), 0);
    link->Exchange(UiReqText(0, 0, "Receiving...    "));
    link->Exchange(UiReqProgress(0, 1, 100));
    ASSERT_TRUE(link->Request(UiReqEnd()));
    // The image is committed by the end of the transfer, before the reboot.
    EXPECT_TRUE(Inspect(link->Instrument()).ImageCommitted());
    // Reboot into the OS: it comes back at a new address with the image's version.
    const uint8_t updateAddress = link->Instrument().Address();
    EXPECT_TRUE(link->Exchange(CtrlReqReboot(0)).empty());
    ASSERT_TRUE(link->Reconnect());
    EXPECT_NE(link->Instrument().Address(), updateAddress);
    EXPECT_EQ(Inspect(link->Instrument()).Mode(), EMode::Os);
    EXPECT_EQ(link->VendorWord(2, 2), 0u);   // OS kind "OS"
    // 112 and 182 come from the new image; the factory OS reports 110 and 100.
    EXPECT_EQ(link->VendorWord(4, 2), 112u); // OS version
    EXPECT_EQ(link->VendorWord(5, 2), 182u); // OS build
    const auto flash = Inspect(link->Instrument()).FlashContents();
    // Compares as many bytes as the image has; the flash behind it is not looked at.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    // Two texts and two progress values, in the order they were sent.
    EXPECT_EQ(Inspect(link->Instrument()).DisplayHistory().size(), 4u);
    EXPECT_EQ(link->GoneReads(), 2); // the read outstanding at each reboot
}

TEST_F(InstrumentTest, WrongClosingChecksum_IsRefusedAndTheInstrumentStaysInUpdateMode)
{
    Open("update-mode");
    const auto image = BuildTestImage(113, 7);
    // The cast keeps the sum in 16 bits, so 0xFFFF + 1 becomes 0 and still differs from the right
    // value. Result 7 is the checksum refusal.
    EXPECT_EQ(TransferImage(*link, image, 1000, static_cast<uint16_t>(Sum16(image) + 1)), 7);
    EXPECT_FALSE(Inspect(link->Instrument()).ImageCommitted());
    link->Exchange(CtrlReqReboot(0));
    ASSERT_TRUE(link->Reconnect());
    // Mode 0 was requested, but without a committed image the instrument returns to update mode.
    EXPECT_EQ(Inspect(link->Instrument()).Mode(), EMode::Update);
    EXPECT_EQ(link->VendorWord(2, 2), 4u);
}

TEST_F(InstrumentTest, HalfWrittenImage_EndIsRefusedAndRebootComesBackInUpdateMode)
{
    Open("update-mode");
    const auto image = BuildTestImage(113, 7);
    const uint32_t flash = Inspect(link->Instrument()).FlashAddress();
    ASSERT_EQ(ItResult(link->Request(ItReqErase(0, 0, 0)), 9), 0);
    const uint32_t size = static_cast<uint32_t>(image.size());
    ASSERT_EQ(ItResult(link->Request(ItReqXfrBegin(0, 0, flash, size)), 3), 0);
    const std::vector<uint8_t> half(image.begin(), image.begin() + size / 2);
    ASSERT_EQ(ItResult(link->Request(ItReqXfrData(half.data(), size / 2)), 5), 0);
    // The sum is right for the half that was sent. What is missing is data, and that has its own
    // result, 6, apart from the 7 for a wrong sum.
    EXPECT_EQ(ItResult(link->Request(ItReqXfrEnd(Sum16(half))), 7), 6);
    link->Exchange(CtrlReqReboot(0));
    ASSERT_TRUE(link->Reconnect());
    EXPECT_EQ(Inspect(link->Instrument()).Mode(), EMode::Update);
}

TEST_F(InstrumentTest, HalfWrittenImageWithoutEnd_RebootComesBackInUpdateMode)
{
    Open("normal");
    // Starts from a working OS, so the reboot below shows that the erase took it away.
    EnterUpdateMode();
    const auto image = BuildTestImage(113, 7);
    ASSERT_EQ(ItResult(link->Request(ItReqErase(0, 0, 0)), 9), 0);
    ASSERT_EQ(ItResult(link->Request(ItReqXfrBegin(0, 0, Inspect(link->Instrument()).FlashAddress(), 100)), 3), 0);
    // All 100 announced bytes arrive, and the one step left out is the end.
    ASSERT_EQ(ItResult(link->Request(ItReqXfrData(image.data(), 100)), 5), 0);
    link->Exchange(CtrlReqReboot(0));
    ASSERT_TRUE(link->Reconnect());
    EXPECT_EQ(Inspect(link->Instrument()).Mode(), EMode::Update);
    // Its OS version is unknown now.
    const auto spec = link->Request(CtrlQryVersionSpec(0));
    ASSERT_TRUE(spec);
    // Payload byte 0 is 3, the answer for a version that cannot be told, although selector 0 was
    // asked for.
    EXPECT_EQ((*spec)[16], 3);
}

TEST_F(InstrumentTest, ImageWrittenAwayFromTheFlashStart_DoesNotBoot)
{
    Open("update-mode");
    const auto image = BuildTestImage(113, 7);
    // One block above the start, which is why block 1 is erased as well.
    const uint32_t at = Inspect(link->Instrument()).FlashAddress() + 0x10000;
    // Removes the factory image at the flash start; otherwise the instrument could boot that one
    // and hide the case tested here.
    ASSERT_EQ(ItResult(link->Request(ItReqErase(0, 0, 0)), 9), 0);
    ASSERT_EQ(ItResult(link->Request(ItReqErase(0, 0, 1)), 9), 0);
    const uint32_t size = static_cast<uint32_t>(image.size());
    ASSERT_EQ(ItResult(link->Request(ItReqXfrBegin(0, 0, at, size)), 3), 0);
    ASSERT_EQ(ItResult(link->Request(ItReqXfrData(image.data(), size)), 5), 0);
    // The transfer succeeds in full, checksum included. The place is judged at boot, not when the
    // data is written.
    ASSERT_EQ(ItResult(link->Request(ItReqXfrEnd(Sum16(image))), 7), 0);
    link->Exchange(CtrlReqReboot(0));
    ASSERT_TRUE(link->Reconnect());
    EXPECT_EQ(Inspect(link->Instrument()).Mode(), EMode::Update);
}

TEST_F(InstrumentTest, CorruptImageWithRightTransferChecksum_DoesNotBoot)
{
    Open("update-mode");
    auto image = BuildTestImage(113, 7);
    // Done before the transfer, so the closing sum is taken over the altered bytes and matches.
    // Flipping a bit with XOR changes the byte whatever its value.
    image[image.size() - 100] ^= 0x40; // inside CODE: its own checksum no longer matches
    EXPECT_EQ(TransferImage(*link, image, 2048), 0);
    link->Exchange(CtrlReqReboot(0));
    ASSERT_TRUE(link->Reconnect());
    // An accepted transfer is not enough to boot: the image's own checksum is tested as well.
    EXPECT_EQ(Inspect(link->Instrument()).Mode(), EMode::Update);
}

// --- reboots ---

TEST_F(InstrumentTest, Reboot_LeavesTheBusAndComesBackAtANewAddress)
{
    Open("normal");
    const std::string before = link->Path();
    EXPECT_TRUE(link->Exchange(CtrlReqReboot(4)).empty());
    // Settle is used instead of Reconnect because the old port handle is still needed below.
    link->Settle();
    const std::string after = link->Path();
    ASSERT_FALSE(after.empty());
    EXPECT_NE(after, before);
    // The old path is gone for good, and so is the handle opened on it.
    EXPECT_EQ(link->Driver().Open(before, false).status, EOpenStatus::Failed);
    const uint8_t frame[] = {0};
    // The port still holds the handle from before the reboot. ENODEV tells a caller that the
    // device is gone, as opposed to a failed transfer.
    EXPECT_EQ(link->Driver().SubmitWrite(link->Port(), frame, 1), ENODEV);
    EXPECT_EQ(link->GoneReads(), 1);
    // Counts the first attachment and the return after the reboot.
    EXPECT_EQ(Inspect(link->Instrument()).AttachCount(), 2u);
}

TEST(InstrumentTiming, RebootWithRealTiming_IgnoresFramesThenLeavesThenComesBack)
{
    // With the manual clock, time moves when Advance is called, so the delays can be tested to the
    // microsecond without waiting.
    CEmulatedLink link("normal,speed=real", Lumo::Emulator::EClock::Manual);
    ASSERT_EQ(link.OpenPort(), EOpenStatus::Ok);
    const auto& time = link.Instrument().TimeModel();
    EXPECT_TRUE(link.Exchange(CtrlReqReboot(4)).empty());
    // Still on the bus until the turnaround has passed, but no longer listening.
    ASSERT_TRUE(link.Instrument().IsAttached());
    EXPECT_TRUE(link.Exchange(CtrlQryVersion()).empty());
    // Ignored is a verdict of its own: the frame is well formed but arrives after the reboot
    // request was accepted.
    EXPECT_EQ(Inspect(link.Instrument()).ReceivedFrames().back().verdict, EFrameVerdict::Ignored);
    link.Advance(time.turnaround);
    EXPECT_FALSE(link.Instrument().IsAttached());
    // The reboot time runs from leaving the bus, not from the request. One microsecond short it
    // must still be away, and the next step brings it back exactly on time.
    link.Advance(time.rebootTime - std::chrono::microseconds(1));
    EXPECT_FALSE(link.Instrument().IsAttached());
    link.Advance(std::chrono::microseconds(1));
    EXPECT_TRUE(link.Instrument().IsAttached());
    EXPECT_EQ(Inspect(link.Instrument()).Mode(), EMode::Update);
}

TEST_F(InstrumentTest, UnplugAndPlug_ComeBackInTheModeTheBootLoaderChooses)
{
    Open("normal");
    EnterUpdateMode();
    HandsOn(link->Instrument()).Unplug();
    link->Settle();
    // No path while unplugged; the instrument does not return until it is plugged in.
    EXPECT_TRUE(link->Path().empty());
    HandsOn(link->Instrument()).Plug();
    ASSERT_TRUE(link->Reconnect());
    // The update-mode wish survives a power cycle.
    EXPECT_EQ(Inspect(link->Instrument()).Mode(), EMode::Update);
    link->Exchange(CtrlReqReboot(0));
    ASSERT_TRUE(link->Reconnect());
    // Reboot to mode 0 withdraws the wish, and the untouched factory image can start.
    EXPECT_EQ(Inspect(link->Instrument()).Mode(), EMode::Os);
    HandsOn(link->Instrument()).Unplug();
    HandsOn(link->Instrument()).Plug();
    ASSERT_TRUE(link->Reconnect());
    // With no wish left, a power cycle leads to the OS; the instrument does not keep returning to
    // update mode.
    EXPECT_EQ(Inspect(link->Instrument()).Mode(), EMode::Os);
    // Still the factory version, since this test wrote no image.
    EXPECT_EQ(link->VendorWord(4, 2), 110u);
}
