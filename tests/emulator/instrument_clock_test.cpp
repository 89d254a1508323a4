// The instrument on the manual clock without a thread of its own answers,
// reboots and comes back exactly as with its own thread: the same frames at
// the same points of the conversation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/conversation.h"
#include "emulator/device/instrument.h"
#include "emulator/device/instrument_inspection.h"
#include "emulator/raw_frame.h"

using namespace LumoTest;
using Lumo::Emulator::CInstrument;
using Lumo::Emulator::EClock;
using Lumo::Emulator::EMode;
using Lumo::Emulator::EUsbStatus;
using Lumo::Emulator::SScenario;

namespace {

// What the host saw after each step.
struct SSeen {
    bool attached = false;
    uint8_t address = 0;
    EMode mode = EMode::Os;
    EUsbStatus read = EUsbStatus::Ok; // of the bulk IN read made in that step
    std::vector<uint8_t> frame;
    bool operator==(const SSeen&) const = default;
};

struct SConversation {
    std::vector<SSeen> steps;
    std::vector<int> verdicts; // of every received frame
    std::vector<std::vector<uint8_t>> sent;
    uint32_t attaches = 0;
};

// A query, a reboot into update mode with a query while it reboots, and a
// query in update mode, with real timing moved on by hand.
SConversation Converse(EClock clock)
{
    SScenario scenario;
    std::string error;
    EXPECT_TRUE(Lumo::Emulator::ParseScenario("normal,speed=real", scenario, error)) << error;
    CInstrument instrument(scenario, clock);
    const auto& time = instrument.TimeModel();
    SConversation c;
    auto send = [&](const std::vector<uint8_t>& frame) {
        EXPECT_EQ(instrument.BulkOut(instrument.Address(), frame, true), EUsbStatus::Ok);
        HandsOn(instrument).WaitIdle();
    };
    auto step = [&](bool read) {
        SSeen seen;
        if (read)
            seen.read = instrument.BulkIn(instrument.Address(), 4096, seen.frame);
        seen.attached = instrument.IsAttached();
        seen.address = instrument.Address();
        seen.mode = Inspect(instrument).Mode();
        c.steps.push_back(seen);
    };

    send(CtrlQryVersion());
    step(true); // not yet: the turnaround has not passed
    HandsOn(instrument).AdvanceTime(time.turnaround);
    step(true);
    send(CtrlReqReboot(4));
    send(CtrlQryVersion()); // ignored while it reboots
    HandsOn(instrument).AdvanceTime(time.turnaround);
    step(false); // off the bus
    HandsOn(instrument).AdvanceTime(time.rebootTime);
    step(false); // back, in update mode
    send(ItQryInfo());
    HandsOn(instrument).AdvanceTime(time.turnaround);
    step(true);

    for (const auto& frame : Inspect(instrument).ReceivedFrames())
        c.verdicts.push_back(static_cast<int>(frame.verdict));
    c.sent = Inspect(instrument).SentFrames();
    c.attaches = Inspect(instrument).AttachCount();
    return c;
}

} // namespace

TEST(InstrumentClock, InlineManualClock_SameConversationAsWithItsOwnThread)
{
    const SConversation own = Converse(EClock::Manual);
    const SConversation inlined = Converse(EClock::ManualInline);

    // The conversation went as a host expects ...
    ASSERT_EQ(inlined.steps.size(), 5u);
    EXPECT_EQ(inlined.steps[0].read, EUsbStatus::NothingYet);
    EXPECT_EQ(inlined.steps[1].read, EUsbStatus::Ok);
    EXPECT_TRUE(FrameIntact(inlined.steps[1].frame));
    EXPECT_FALSE(inlined.steps[2].attached);
    EXPECT_TRUE(inlined.steps[3].attached);
    EXPECT_NE(inlined.steps[3].address, inlined.steps[1].address);
    EXPECT_EQ(inlined.steps[3].mode, EMode::Update);
    EXPECT_EQ(inlined.steps[4].read, EUsbStatus::Ok);
    EXPECT_TRUE(FrameIntact(inlined.steps[4].frame));
    EXPECT_EQ(inlined.attaches, 2u);
    EXPECT_EQ(inlined.sent.size(), 2u);
    ASSERT_EQ(inlined.verdicts.size(), 4u);
    EXPECT_EQ(inlined.verdicts[2], static_cast<int>(Lumo::Emulator::EFrameVerdict::Ignored));

    // ... and exactly as with the instrument's own thread.
    EXPECT_EQ(inlined.steps, own.steps);
    EXPECT_EQ(inlined.verdicts, own.verdicts);
    EXPECT_EQ(inlined.sent, own.sent);
    EXPECT_EQ(inlined.attaches, own.attaches);
}
