// Every scenario does what its name says, seen through the driver interface.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "emulator/device/instrument_inspection.h"
#include "emulator/conversation.h"
#include "emulator/emulated_link.h"
#include "emulator/device/instrument.h"
#include "emulator/raw_frame.h"
#include "emulator/test_image.h"

using namespace LumoTest;
using Brom::USB::Driver::EOpenStatus;
using Lumo::Emulator::EFrameVerdict;
using Lumo::Emulator::EMode;

namespace {

// For scenarios whose first claim succeeds. A failed open is recorded with the scenario's name,
// but the link is returned all the same.
std::unique_ptr<CEmulatedLink> Connect(const std::string& scenario)
{
    auto link = std::make_unique<CEmulatedLink>(scenario);
    EXPECT_EQ(link->OpenPort(), EOpenStatus::Ok) << scenario;
    return link;
}

// Reboots into update mode (when not there already) and reopens.
bool ToUpdateMode(CEmulatedLink& link)
{
    // Without this check a scenario that starts in update mode would be rebooted needlessly, which
    // would also change its path and attach count.
    if (Inspect(link.Instrument()).Mode() == EMode::Update)
        return true;
    link.Exchange(CtrlReqReboot(4));
    return link.Reconnect();
}

// A missing reply becomes an empty list, so a caller's comparison fails with a readable message
// instead of dereferencing an empty optional.
std::vector<uint8_t> ProtocolList(CEmulatedLink& link)
{
    const auto reply = link.Request(CtrlQryProtocol());
    return reply ? PayloadOf(*reply) : std::vector<uint8_t>{};
}

} // namespace

// --- modes and protocols ---

TEST(Scenario, Normal_OsMode110Build100_NeedsTheUpdateModeReboot)
{
    auto link = Connect("normal");
    EXPECT_EQ(Inspect(link->Instrument()).Mode(), EMode::Os);
    // Index 4 of the vendor request gives the OS version and index 5 the build.
    EXPECT_EQ(link->VendorWord(4, 2), 110u);
    EXPECT_EQ(link->VendorWord(5, 2), 100u);
    // The first byte counts the entries and two bytes follow for each: here one entry, 7 0. After
    // the reboot the count is 3, for the entries 2 1, 6 1 and 7 0.
    EXPECT_EQ(ProtocolList(*link), (std::vector<uint8_t>{1, 7, 0}));
    ASSERT_TRUE(ToUpdateMode(*link));
    EXPECT_EQ(ProtocolList(*link), (std::vector<uint8_t>{3, 2, 1, 6, 1, 7, 0}));
}

TEST(Scenario, UpdateMode_IsInUpdateModeFromTheStart)
{
    auto link = Connect("update-mode");
    EXPECT_EQ(Inspect(link->Instrument()).Mode(), EMode::Update);
    // The mode word is 4, the same number that CtrlReqReboot takes to ask for update mode.
    EXPECT_EQ(link->VendorWord(2, 2), 4u);
    // One attach shows that the instrument started in this mode and did not get there through a
    // reboot.
    EXPECT_EQ(Inspect(link->Instrument()).AttachCount(), 1u);
}

// Update-mode protocol lists of the scenarios that change them.
TEST(Scenario, ProtocolLists_InUpdateMode)
{
    // `it` and `ui` say whether a request of that protocol should be answered, so the list is
    // checked against what the instrument really does and not just against itself.
    struct SCase {
        const char* scenario;
        std::vector<uint8_t> list;
        bool it;
        bool ui;
    };
    const SCase cases[] = {
        {"no-ui", {2, 2, 1, 7, 0}, true, false},
        {"no-it", {2, 6, 1, 7, 0}, false, true},
        {"ui-no-text", {3, 2, 1, 6, 1, 7, 0}, true, true},
    };
    for (const auto& c : cases) {
        auto link = Connect(c.scenario);
        ASSERT_TRUE(ToUpdateMode(*link)) << c.scenario;
        EXPECT_EQ(ProtocolList(*link), c.list) << c.scenario;
        EXPECT_EQ(link->Request(ItQryInfo()).has_value(), c.it) << c.scenario;
        // The verdict tells why there was no answer: the frame did arrive and was turned away
        // because its protocol is not offered. A lost reply would look the same from the host's
        // side.
        EXPECT_EQ(Inspect(link->Instrument()).ReceivedFrames().back().verdict,
                  c.it ? EFrameVerdict::Handled : EFrameVerdict::NotOffered) << c.scenario;
        EXPECT_EQ(link->Request(UiQryInfo()).has_value(), c.ui) << c.scenario;
        EXPECT_EQ(Inspect(link->Instrument()).ReceivedFrames().back().verdict,
                  c.ui ? EFrameVerdict::Handled : EFrameVerdict::NotOffered) << c.scenario;
    }
}

TEST(Scenario, UiNoText_ListsKinds1And2_ShowsNoTextButKeepsProgress)
{
    auto link = Connect("ui-no-text");
    ASSERT_TRUE(ToUpdateMode(*link));
    const auto info = link->Request(UiQryInfo());
    ASSERT_TRUE(info);
    // result 0, count 2, kinds 1 and 2
    const auto p = PayloadOf(*info);
    // Five bytes come before the kinds and each kind takes three, so two kinds give 5 + 2 * 3 =
    // 11. The kinds therefore start at p[5] and p[8].
    ASSERT_EQ(p.size(), 11u);
    EXPECT_EQ(p[4], 2);
    EXPECT_EQ(p[5], 1);
    EXPECT_EQ(p[8], 2);
    // The UI protocol itself is offered here, so the verdict for text is Unknown and not
    // NotOffered. The progress request after it shows that the refusal does not spread to the
    // other kind.
    link->Exchange(UiReqText(0, 0, "Erasing...      "));
    EXPECT_EQ(Inspect(link->Instrument()).ReceivedFrames().back().verdict, EFrameVerdict::Unknown);
    link->Exchange(UiReqProgress(0, 1, 40));
    EXPECT_EQ(Inspect(link->Instrument()).DisplayText(0, 0), "");
    EXPECT_EQ(Inspect(link->Instrument()).DisplayProgress(0), 40);
}

TEST(Scenario, StuckInOs_ComesBackFromTheUpdateModeRebootInOsMode)
{
    auto link = Connect("stuck-in-os");
    const std::string before = link->Path();
    link->Exchange(CtrlReqReboot(4));
    ASSERT_TRUE(link->Reconnect());
    // A new path proves that the instrument left the bus and came back. Without this, a reboot
    // request that was simply ignored would pass the mode check as well.
    EXPECT_NE(link->Path(), before);
    EXPECT_EQ(Inspect(link->Instrument()).Mode(), EMode::Os);
    const auto version = link->Request(CtrlQryVersion());
    ASSERT_TRUE(version);
    // The payload starts at byte 16, so this is the payload's byte 4.
    EXPECT_EQ((*version)[20], 0);
}

TEST(Scenario, WrongBuild_ComesBackFromTheFinalRebootWithAnotherBuild)
{
    auto link = Connect("wrong-build");
    ASSERT_TRUE(ToUpdateMode(*link));
    const auto image = BuildTestImage(113, 7);
    // The image has to be complete, because without a committed image the reboot below would end
    // in update mode and there would be no build to compare.
    ASSERT_EQ(TransferImage(*link, image, 4096), 0);
    link->Exchange(CtrlReqReboot(0));
    ASSERT_TRUE(link->Reconnect());
    EXPECT_EQ(Inspect(link->Instrument()).Mode(), EMode::Os);
    // The version does come from the image; only the build differs from the 7 that was
    // transferred.
    EXPECT_EQ(link->VendorWord(4, 2), 113u);
    EXPECT_NE(link->VendorWord(5, 2), 7u);
}

// --- refusals ---

TEST(Scenario, RefuseErase_RefusesTheChosenBlockOnly)
{
    auto link = Connect("refuse-erase,block=1");
    ASSERT_TRUE(ToUpdateMode(*link));
    // Blocks 0 and 2 are the neighbours of the refused block. Erasing both shows that the refusal
    // follows the block number and that a refused erase does not block later ones.
    EXPECT_EQ(ItResult(link->Request(ItReqErase(0, 0, 0)), 9), 0);
    EXPECT_NE(ItResult(link->Request(ItReqErase(0, 0, 1)), 9), 0);
    EXPECT_EQ(ItResult(link->Request(ItReqErase(0, 0, 2)), 9), 0);
}

TEST(Scenario, RefuseBeginDataEnd_RefuseTheirStep)
{
    const auto image = BuildTestImage(113, 7, 20000);
    struct SCase {
        const char* scenario;
        int failingAck; // the IT acknowledgement id that carries the refusal
    };
    // Each scenario is paired with the acknowledgement that must carry its refusal: 3 for begin, 5
    // for data and 7 for end. The steps before that one have to succeed.
    const SCase cases[] = {{"refuse-begin", 3}, {"refuse-data,chunk=2", 5}, {"refuse-end", 7}};
    for (const auto& c : cases) {
        auto link = Connect(c.scenario);
        ASSERT_TRUE(ToUpdateMode(*link));
        const uint32_t flash = Inspect(link->Instrument()).FlashAddress();
        const uint32_t size = static_cast<uint32_t>(image.size());
        ASSERT_EQ(ItResult(link->Request(ItReqErase(0, 0, 0)), 9), 0);
        int begin = ItResult(link->Request(ItReqXfrBegin(0, 0, flash, size)), 3);
        // Checks both directions: begin must fail for refuse-begin and must succeed for the other
        // two.
        EXPECT_EQ(begin != 0, c.failingAck == 3) << c.scenario;
        // No transfer is open after a refused begin, so the data and end steps do not apply to
        // this case.
        if (begin != 0)
            continue;
        int firstFailure = 0;
        // Chunks count from 1, as in the scenario text. An image of 20000 bytes goes out as 8192,
        // 8192 and 3616 bytes. The loop carries on after a refusal and keeps the number of the
        // first one.
        for (uint32_t offset = 0, chunk = 1; offset < size; offset += 8192, ++chunk) {
            const uint32_t n = std::min<uint32_t>(8192, size - offset);
            const int r = ItResult(link->Request(ItReqXfrData(image.data() + offset, n)), 5);
            if (r != 0 && firstFailure == 0)
                firstFailure = static_cast<int>(chunk);
        }
        // For refuse-data the first failure must be chunk 2, as chosen in the text. For refuse-end
        // no chunk may fail, so the value stays 0.
        EXPECT_EQ(firstFailure, c.failingAck == 5 ? 2 : 0) << c.scenario;
        // The end fails in both remaining cases: refuse-end refuses it directly, and with
        // refuse-data a chunk is missing from the transfer.
        EXPECT_NE(ItResult(link->Request(ItReqXfrEnd(Sum16(image))), 7), 0) << c.scenario;
        // Nothing committed: a reboot into the OS ends in update mode.
        link->Exchange(CtrlReqReboot(0));
        ASSERT_TRUE(link->Reconnect());
        EXPECT_EQ(Inspect(link->Instrument()).Mode(), EMode::Update) << c.scenario;
    }
}

// --- lost and damaged replies ---

TEST(Scenario, DropReply_NeverAnswersRequestN)
{
    // Requests count from 1 and opening the port does not count, so the second version query is
    // the one without an answer. The two queries after it show that the loss happens once.
    auto link = Connect("drop-reply,n=2");
    EXPECT_TRUE(link->Request(CtrlQryVersion()));
    EXPECT_TRUE(link->Exchange(CtrlQryVersion()).empty());
    EXPECT_TRUE(link->Request(CtrlQryVersion()));
    EXPECT_TRUE(link->Request(CtrlQryVersion()));
}

TEST(Scenario, BadCrc_CorruptsTheCrcOfReplyN)
{
    auto link = Connect("bad-crc,n=2");
    const auto first = link->Request(CtrlQryVersion());
    const auto second = link->Request(CtrlQryVersion());
    const auto third = link->Request(CtrlQryVersion());
    // All three replies must be there before they are dereferenced below. A bad CRC still delivers
    // a frame; it is not a dropped reply.
    ASSERT_TRUE(first && second && third);
    EXPECT_TRUE(FrameIntact(*first));
    EXPECT_FALSE(FrameIntact(*second));
    EXPECT_EQ(U32At(*second, 0), second->size()); // only the CRC is wrong
    EXPECT_TRUE(FrameIntact(*third));
}

// --- unplugging ---

TEST(Scenario, Unplug_LeavesAtTheChosenChunkAndComesBackInUpdateMode)
{
    // Data chunks count from 1: the first 4096 bytes are acknowledged and the cable goes at the
    // second chunk.
    auto link = Connect("unplug,phase=data,chunk=2");
    ASSERT_TRUE(ToUpdateMode(*link));
    const auto image = BuildTestImage(113, 7, 20000);
    const uint32_t flash = Inspect(link->Instrument()).FlashAddress();
    ASSERT_EQ(ItResult(link->Request(ItReqErase(0, 0, 0)), 9), 0);
    ASSERT_EQ(ItResult(link->Request(ItReqXfrBegin(0, 0, flash, static_cast<uint32_t>(image.size()))), 3), 0);
    ASSERT_EQ(ItResult(link->Request(ItReqXfrData(image.data(), 4096)), 5), 0);
    // Taken just before the fatal chunk, so the difference below counts the one read that ended
    // because the device was gone.
    const int goneBefore = link->GoneReads();
    const std::string path = link->Path();
    EXPECT_TRUE(link->Exchange(ItReqXfrData(image.data() + 4096, 4096)).empty());
    // The frame is recorded even though it got no answer, and its verdict names the reason.
    EXPECT_EQ(Inspect(link->Instrument()).ReceivedFrames().back().verdict, EFrameVerdict::Unplugged);
    EXPECT_EQ(link->GoneReads(), goneBefore + 1);
    ASSERT_TRUE(link->Reconnect());
    EXPECT_NE(link->Path(), path);
    EXPECT_EQ(Inspect(link->Instrument()).Mode(), EMode::Update);
    // Only once: the next transfer runs through.
    EXPECT_EQ(TransferImage(*link, image, 4096), 0);
}

TEST(Scenario, Unplug_AtEachPhase)
{
    struct SCase {
        const char* scenario;
        // Follows from the order of `steps` below: info, erase 0, erase 1, begin, data, end.
        // Unplugging at the second erase leaves info and erase 0 answered, which is 2; at begin it
        // is 3 and at end 5.
        int requestsBefore; // IT requests answered before the cable goes
    };
    const SCase cases[] = {
        {"unplug,phase=info", 0},
        {"unplug,phase=erase,chunk=2", 2},
        {"unplug,phase=begin", 3},
        {"unplug,phase=end", 5},
    };
    // Small enough to go out in one data step, so each entry of `steps` is a single request.
    const auto image = BuildTestImage(113, 7, 1000);
    for (const auto& c : cases) {
        auto link = Connect(c.scenario);
        ASSERT_TRUE(ToUpdateMode(*link));
        const uint32_t flash = Inspect(link->Instrument()).FlashAddress();
        const std::vector<std::vector<uint8_t>> steps = {
            ItQryInfo(), ItReqErase(0, 0, 0), ItReqErase(0, 0, 1),
            ItReqXfrBegin(0, 0, flash, static_cast<uint32_t>(image.size())),
            ItReqXfrData(image.data(), static_cast<uint32_t>(image.size())), ItReqXfrEnd(Sum16(image))};
        int answered = 0;
        for (const auto& step : steps) {
            // The first missing answer means the instrument is gone. Going on would send requests
            // to a device that is no longer there.
            if (link->Exchange(step).empty())
                break;
            ++answered;
        }
        EXPECT_EQ(answered, c.requestsBefore) << c.scenario;
        ASSERT_TRUE(link->Reconnect()) << c.scenario;
        EXPECT_EQ(Inspect(link->Instrument()).Mode(), EMode::Update) << c.scenario;
    }
}

// --- losing power ---

TEST(Scenario, PowerLoss_HalfAChunkStaysInFlashAndTheInstrumentStaysOffUntilPowered)
{
    // Fast speed matters to the proof: a return that was merely delayed would otherwise look the
    // same as an instrument that stays off.
    auto link = Connect("power-loss,phase=data,chunk=2,speed=fast");
    ASSERT_TRUE(ToUpdateMode(*link));
    const auto image = BuildTestImage(113, 7, 20000);
    const uint32_t flash = Inspect(link->Instrument()).FlashAddress();
    ASSERT_EQ(ItResult(link->Request(ItReqErase(0, 0, 0)), 9), 0);
    ASSERT_EQ(ItResult(link->Request(ItReqXfrBegin(0, 0, flash, static_cast<uint32_t>(image.size()))), 3), 0);
    ASSERT_EQ(ItResult(link->Request(ItReqXfrData(image.data(), 4096)), 5), 0);
    EXPECT_TRUE(link->Exchange(ItReqXfrData(image.data() + 4096, 4096)).empty());
    HandsOn(link->Instrument()).WaitIdle(); // with no delays, a return by itself would have happened by now
    EXPECT_FALSE(link->Instrument().IsAttached());
    EXPECT_EQ(Inspect(link->Instrument()).ReceivedFrames().back().verdict, EFrameVerdict::Unplugged);
    // The first chunk and half of the second were written; the rest of the
    // block is still erased.
    const auto contents = Inspect(link->Instrument()).FlashContents();
    // 4096 bytes of the first chunk and 2048 of the second make 6144.
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 6144, contents.begin()));
    // The check stops at 0x10000, the end of block 0, because that is the only block this test
    // erased.
    EXPECT_TRUE(std::all_of(contents.begin() + 6144, contents.begin() + 0x10000, [](uint8_t b) { return b == 0xFF; }));

    // Unlike after an unplug, the instrument does not return by itself. Plug() gives it power
    // again, and it starts from what the flash kept.
    HandsOn(link->Instrument()).Plug();
    EXPECT_TRUE(link->Instrument().IsAttached());
    EXPECT_EQ(Inspect(link->Instrument()).Mode(), EMode::Update);
    EXPECT_FALSE(Inspect(link->Instrument()).ImageCommitted());
}

TEST(Scenario, PowerLoss_DuringTheRebootIntoTheOsComesBackInUpdateModeWithTheImageKept)
{
    auto link = Connect("power-loss,phase=reboot,speed=fast");
    ASSERT_TRUE(ToUpdateMode(*link));
    const auto image = BuildTestImage(113, 7, 20000);
    ASSERT_EQ(TransferImage(*link, image, 4096), 0);
    ASSERT_TRUE(Inspect(link->Instrument()).ImageCommitted());
    // Kept to show below that the instrument did not come back for a moment and leave again: the
    // count must be unchanged while it is off.
    const uint32_t attaches = Inspect(link->Instrument()).AttachCount();
    link->Exchange(CtrlReqReboot(0));
    HandsOn(link->Instrument()).WaitIdle();
    EXPECT_FALSE(link->Instrument().IsAttached());
    EXPECT_EQ(Inspect(link->Instrument()).AttachCount(), attaches);

    HandsOn(link->Instrument()).Plug();
    EXPECT_EQ(Inspect(link->Instrument()).Mode(), EMode::Update) << "the restart into the OS never happened";
    // The image was committed before the power went, so only the restart is lost and not the
    // update.
    EXPECT_TRUE(Inspect(link->Instrument()).ImageCommitted());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), Inspect(link->Instrument()).FlashContents().begin()));
}

// --- the USB side ---

TEST(Scenario, Busy_HeldByAnotherApplicationForTheFirstClaims)
{
    // Built directly and not through Connect, which expects the first open to succeed.
    CEmulatedLink link("busy,claims=2");
    // Querying needs no claim.
    const auto query = link.OpenQuery();
    EXPECT_NE(query, Brom::USB::Driver::kInvalidHandle);
    link.Driver().Close(query);
    EXPECT_EQ(link.OpenPort(), EOpenStatus::HeldByOther);
    EXPECT_EQ(link.OpenPort(), EOpenStatus::HeldByOther);
    EXPECT_EQ(link.OpenPort(), EOpenStatus::Ok);
    EXPECT_TRUE(link.Request(CtrlQryVersion()));
}

TEST(Scenario, LargestMessage_SmallNormalLarge)
{
    struct SCase {
        const char* scenario;
        uint32_t size;
    };
    const SCase cases[] = {{"small-messages", 4118}, {"normal", 16406}, {"large-messages", 65600}};
    for (const auto& c : cases) {
        CEmulatedLink link(c.scenario);
        // Asked before the port is opened: the size comes from a vendor request and needs no
        // claim.
        EXPECT_EQ(link.VendorWord(8, 4), c.size) << c.scenario;
        ASSERT_EQ(link.OpenPort(), EOpenStatus::Ok);
        ASSERT_TRUE(ToUpdateMode(link));
        // 22 bytes of a data message are not data: the 18 of the frame and 4 more. That leaves
        // 4096, 16384 and 65578 bytes, so the message sent below has exactly the largest size
        // announced.
        const std::vector<uint8_t> data(c.size - 22, 0x5A);
        ASSERT_EQ(ItResult(link.Request(ItReqErase(0, 0, 0)), 9), 0);
        // The largest case needs a second block: 65578 bytes run 42 past the 65536 of block 0.
        ASSERT_EQ(ItResult(link.Request(ItReqErase(0, 0, 1)), 9), 0);
        ASSERT_EQ(ItResult(link.Request(ItReqXfrBegin(0, 0, Inspect(link.Instrument()).FlashAddress(), c.size - 22)), 3), 0);
        EXPECT_EQ(ItResult(link.Request(ItReqXfrData(data.data(), c.size - 22)), 5), 0) << c.scenario;
    }
}

TEST(Scenario, FlashKey_SizesTheListedAreaAndWhatCanBeErasedAndWritten)
{
    struct SCase {
        const char* scenario;
        uint32_t mebibytes;
    };
    const SCase cases[] = {{"update-mode", 4}, {"update-mode,flash=1", 1}, {"update-mode,flash=64", 64}};
    for (const auto& c : cases) {
        auto link = Connect(c.scenario);
        const uint32_t size = c.mebibytes << 20;
        // Blocks are 0x10000 bytes and count from 0. With 4 MiB there are 64, so the last is 63; 1
        // MiB gives 15 and 64 MiB gives 1023.
        const uint32_t lastBlock = size / 0x10000 - 1;
        const auto info = link->Request(ItQryInfo());
        ASSERT_TRUE(info) << c.scenario;
        EXPECT_EQ(U16At(*info, 16), 1) << c.scenario; // one flash area
        EXPECT_EQ(U32At(*info, 22), size) << c.scenario;
        // The last block must erase and the next must not, which pins the border to the exact
        // block. This erase also readies the bytes written at the end of the test.
        EXPECT_EQ(ItResult(link->Request(ItReqErase(0, 0, lastBlock)), 9), 0) << c.scenario;
        EXPECT_NE(ItResult(link->Request(ItReqErase(0, 0, lastBlock + 1)), 9), 0) << c.scenario;
        // The area's last bytes take a transfer; one byte more does not.
        const uint32_t end = Inspect(link->Instrument()).FlashAddress() + size;
        const std::vector<uint8_t> tail(16, 0xA5);
        EXPECT_NE(ItResult(link->Request(ItReqXfrBegin(0, 0, end - 16, 17)), 3), 0) << c.scenario;
        // Comes after the refused begin, which also shows that a refusal leaves no half-open
        // transfer in the way.
        ASSERT_EQ(ItResult(link->Request(ItReqXfrBegin(0, 0, end - 16, 16)), 3), 0) << c.scenario;
        EXPECT_EQ(ItResult(link->Request(ItReqXfrData(tail.data(), 16)), 5), 0) << c.scenario;
    }
}

TEST(Scenario, EmptyFlashList_ListsNoFlashAndErasesNothing)
{
    auto link = Connect("empty-flash-list");
    ASSERT_TRUE(ToUpdateMode(*link));
    const auto info = link->Request(ItQryInfo());
    ASSERT_TRUE(info);
    EXPECT_EQ(U16At(*info, 16), 0); // list 0: no entry
    // Block 0 can be erased in the other scenarios, so the refusal comes from the empty list and
    // not from a bad block number.
    EXPECT_NE(ItResult(link->Request(ItReqErase(0, 0, 0)), 9), 0);
}

// --- timing ---

TEST(Scenario, Slow_AnswersAfterRealisticDelaysTimesTheFactor)
{
    // The manual clock moves only when the test advances it, so delays can be checked to the
    // microsecond without waiting for them.
    CEmulatedLink link("slow,factor=3,speed=real", Lumo::Emulator::EClock::Manual);
    const auto& t = link.Instrument().TimeModel();
    EXPECT_EQ(t.eraseBlock, Lumo::Emulator::STimeModel::Real(3).eraseBlock);
    // Guards the line above: if the factor were ignored, both sides there would be equal and the
    // test would still pass.
    EXPECT_GT(t.eraseBlock, Lumo::Emulator::STimeModel::Real(1).eraseBlock);
    ASSERT_EQ(link.OpenPort(), EOpenStatus::Ok);
    link.Exchange(CtrlReqReboot(4));
    // The reboot answers to the clock too. Without this step the instrument would still be away
    // when the link reconnects.
    link.Advance(t.turnaround + t.rebootTime);
    ASSERT_TRUE(link.Reconnect());
    // An erase takes the erase time plus the turnaround.
    EXPECT_TRUE(link.Exchange(ItReqErase(0, 0, 0)).empty());
    // One microsecond short of the full time, the last completion is still the write that carried
    // the request. The remaining microsecond must then add exactly one completion, the read with
    // the answer.
    link.Advance(t.eraseBlock + t.turnaround - std::chrono::microseconds(1));
    EXPECT_EQ(link.Completions().back().transfer, Brom::USB::Driver::ETransfer::Write);
    const size_t before = link.Completions().size();
    link.Advance(std::chrono::microseconds(1));
    ASSERT_EQ(link.Completions().size(), before + 1);
    EXPECT_EQ(link.Completions().back().transfer, Brom::USB::Driver::ETransfer::Read);
    // Writing a chunk takes its programming time.
    const std::vector<uint8_t> data(4000, 1);
    link.Exchange(ItReqXfrBegin(0, 0, Inspect(link.Instrument()).FlashAddress(), 4000));
    // Lets the answer to begin arrive before the completions are counted, so that it is not
    // mistaken for the answer to the data.
    link.Advance(t.turnaround);
    const size_t beforeData = link.Completions().size();
    link.Exchange(ItReqXfrData(data.data(), 4000));
    // Programming time alone is not enough: the answer needs the turnaround on top, so up to here
    // only the write has completed.
    link.Advance(t.WriteTime(4000));
    EXPECT_EQ(link.Completions().size(), beforeData + 1); // the write only
    link.Advance(t.turnaround);
    EXPECT_EQ(link.Completions().size(), beforeData + 2);
}

TEST(Scenario, SpeedFast_HasNoDelaysAndRealHasThem)
{
    const auto fast = Lumo::Emulator::STimeModel::Fast();
    EXPECT_EQ(fast.eraseBlock.count(), 0);
    EXPECT_EQ(fast.rebootTime.count(), 0);
    // Even a write of 1 MiB takes no time, so the zero does not depend on a small size.
    EXPECT_EQ(fast.WriteTime(1 << 20).count(), 0);
    CEmulatedLink real("normal,speed=real", Lumo::Emulator::EClock::Manual);
    EXPECT_GT(real.Instrument().TimeModel().rebootTime.count(), 0);
    ASSERT_EQ(real.OpenPort(), EOpenStatus::Ok);
    EXPECT_TRUE(real.Exchange(CtrlQryVersion()).empty()); // not before the turnaround
    real.Advance(real.Instrument().TimeModel().turnaround);
    EXPECT_EQ(real.Completions().back().transfer, Brom::USB::Driver::ETransfer::Read);
}

// --- on the bus ---

TEST(Scenario, LeaveWithErrors_TransfersFailWithTransactionErrorsThenTheRemovalFollows)
{
    using Lumo::Emulator::CInstrument;
    using Lumo::Emulator::EClock;
    using Lumo::Emulator::EUsbStatus;
    Lumo::Emulator::SScenario scenario;
    std::string error;
    ASSERT_TRUE(Lumo::Emulator::ParseScenario("leave-with-errors,speed=fast", scenario, error)) << error;
    // The instrument is driven directly, without a link, because the test looks at the status of
    // single bus transactions.
    CInstrument instrument(scenario, EClock::ManualInline);
    // Kept because the address changes when the instrument comes back; the old one is needed to
    // tell the two apart.
    const uint8_t address = instrument.Address();
    ASSERT_EQ(instrument.BulkOut(address, CtrlReqReboot(4), true), EUsbStatus::Ok);
    HandsOn(instrument).WaitIdle();

    // Still on the bus at its address, but nothing goes through.
    EXPECT_TRUE(instrument.IsAttached());
    EXPECT_EQ(instrument.Address(), address);
    std::vector<uint8_t> bytes;
    // Bulk, interrupt and control transfers are all tried. The status must be TransactionError and
    // not Gone, since the device still counts as attached.
    EXPECT_EQ(instrument.BulkIn(address, 4096, bytes), EUsbStatus::TransactionError);
    EXPECT_EQ(instrument.InterruptIn(address, 16, bytes), EUsbStatus::TransactionError);
    EXPECT_EQ(instrument.BulkOut(address, CtrlQryVersion(), true), EUsbStatus::TransactionError);
    // The standard USB request for the 18 bytes of the device descriptor. Even the control
    // endpoint fails.
    EXPECT_EQ(instrument.Control(address, {0x80, 6, 0x0100, 0, 18}, {}, bytes), EUsbStatus::TransactionError);

    // Stops one millisecond before the removal is noticed, so the next millisecond has to be the
    // one that brings it.
    HandsOn(instrument).AdvanceTime(Lumo::Emulator::kLeaveNoticedAfter - std::chrono::milliseconds(1));
    EXPECT_TRUE(instrument.IsAttached());
    HandsOn(instrument).AdvanceTime(std::chrono::milliseconds(1));
    // The removal follows (with no reboot time it is back at once, at
    // another address).
    EXPECT_NE(instrument.Address(), address);
    // The old address now answers Gone where it gave TransactionError before: the phase of errors
    // is over and the device has really left.
    EXPECT_EQ(instrument.BulkIn(address, 4096, bytes), EUsbStatus::Gone);
    EXPECT_EQ(Inspect(instrument).AttachCount(), 2u);

    // Back after the reboot, answering properly.
    HandsOn(instrument).AdvanceTime(instrument.TimeModel().rebootTime);
    ASSERT_TRUE(instrument.IsAttached());
    EXPECT_EQ(Inspect(instrument).Mode(), EMode::Update);
    // The new address takes a request again, so the errors did not outlast the reboot.
    EXPECT_EQ(instrument.BulkOut(instrument.Address(), CtrlQryVersion(), true), EUsbStatus::Ok);
}

TEST(Scenario, StallOut_RequestNHaltsTheOutEndpointUntilTheHostClearsIt)
{
    using Lumo::Emulator::CInstrument;
    using Lumo::Emulator::EClock;
    using Lumo::Emulator::EUsbStatus;
    Lumo::Emulator::SScenario scenario;
    std::string error;
    ASSERT_TRUE(Lumo::Emulator::ParseScenario("stall-out,n=2,speed=fast", scenario, error)) << error;
    CInstrument instrument(scenario, EClock::ManualInline);
    const uint8_t address = instrument.Address();
    EXPECT_EQ(instrument.BulkOut(address, CtrlQryVersion(), true), EUsbStatus::Ok);
    // The second request is the one chosen by n=2. The third stalls too, although it was not
    // chosen, because the endpoint stays halted.
    EXPECT_EQ(instrument.BulkOut(address, CtrlQryVersion(), true), EUsbStatus::Stall);
    EXPECT_EQ(instrument.BulkOut(address, CtrlQryVersion(), true), EUsbStatus::Stall) << "halted until cleared";
    EXPECT_EQ(Inspect(instrument).ReceivedFrames().size(), 1u) << "a stalled frame is not taken";
    std::vector<uint8_t> none;
    // The standard USB CLEAR_FEATURE request for the endpoint's halt. It goes over the control
    // endpoint, which the halted bulk endpoint does not block.
    ASSERT_EQ(instrument.Control(address, {0x02, 1, 0, Lumo::Emulator::kBulkOutEndpoint, 0}, {}, none),
              EUsbStatus::Ok);
    EXPECT_EQ(instrument.BulkOut(address, CtrlQryVersion(), true), EUsbStatus::Ok);
    EXPECT_EQ(instrument.BulkOut(address, CtrlQryVersion(), true), EUsbStatus::Ok) << "once";
    // One frame from before the halt and two from after it. The two stalled ones are not taken
    // later, so a host has to send them again.
    EXPECT_EQ(Inspect(instrument).ReceivedFrames().size(), 3u);
}
