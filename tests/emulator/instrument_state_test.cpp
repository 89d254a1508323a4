// What an instrument keeps without power (SInstrumentState): an instrument
// built from it starts as the one it was taken from would after a power cycle.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "emulator/device/instrument_inspection.h"
#include "emulator/conversation.h"
#include "emulator/emulated_link.h"
#include "emulator/raw_frame.h"
#include "emulator/test_image.h"

using namespace LumoTest;
using Brom::USB::Driver::EOpenStatus;
using Lumo::Emulator::CInstrument;
using Lumo::Emulator::EMode;
using Lumo::Emulator::SInstrumentState;
using Lumo::Emulator::SScenario;
using Lumo::Emulator::SSoftwareVersion;

namespace {

// The default scenario apart from its speed: Fast takes out the delays, so the tests here can
// reboot and transfer without moving a clock.
SScenario Fast()
{
    SScenario scenario;
    scenario.speed = Lumo::Emulator::ESpeed::Fast;
    return scenario;
}

// Stands in for switching the power back on: the new instrument gets nothing from the old one
// except `state`. The port is checked with EXPECT, because ASSERT cannot be used in a function
// that returns a value, so a failed open is recorded and the link is still returned.
std::unique_ptr<CEmulatedLink> Restored(const SInstrumentState& state)
{
    auto link = std::make_unique<CEmulatedLink>(std::make_shared<CInstrument>(Fast(), state));
    EXPECT_EQ(link->OpenPort(), EOpenStatus::Ok);
    return link;
}

} // namespace

TEST(InstrumentState, CutMidTransfer_ComesBackInUpdateModeWithTheSameFlashAndWritability)
{
    CEmulatedLink before("normal");
    ASSERT_EQ(before.OpenPort(), EOpenStatus::Ok);
    // Argument 4 asks for update mode. The instrument leaves the bus to reboot, so the link has to
    // reconnect before the next request.
    before.Exchange(CtrlReqReboot(4));
    ASSERT_TRUE(before.Reconnect());
    const auto image = BuildTestImage(113, 7, 20000);
    const uint32_t flash = Inspect(before.Instrument()).FlashAddress();
    ASSERT_EQ(ItResult(before.Request(ItReqErase(0, 0, 0)), 9), 0);
    // The transfer announces 8192 bytes but only 4096 follow. It is therefore still open when the
    // state is taken, which is the cut this test is about.
    ASSERT_EQ(ItResult(before.Request(ItReqXfrBegin(0, 0, flash, 8192)), 3), 0);
    ASSERT_EQ(ItResult(before.Request(ItReqXfrData(image.data(), 4096)), 5), 0);
    const SInstrumentState state = Inspect(before.Instrument()).State();
    EXPECT_TRUE(state.updatePending);
    EXPECT_FALSE(state.imageCommitted);

    auto after = Restored(state);
    EXPECT_EQ(Inspect(after->Instrument()).Mode(), EMode::Update);
    EXPECT_FALSE(Inspect(after->Instrument()).ImageCommitted());
    EXPECT_EQ(Inspect(after->Instrument()).FlashContents(), Inspect(before.Instrument()).FlashContents());
    // The bytes written before stay unwritable; the rest of the erased block
    // still takes data.
    ASSERT_EQ(ItResult(after->Request(ItReqXfrBegin(0, 0, flash, 4096)), 3), 0);
    // Begin was accepted at the old address, so it is the data that is refused, here with result
    // 3: these bytes were programmed before the cut and have not been erased since.
    EXPECT_EQ(ItResult(after->Request(ItReqXfrData(image.data(), 4096)), 5), 3);
    // No erase is sent to the restored instrument. This write can succeed only because the state
    // carried over which bytes of the block were still writable.
    ASSERT_EQ(ItResult(after->Request(ItReqXfrBegin(0, 0, flash + 4096, 4096)), 3), 0);
    EXPECT_EQ(ItResult(after->Request(ItReqXfrData(image.data() + 4096, 4096)), 5), 0);
}

TEST(InstrumentState, FinishedUpdate_StartsTheNewOsWithTheSerialNumberKept)
{
    CEmulatedLink before("update-mode");
    ASSERT_EQ(before.OpenPort(), EOpenStatus::Ok);
    // Set before the transfer, so the number has to survive the update and the reboot as well as
    // the move into a new instrument.
    ASSERT_TRUE(before.Request(CtrlReqSetSerial(4711)));
    const auto image = BuildTestImage(113, 7, 20000);
    ASSERT_EQ(TransferImage(before, image, 4096), 0);
    before.Exchange(CtrlReqReboot(0));
    ASSERT_TRUE(before.Reconnect());
    ASSERT_EQ(Inspect(before.Instrument()).Mode(), EMode::Os);

    const SInstrumentState state = Inspect(before.Instrument()).State();
    EXPECT_FALSE(state.updatePending);
    auto after = Restored(state);
    EXPECT_EQ(Inspect(after->Instrument()).Mode(), EMode::Os);
    EXPECT_EQ(Inspect(after->Instrument()).ReportedVersion(), (SSoftwareVersion{113, 7}));
    // The version is read a second time through the USB vendor request, so what the host sees is
    // checked along with the instrument's inner state.
    EXPECT_EQ(after->VendorWord(4, 2), 113u);
    EXPECT_EQ(Inspect(after->Instrument()).State().serialNumber, 4711u);
    const auto contents = Inspect(after->Instrument()).FlashContents();
    // The flash area is larger than the image, so the comparison runs over the image's length and
    // ignores what lies behind it.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), contents.begin()));
}

TEST(InstrumentState, StatesThatDoNotFitTheFlash_AreRefused)
{
    const SInstrumentState good = Inspect(CInstrument(Fast())).State();
    // The unspoiled state must be accepted first. Otherwise the throws below could come from
    // something other than the one change each case makes.
    ASSERT_NO_THROW(CInstrument(Fast(), good));
    struct SCase {
        const char* what;
        void (*spoil)(SInstrumentState&);
    };
    const SCase cases[] = {
        {"another flash address", [](SInstrumentState& s) { s.flashAddress += 0x10000; }},
        {"another block size", [](SInstrumentState& s) { s.flashBlockSize /= 2; }},
        {"more blocks", [](SInstrumentState& s) { ++s.flashBlocks; }},
        {"writability of fewer bytes", [](SInstrumentState& s) { s.writable.pop_back(); }},
        {"more bytes than the area",
         [](SInstrumentState& s) {
             // Both vectors grow together to one block more than the area, so they still agree
             // with each other and only the excess is wrong. The product is widened to 64 bits
             // before multiplying so that it cannot wrap.
             s.flash.assign(uint64_t{s.flashBlockSize} * (s.flashBlocks + 1), 0xFF);
             s.writable.assign(s.flash.size(), true);
         }},
    };
    for (const SCase& c : cases) {
        // Each case spoils its own copy, so changes do not add up from one case to the next.
        SInstrumentState state = good;
        c.spoil(state);
        EXPECT_THROW(CInstrument(Fast(), state), std::invalid_argument) << c.what;
    }
}
