// Recovery after every fault of the instrument, through the whole stack: the
// first update meets the fault, then the user does what a user does next
// (presses Update again, unplugs the instrument and plugs it in, starts the
// program again, or gives a powerless instrument its power back) and updates
// once more. The table says, for each fault, which step and what follows it:
// a passing fault and a cut-off instrument end in the image in flash and the
// new OS running; a fault that the instrument keeps (it refuses the same
// request every time) ends in the same clear error again, never in a hang,
// with the instrument still answering. Time bounds only guard against a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "emulator/device/instrument_inspection.h"
#include "e2e/e2e_stack.h"
#include "support/pump.h"
#include "transfer/image_transfer.h"

namespace {

using LumoE2E::CStack;
using Lumo::Emulator::EMode;
using Lumo::Emulator::SSoftwareVersion;
using Texts = std::vector<std::string>;

constexpr SSoftwareVersion kImageOs{112, 182};

/// What the user does after the first update went wrong.
enum class EStep {
    Nothing,          ///< the fault passed unnoticed: the first update already succeeded
    PressUpdate,      ///< the Update button is enabled again: press it
    Replug,           ///< unplug the instrument and plug it in again
    RestartTool,      ///< quit the program and start it again
    RestorePower,     ///< the instrument lost power: give it power again
    RestorePowerThenReplug, ///< give it power; the program reports a failed update: unplug and plug in
    RestorePowerAndRestartTool, ///< quit the program, power the instrument, start the program
};

/// What the second update ends in.
enum class EOutcome {
    Updated,   ///< the image in flash, the new OS running
    SameFault, ///< the instrument's lasting fault: the same error again
};

/// How the first update meets its fault.
enum class EFirst {
    Update,       ///< press Update and wait until the update ends
    ReplyTimeout, ///< press Update; the reply to request 3 never comes and its timer runs out
    CablePulled,  ///< press Update; the instrument leaves the bus and comes back in update mode
    PowerCut,     ///< press Update; the instrument leaves the bus for good
    NoUpdate,     ///< the instrument cannot be used: the program reports it at once
};

struct SCase {
    const char* name;
    const char* scenario;
    EFirst first;
    EStep step;
    EOutcome outcome;
    /// SameFault: the mode the instrument is left in, after a power cycle too.
    EMode leftIn = EMode::Update;
};

const SCase kCases[] = {
    // Faults that pass: the next attempt meets a healthy instrument.
    {"StallIn", "stall-in,n=12", EFirst::Update, EStep::Nothing, EOutcome::Updated},
    {"DropReply_Replug", "drop-reply,n=3", EFirst::ReplyTimeout, EStep::Replug, EOutcome::Updated},
    {"DropReply_Restart", "drop-reply,n=3", EFirst::ReplyTimeout, EStep::RestartTool, EOutcome::Updated},
    {"BadCrc_Replug", "bad-crc,n=9", EFirst::Update, EStep::Replug, EOutcome::Updated},
    {"BadCrc_Restart", "bad-crc,n=9", EFirst::Update, EStep::RestartTool, EOutcome::Updated},
    {"BadCrcInData_Replug", "bad-crc,n=40", EFirst::Update, EStep::Replug, EOutcome::Updated},
    {"Busy_Replug", "busy,claims=1", EFirst::NoUpdate, EStep::Replug, EOutcome::Updated},
    {"Busy_Restart", "busy,claims=1", EFirst::NoUpdate, EStep::RestartTool, EOutcome::Updated},
    // A step refused once (a flash that timed out, say): the next attempt
    // starts from an instrument in update mode whose OS may be gone.
    {"RefuseEraseOnce_Replug", "refuse-erase,block=1,times=1", EFirst::Update, EStep::Replug, EOutcome::Updated},
    {"RefuseBeginOnce_Restart", "refuse-begin,times=1", EFirst::Update, EStep::RestartTool, EOutcome::Updated},
    {"RefuseDataOnce_Replug", "refuse-data,chunk=5,times=1", EFirst::Update, EStep::Replug, EOutcome::Updated},
    {"RefuseEndOnce_Restart", "refuse-end,times=1", EFirst::Update, EStep::RestartTool, EOutcome::Updated},
    // The cable is pulled in each phase and the instrument plugged in again
    // (it comes back in update mode by itself).
    {"UnplugInfo_PressUpdate", "unplug,phase=info", EFirst::CablePulled, EStep::PressUpdate, EOutcome::Updated},
    {"UnplugErase_PressUpdate", "unplug,phase=erase,chunk=2", EFirst::CablePulled, EStep::PressUpdate, EOutcome::Updated},
    {"UnplugBegin_PressUpdate", "unplug,phase=begin", EFirst::CablePulled, EStep::PressUpdate, EOutcome::Updated},
    {"UnplugData_PressUpdate", "unplug,phase=data,chunk=7", EFirst::CablePulled, EStep::PressUpdate, EOutcome::Updated},
    {"UnplugEnd_PressUpdate", "unplug,phase=end", EFirst::CablePulled, EStep::PressUpdate, EOutcome::Updated},
    {"UnplugData_Restart", "unplug,phase=data,chunk=7", EFirst::CablePulled, EStep::RestartTool, EOutcome::Updated},
    // Power fails in each phase; the instrument stays off until it gets power.
    {"PowerLossErase", "power-loss,phase=erase,chunk=3", EFirst::PowerCut, EStep::RestorePower, EOutcome::Updated},
    {"PowerLossFirstErase", "power-loss,phase=erase,chunk=1", EFirst::PowerCut, EStep::RestorePower,
     EOutcome::Updated},
    {"PowerLossData", "power-loss,phase=data,chunk=20", EFirst::PowerCut, EStep::RestorePower, EOutcome::Updated},
    {"PowerLossEnd", "power-loss,phase=end", EFirst::PowerCut, EStep::RestorePower, EOutcome::Updated},
    // The image is in and committed, but the instrument never got to start
    // it: with power back it comes up in update mode. The program, still
    // waiting for the new OS, takes the boot loader's version for the OS's
    // and reports a failed update with Update disabled; only unplugging
    // (or starting the program again) offers the update again.
    {"PowerLossFinalReboot", "power-loss,phase=reboot", EFirst::PowerCut, EStep::RestorePowerThenReplug,
     EOutcome::Updated},
    {"PowerLossErase_Restart", "power-loss,phase=erase,chunk=3", EFirst::PowerCut,
     EStep::RestorePowerAndRestartTool, EOutcome::Updated},
    {"PowerLossData_Restart", "power-loss,phase=data,chunk=20", EFirst::PowerCut,
     EStep::RestorePowerAndRestartTool, EOutcome::Updated},
    {"PowerLossEnd_Restart", "power-loss,phase=end", EFirst::PowerCut, EStep::RestorePowerAndRestartTool,
     EOutcome::Updated},
    {"PowerLossFinalReboot_Restart", "power-loss,phase=reboot", EFirst::PowerCut,
     EStep::RestorePowerAndRestartTool, EOutcome::Updated},
    // Lasting faults of the instrument: the same request is refused every
    // time, so no step of the user's gets the image in. The instrument must
    // still answer and say the same thing again. A refusal after the first
    // erase leaves no OS to start: the boot loader stays in update mode. So
    // does an instrument without the IT protocol or without a flash area,
    // although its OS is untouched: it asked for update mode and no OS reboot
    // followed.
    {"RefuseErase_Replug", "refuse-erase,block=1", EFirst::Update, EStep::Replug, EOutcome::SameFault},
    {"RefuseBegin_Replug", "refuse-begin", EFirst::Update, EStep::Replug, EOutcome::SameFault},
    {"RefuseData_Restart", "refuse-data,chunk=5", EFirst::Update, EStep::RestartTool, EOutcome::SameFault},
    {"RefuseEnd_Replug", "refuse-end", EFirst::Update, EStep::Replug, EOutcome::SameFault},
    {"NoIt_Replug", "no-it", EFirst::Update, EStep::Replug, EOutcome::SameFault},
    {"EmptyFlashList_Restart", "empty-flash-list", EFirst::Update, EStep::RestartTool, EOutcome::SameFault},
    {"StuckInOs_Replug", "stuck-in-os", EFirst::Update, EStep::Replug, EOutcome::SameFault, EMode::Os},
    {"WrongBuild_Restart", "wrong-build", EFirst::Update, EStep::RestartTool, EOutcome::SameFault, EMode::Os},
    {"MaxMessageStall_Replug", "max-message-stall", EFirst::NoUpdate, EStep::Replug, EOutcome::SameFault,
     EMode::Os},
};

/// The last error-like text the user saw, or "".
std::string LastError(const Texts& texts)
{
    for (auto it = texts.rbegin(); it != texts.rend(); ++it)
        if (it->starts_with("ERROR") || it->find("OnError") != std::string::npos)
            return *it;
    return {};
}

/// Presses Update once the program offers it and waits for the end.
void Update(CStack& stack)
{
    ASSERT_TRUE(stack.WaitReady()) << testing::PrintToString(stack.view.texts);
    ASSERT_TRUE(stack.StartUpdate());
    ASSERT_TRUE(stack.WaitSettled()) << testing::PrintToString(stack.view.texts);
}

/// The first attempt, up to where the user sees that it went wrong.
void MeetTheFault(CStack& stack, EFirst first)
{
    switch (first) {
    case EFirst::Update:
        Update(stack);
        return;
    case EFirst::ReplyTimeout:
        ASSERT_TRUE(stack.WaitReady());
        ASSERT_TRUE(stack.StartUpdate());
        ASSERT_TRUE(LumoTest::PumpUntil([&] { return Inspect(stack.Instrument()).ReceivedFrames().size() >= 3; },
                                        CStack::kHangGuard));
        LumoTest::PumpFor(std::chrono::milliseconds(50)); // a reply, if one came, would be here by now
        ASSERT_TRUE(stack.Engine().ExpireNow()); // the reply timer runs out
        return;
    case EFirst::CablePulled:
        ASSERT_TRUE(stack.WaitReady());
        ASSERT_TRUE(stack.StartUpdate());
        // The update ends; the instrument comes back and Update is offered again.
        ASSERT_TRUE(LumoTest::PumpUntil(
            [&] {
                return !LastError(stack.view.texts).empty() && Inspect(stack.Instrument()).AttachCount() >= 3 &&
                       stack.Engine().GetState() == CUpdateEngine::kIdle && stack.view.enabled;
            },
            CStack::kHangGuard))
            << testing::PrintToString(stack.view.texts);
        return;
    case EFirst::PowerCut:
        ASSERT_TRUE(stack.WaitReady());
        ASSERT_TRUE(stack.StartUpdate());
        ASSERT_TRUE(LumoTest::PumpUntil(
            [&] { return Inspect(stack.Instrument()).AttachCount() >= 2 && !stack.Instrument().IsAttached(); },
            CStack::kHangGuard));
        LumoTest::PumpFor(std::chrono::milliseconds(300)); // the program sees the instrument go
        return;
    case EFirst::NoUpdate:
        ASSERT_TRUE(LumoTest::PumpUntil([&] { return !stack.view.texts.empty(); }, CStack::kHangGuard));
        LumoTest::PumpFor(std::chrono::milliseconds(300));
        EXPECT_FALSE(stack.view.enabled);
        return;
    }
}

/// The next attempt: an update, or, where the instrument keeps its fault,
/// the same attempt as the first.
void TryAgain(CStack& stack, const SCase& c)
{
    if (c.outcome == EOutcome::SameFault)
        MeetTheFault(stack, c.first);
    else
        Update(stack);
}

class RecoveryMatrix : public testing::TestWithParam<SCase> {};

TEST_P(RecoveryMatrix, TheUsersNextStepEndsAsExpected)
{
    const SCase& c = GetParam();
    auto stack = std::make_unique<CStack>(std::string(c.scenario) + ",speed=fast");
    const std::shared_ptr<Lumo::Emulator::CInstrument> instrument = stack->SharedInstrument();

    ASSERT_NO_FATAL_FAILURE(MeetTheFault(*stack, c.first));
    const Texts firstTexts = stack->view.texts;
    SCOPED_TRACE("first attempt: " + testing::PrintToString(firstTexts));
    if (c.step == EStep::Nothing) {
        EXPECT_EQ(stack->Finished(), 1);
    } else {
        ASSERT_EQ(stack->Finished(), 0) << "the fault did not stop the first update";
        if (c.first != EFirst::PowerCut) {
            EXPECT_FALSE(LastError(firstTexts).empty()) << "a failed update says so";
        }
    }

    switch (c.step) {
    case EStep::Nothing:
        break;
    case EStep::PressUpdate:
        stack->view.texts.clear();
        ASSERT_NO_FATAL_FAILURE(Update(*stack));
        break;
    case EStep::Replug:
        ASSERT_TRUE(stack->Replug());
        stack->view.texts.clear();
        ASSERT_NO_FATAL_FAILURE(TryAgain(*stack, c));
        break;
    case EStep::RestartTool:
        stack.reset();
        stack = std::make_unique<CStack>(instrument);
        ASSERT_NO_FATAL_FAILURE(TryAgain(*stack, c));
        break;
    case EStep::RestorePower:
        EXPECT_FALSE(instrument->IsAttached()) << "no power: the instrument stays off the bus";
        HandsOn(*instrument).Plug();
        stack->view.texts.clear();
        ASSERT_NO_FATAL_FAILURE(Update(*stack));
        break;
    case EStep::RestorePowerThenReplug: {
        EXPECT_FALSE(instrument->IsAttached()) << "no power: the instrument stays off the bus";
        HandsOn(*instrument).Plug();
        ASSERT_TRUE(LumoTest::PumpUntil([&] { return !LastError(stack->view.texts).empty(); }, CStack::kHangGuard))
            << testing::PrintToString(stack->view.texts);
        LumoTest::PumpFor(std::chrono::milliseconds(300));
        EXPECT_EQ(stack->Finished(), 0);
        EXPECT_FALSE(stack->view.enabled);
        EXPECT_EQ(Inspect(*instrument).Mode(), EMode::Update);
        ASSERT_TRUE(stack->Replug());
        stack->view.texts.clear();
        ASSERT_NO_FATAL_FAILURE(Update(*stack));
        break;
    }
    case EStep::RestorePowerAndRestartTool:
        stack.reset();
        HandsOn(*instrument).Plug();
        stack = std::make_unique<CStack>(instrument);
        ASSERT_NO_FATAL_FAILURE(Update(*stack));
        break;
    }
    const Texts& texts = stack->view.texts;
    SCOPED_TRACE("next attempt: " + testing::PrintToString(texts));

    switch (c.outcome) {
    case EOutcome::Updated: {
        EXPECT_EQ(stack->Finished(), 1);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), "Update completed successfully.");
        EXPECT_EQ(stack->Engine().GetState(), CUpdateEngine::kIdle);
        EXPECT_EQ(Inspect(*instrument).Mode(), EMode::Os);
        EXPECT_EQ(Inspect(*instrument).ReportedVersion(), kImageOs);
        EXPECT_TRUE(Inspect(*instrument).ImageCommitted());
        const std::vector<uint8_t> flash = Inspect(*instrument).FlashContents();
        const auto image = CStack::Image();
        ASSERT_GE(flash.size(), image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << "the flash holds the image";
        // A power cycle later the instrument still starts the new OS.
        HandsOn(*instrument).Unplug();
        HandsOn(*instrument).Plug();
        EXPECT_EQ(Inspect(*instrument).Mode(), EMode::Os);
        EXPECT_EQ(Inspect(*instrument).ReportedVersion(), kImageOs);
        break;
    }
    case EOutcome::SameFault:
        EXPECT_EQ(stack->Finished(), 0);
        EXPECT_EQ(LastError(texts), LastError(firstTexts));
        EXPECT_FALSE(stack->Engine().IsBusy()) << "nothing is left waiting";
        EXPECT_TRUE(instrument->IsAttached());
        EXPECT_EQ(Inspect(*instrument).Mode(), c.leftIn);
        HandsOn(*instrument).Unplug();
        HandsOn(*instrument).Plug();
        EXPECT_EQ(Inspect(*instrument).Mode(), c.leftIn);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFault, RecoveryMatrix, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SCase>& info) { return std::string(info.param.name); });

} // namespace
