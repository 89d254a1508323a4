// The update through the whole stack against the emulated instrument, one
// test per scenario: the emulated driver with its threads, the USB manager,
// streams, factory, port, engine and sequencer. Each test checks what the
// user sees (the status texts in order, the gauge), the engine's final state,
// and what the instrument ends with. Time bounds only guard against a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "emulator/device/instrument_inspection.h"
#include "e2e/e2e_stack.h"
#include "protocol/it/it_messages.h"
#include "protocol/ui/ui_protocol.h"
#include "support/pump.h"
#include "transfer/image_transfer.h"

namespace {

using LumoE2E::CStack;
using Lumo::Emulator::EMode;
using Lumo::Emulator::SSoftwareVersion;
using Texts = std::vector<std::string>;

constexpr uint32_t kCtrl = 7, kIT = 2, kUI = 6;
constexpr uint32_t kReqReboot = 4;
constexpr SSoftwareVersion kFactoryOs{110, 100};
constexpr SSoftwareVersion kImageOs{112, 182};

const Texts kUpdateTexts = {"Freeing space for update...", "Sending update...", "Restarting...",
                            "Waiting for reboot to complete...", "Update completed successfully."};

Texts Join(std::initializer_list<Texts> parts)
{
    Texts all;
    for (const Texts& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

/// The frames the instrument received for one protocol and message id.
std::vector<std::vector<uint8_t>> Received(CStack& stack, uint32_t protocol, uint32_t id)
{
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& frame : Inspect(stack.Instrument()).ReceivedFrames())
        if (frame.bytes.size() >= 18 && U32(frame.bytes, 4) == protocol && U32(frame.bytes, 12) == id)
            frames.push_back(frame.bytes);
    return frames;
}

size_t ReceivedOfProtocol(CStack& stack, uint32_t protocol)
{
    size_t n = 0;
    for (const auto& frame : Inspect(stack.Instrument()).ReceivedFrames())
        n += frame.bytes.size() >= 18 && U32(frame.bytes, 4) == protocol;
    return n;
}

/// The reboot modes requested, in order.
std::vector<uint8_t> Reboots(CStack& stack)
{
    std::vector<uint8_t> modes;
    for (const auto& frame : Received(stack, kCtrl, kReqReboot))
        modes.push_back(frame.at(16));
    return modes;
}

/// The image bytes carried by the CReqXfrData frames, in order; their sizes
/// in `sizes`.
std::vector<uint8_t> SentImage(CStack& stack, std::vector<uint32_t>* sizes = nullptr)
{
    std::vector<uint8_t> image;
    for (const auto& frame : Received(stack, kIT, Tarn::Protocol::IT::kReqXfrData)) {
        const uint32_t n = U32(frame, 16);
        EXPECT_EQ(frame.size(), 16u + 4u + n + 2u);
        image.insert(image.end(), frame.begin() + 20, frame.begin() + 20 + n);
        if (sizes)
            sizes->push_back(n);
    }
    return image;
}

/// The instrument runs the image's OS and holds the image at the start of
/// its flash.
void ExpectUpdated(CStack& stack)
{
    auto& instrument = stack.Instrument();
    EXPECT_EQ(Inspect(instrument).Mode(), EMode::Os);
    EXPECT_EQ(Inspect(instrument).ReportedVersion(), kImageOs);
    EXPECT_TRUE(Inspect(instrument).ImageCommitted());
    const std::vector<uint8_t> flash = Inspect(instrument).FlashContents();
    const auto image = CStack::Image();
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

/// The flash is as it was before the update.
void ExpectFlashUntouched(CStack& stack)
{
    EXPECT_EQ(Inspect(stack.Instrument()).FlashContents(), stack.flashAtStart);
}

/// After a power cycle the instrument comes back in update mode, ready for
/// another attempt: it is not left without a way to be updated.
void ExpectRecoverableInUpdateMode(CStack& stack)
{
    HandsOn(stack.Instrument()).Unplug();
    HandsOn(stack.Instrument()).Plug();
    EXPECT_EQ(Inspect(stack.Instrument()).Mode(), EMode::Update);
    EXPECT_NE(Inspect(stack.Instrument()).FlashOsVersion(), std::optional<SSoftwareVersion>(kImageOs));
}

/// The gauge: 0 when erasing starts, rising to 50 when erasing ends, to 100
/// with the last chunk, never backwards.
void ExpectGaugeRunsToTheEnd(const std::vector<int>& percents)
{
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.front(), 0);
    EXPECT_EQ(percents.back(), 100);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_NE(std::find(percents.begin(), percents.end(), 50), percents.end());
}

/// Connects, presses Update and waits for the end of the update.
void RunUpdate(CStack& stack)
{
    ASSERT_TRUE(stack.WaitReady());
    ASSERT_TRUE(stack.StartUpdate());
    ASSERT_TRUE(stack.WaitSettled());
}

// ---- updates that succeed -----------------------------------------------

TEST(EndToEnd, Normal_RebootsIntoUpdateModeWritesTheImageAndReportsSuccess)
{
    CStack stack("normal,speed=fast");
    RunUpdate(stack);
    EXPECT_EQ(stack.view.version, "v1.12");
    EXPECT_EQ(stack.view.texts, Join({{"Your current OS is v1.10.", "Rebooting to update mode..."}, kUpdateTexts}));
    EXPECT_EQ(stack.Engine().GetState(), CUpdateEngine::kIdle);
    EXPECT_EQ(stack.Finished(), 1);
    EXPECT_EQ(stack.TransferState(), CITProtocol::Done);
    ExpectGaugeRunsToTheEnd(stack.view.percents);
    EXPECT_EQ(Reboots(stack), (std::vector<uint8_t>{4, 0}));
    EXPECT_EQ(Inspect(stack.Instrument()).AttachCount(), 3u);
    ExpectUpdated(stack);
    const auto image = CStack::Image();
    EXPECT_EQ(SentImage(stack), std::vector<uint8_t>(image.begin(), image.end()));

    // The instrument's display: "Erasing..." with 0 to 14 while erasing,
    // "Receiving..." with 65 to 100 while the data flows.
    std::vector<std::string> texts;
    std::vector<int> erasing, receiving;
    for (const auto& event : Inspect(stack.Instrument()).DisplayHistory()) {
        if (!event.text.empty())
            texts.push_back(event.text);
        else if (event.progress)
            (texts.size() < 2 ? erasing : receiving).push_back(*event.progress);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Erasing...      ", "Receiving...    "}));
    ASSERT_FALSE(erasing.empty());
    ASSERT_FALSE(receiving.empty());
    EXPECT_EQ(erasing.front(), 0);
    EXPECT_LE(erasing.back(), 14);
    EXPECT_TRUE(std::is_sorted(erasing.begin(), erasing.end()));
    EXPECT_EQ(receiving.front(), 65);
    EXPECT_EQ(receiving.back(), 100);
    EXPECT_TRUE(std::is_sorted(receiving.begin(), receiving.end()));
}

TEST(EndToEnd, UpdateMode_InstrumentAlreadyInUpdateModeIsNotRebootedIntoIt)
{
    CStack stack("update-mode,speed=fast");
    RunUpdate(stack);
    // No "Rebooting to update mode..." before the transfer.
    EXPECT_EQ(stack.view.texts, Join({{"Your current OS is v1.10."}, kUpdateTexts}));
    EXPECT_EQ(stack.Engine().GetState(), CUpdateEngine::kIdle);
    EXPECT_EQ(stack.Finished(), 1);
    EXPECT_EQ(Reboots(stack), (std::vector<uint8_t>{0})); // only the final one
    ExpectUpdated(stack);
}

TEST(EndToEnd, NoUi_UpdatesWithoutTouchingTheDisplay)
{
    CStack stack("no-ui,speed=fast");
    RunUpdate(stack);
    EXPECT_EQ(stack.view.texts, Join({{"Your current OS is v1.10.", "Rebooting to update mode..."}, kUpdateTexts}));
    EXPECT_EQ(stack.Finished(), 1);
    EXPECT_EQ(ReceivedOfProtocol(stack, kUI), 0u);
    EXPECT_TRUE(Inspect(stack.Instrument()).DisplayHistory().empty());
    ExpectGaugeRunsToTheEnd(stack.view.percents);
    ExpectUpdated(stack);
}

TEST(EndToEnd, UiWithoutTextDisplay_ShowsProgressButNoTexts)
{
    CStack stack("ui-no-text,speed=fast");
    RunUpdate(stack);
    EXPECT_EQ(stack.Finished(), 1);
    size_t progressEvents = 0;
    for (const auto& event : Inspect(stack.Instrument()).DisplayHistory()) {
        EXPECT_TRUE(event.text.empty()) << event.text;
        progressEvents += event.progress.has_value();
    }
    EXPECT_GT(progressEvents, 0u);
    ExpectUpdated(stack);
}

TEST(EndToEnd, SmallMessages_ImageGoesOutAs161ChunksOf4096AndOneOf392)
{
    CStack stack("small-messages,speed=fast");
    RunUpdate(stack);
    EXPECT_EQ(stack.Finished(), 1);
    std::vector<uint32_t> sizes;
    const std::vector<uint8_t> sent = SentImage(stack, &sizes);
    ASSERT_EQ(CStack::Image().size(), 659848u);
    ASSERT_EQ(sizes.size(), 162u);
    EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end() - 1, [](uint32_t n) { return n == 4096; }));
    EXPECT_EQ(sizes.back(), 392u);
    EXPECT_EQ(Received(stack, kIT, Tarn::Protocol::IT::kReqXfrEnd).size(), 1u);
    // The end request is the IT request right after the last chunk.
    std::vector<uint32_t> itIds;
    for (const auto& frame : Inspect(stack.Instrument()).ReceivedFrames())
        if (U32(frame.bytes, 4) == kIT)
            itIds.push_back(U32(frame.bytes, 12));
    ASSERT_GE(itIds.size(), 2u);
    EXPECT_EQ(itIds[itIds.size() - 2], Tarn::Protocol::IT::kReqXfrData);
    EXPECT_EQ(itIds.back(), Tarn::Protocol::IT::kReqXfrEnd);
    ExpectUpdated(stack);
}

TEST(EndToEnd, LargeMessages_UpdateSucceedsWithChunksWithinTheLimits)
{
    CStack stack("large-messages,speed=fast");
    RunUpdate(stack);
    EXPECT_EQ(stack.view.texts, Join({{"Your current OS is v1.10.", "Rebooting to update mode..."}, kUpdateTexts}));
    EXPECT_EQ(stack.Finished(), 1);
    std::vector<uint32_t> sizes;
    SentImage(stack, &sizes);
    ASSERT_FALSE(sizes.empty());
    // Far larger than the default instrument's chunks; never above 65,536.
    EXPECT_GT(sizes.front(), 16384u);
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 65536u);
    ExpectUpdated(stack);
}

TEST(EndToEnd, Messages4096_FullChunksEndWithAZeroLengthPacket)
{
    // Every full chunk fills its frame to 4,096 bytes, eight whole packets:
    // only a zero-length packet tells the instrument where it ends.
    CStack stack("messages-4096,speed=fast");
    RunUpdate(stack);
    EXPECT_EQ(stack.view.texts, Join({{"Your current OS is v1.10.", "Rebooting to update mode..."}, kUpdateTexts}));
    EXPECT_EQ(stack.Finished(), 1);
    std::vector<uint32_t> sizes;
    const std::vector<uint8_t> sent = SentImage(stack, &sizes);
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), 4096u - 22u) << "a full chunk is one whole frame of 4096 bytes";
    for (const auto& frame : Inspect(stack.Instrument()).ReceivedFrames())
        EXPECT_EQ(frame.verdict, Lumo::Emulator::EFrameVerdict::Handled) << frame.bytes.size() << " bytes";
    const auto image = CStack::Image();
    EXPECT_EQ(sent, std::vector<uint8_t>(image.begin(), image.end()));
    ExpectUpdated(stack);
}

TEST(EndToEnd, StallIn_TheHaltIsClearedAndTheUpdateGoesOn)
{
    // The bulk IN endpoint halts once in the middle of the transfer, with a
    // reply waiting behind the halt.
    CStack stack("stall-in,n=12,speed=fast");
    RunUpdate(stack);
    EXPECT_EQ(stack.view.texts, Join({{"Your current OS is v1.10.", "Rebooting to update mode..."}, kUpdateTexts}));
    EXPECT_EQ(stack.Finished(), 1);
    ExpectUpdated(stack);
}

TEST(EndToEnd, StallOut_TheHaltIsClearedTheFrameSentAgainAndTheUpdateGoesOn)
{
    // The bulk OUT endpoint halts instead of taking a data chunk.
    CStack stack("stall-out,n=12,speed=fast");
    RunUpdate(stack);
    EXPECT_EQ(stack.view.texts, Join({{"Your current OS is v1.10.", "Rebooting to update mode..."}, kUpdateTexts}));
    EXPECT_EQ(stack.Finished(), 1);
    ExpectUpdated(stack);
    const auto image = CStack::Image();
    EXPECT_EQ(SentImage(stack), std::vector<uint8_t>(image.begin(), image.end())) << "each chunk once";
}

TEST(EndToEnd, NakOut_TheStuckSendEndsWithAClearErrorAndNothingHangs)
{
    // From request 12 on, the bulk OUT endpoint takes nothing.
    CStack stack("nak-out,n=12,speed=fast");
    RunUpdate(stack);
    // The write ends at the backend's bound and both protocols hear why.
    EXPECT_EQ(stack.view.texts,
              (Texts{"Your current OS is v1.10.", "Rebooting to update mode...", "Freeing space for update...",
                     "CITProtocol::OnError 20 (Bulk pipe write failed: Connection timed out)",
                     "CtrlProtocol::OnError 20 (Bulk pipe write failed: Connection timed out)"}));
    EXPECT_EQ(stack.Finished(), 0);
    EXPECT_NE(Inspect(stack.Instrument()).FlashOsVersion(), std::optional<SSoftwareVersion>(kImageOs));
}

TEST(EndToEnd, LeaveWithErrors_BothRebootsEndTransfersWithErrorsFirst_TheUpdateSucceeds)
{
    // At each reboot the pending read, the interrupt pipe and whatever is
    // sent end with transaction errors; the removal shows 150 ms later.
    CStack stack("leave-with-errors,speed=fast");
    RunUpdate(stack);
    EXPECT_EQ(stack.view.texts, Join({{"Your current OS is v1.10.", "Rebooting to update mode..."}, kUpdateTexts}));
    EXPECT_EQ(stack.Engine().GetState(), CUpdateEngine::kIdle);
    EXPECT_EQ(stack.Finished(), 1);
    EXPECT_EQ(Reboots(stack), (std::vector<uint8_t>{4, 0}));
    EXPECT_EQ(Inspect(stack.Instrument()).AttachCount(), 3u);
    ExpectUpdated(stack);
}

TEST(EndToEnd, NoInterruptEndpoint_UpdateSucceeds)
{
    CStack stack("no-interrupt,speed=fast");
    RunUpdate(stack);
    EXPECT_EQ(stack.view.texts, Join({{"Your current OS is v1.10.", "Rebooting to update mode..."}, kUpdateTexts}));
    EXPECT_EQ(stack.Finished(), 1);
    ExpectUpdated(stack);
}

TEST(EndToEnd, TraceInterfaceFirst_TheMainInterfaceIsFoundAndUpdated)
{
    CStack stack("trace-first,speed=fast");
    RunUpdate(stack);
    EXPECT_EQ(stack.view.texts, Join({{"Your current OS is v1.10.", "Rebooting to update mode..."}, kUpdateTexts}));
    EXPECT_EQ(stack.Finished(), 1);
    ExpectUpdated(stack);
}

TEST(EndToEnd, BootLoaderStillStartingAtEachArrival_IdentityAskedAgainAndTheUpdateCompletes)
{
    // After each of its three arrivals the instrument leaves its first
    // identity query unanswered.
    CStack stack("slow-boot,speed=fast");
    RunUpdate(stack);
    EXPECT_EQ(stack.view.texts, Join({{"Your current OS is v1.10.", "Rebooting to update mode..."}, kUpdateTexts}));
    EXPECT_EQ(stack.Finished(), 1);
    EXPECT_EQ(Inspect(stack.Instrument()).AttachCount(), 3u);
    ExpectUpdated(stack);
}

TEST(EndToEnd, Slow_RealisticTimingCompletes)
{
    CStack stack("slow,factor=1");
    RunUpdate(stack);
    EXPECT_EQ(stack.view.texts, Join({{"Your current OS is v1.10.", "Rebooting to update mode..."}, kUpdateTexts}));
    EXPECT_EQ(stack.Finished(), 1);
    ExpectGaugeRunsToTheEnd(stack.view.percents);
    ExpectUpdated(stack);
}

// ---- the instrument is not ready for the update --------------------------

TEST(EndToEnd, NoIt_EndsWithoutTransferAndLeavesFlashAlone)
{
    CStack stack("no-it,speed=fast");
    RunUpdate(stack);
    EXPECT_EQ(stack.view.texts, (Texts{"Your current OS is v1.10.", "Rebooting to update mode...",
                                       "ERROR: Instrument does not support IT-protocol."}));
    EXPECT_EQ(stack.Engine().GetState(), CUpdateEngine::kError);
    EXPECT_EQ(stack.TransferState(), -1);
    EXPECT_EQ(ReceivedOfProtocol(stack, kIT), 0u);
    EXPECT_TRUE(stack.view.percents.empty());
    ExpectFlashUntouched(stack);
    EXPECT_EQ(Inspect(stack.Instrument()).Mode(), EMode::Update);
}

TEST(EndToEnd, StuckInOs_FailsAfterOneReboot)
{
    CStack stack("stuck-in-os,speed=fast");
    RunUpdate(stack);
    EXPECT_EQ(stack.view.texts, (Texts{"Your current OS is v1.10.", "Rebooting to update mode...",
                                       "ERROR: Synth is still not in update mode after reboot."}));
    EXPECT_EQ(stack.Engine().GetState(), CUpdateEngine::kError);
    EXPECT_EQ(Reboots(stack), (std::vector<uint8_t>{4}));
    EXPECT_EQ(ReceivedOfProtocol(stack, kIT), 0u);
    ExpectFlashUntouched(stack);
    EXPECT_EQ(Inspect(stack.Instrument()).Mode(), EMode::Os);
    EXPECT_EQ(Inspect(stack.Instrument()).ReportedVersion(), kFactoryOs);
}

TEST(EndToEnd, EmptyFlashList_StopsBeforeErasing)
{
    CStack stack("empty-flash-list,speed=fast");
    RunUpdate(stack);
    EXPECT_EQ(stack.view.texts, (Texts{"Your current OS is v1.10.", "Rebooting to update mode...",
                                       "ERROR: Instrument reports no flash memory to write the update to."}));
    EXPECT_EQ(stack.TransferState(), CITProtocol::Failed);
    EXPECT_EQ(stack.Engine().GetState(), CUpdateEngine::kError);
    EXPECT_EQ(Received(stack, kIT, Tarn::Protocol::IT::kReqErase).size(), 0u);
    ExpectFlashUntouched(stack);
    EXPECT_EQ(Inspect(stack.Instrument()).Mode(), EMode::Update);
}

// ---- the instrument refuses a step --------------------------------------

TEST(EndToEnd, RefuseErase_StopsWhileErasingAndStaysRecoverable)
{
    CStack stack("refuse-erase,block=1,speed=fast");
    RunUpdate(stack);
    EXPECT_EQ(stack.view.texts,
              (Texts{"Your current OS is v1.10.", "Rebooting to update mode...", "Freeing space for update...",
                     "ERROR: Instrument refused to erase flash block 1."}));
    EXPECT_EQ(stack.TransferState(), CITProtocol::Failed);
    EXPECT_EQ(stack.Engine().GetState(), CUpdateEngine::kError);
    EXPECT_EQ(Received(stack, kIT, Tarn::Protocol::IT::kReqErase).size(), 2u);
    EXPECT_LT(stack.view.percents.back(), 50);
    EXPECT_EQ(Received(stack, kIT, Tarn::Protocol::IT::kReqXfrBegin).size(), 0u);
    ExpectRecoverableInUpdateMode(stack);
}

TEST(EndToEnd, RefuseBegin_ReportsThatTheTransferCouldNotStart)
{
    CStack stack("refuse-begin,speed=fast");
    RunUpdate(stack);
    EXPECT_EQ(stack.view.texts,
              (Texts{"Your current OS is v1.10.", "Rebooting to update mode...", "Freeing space for update...",
                     "Sending update...", "ERROR: Unable to initiate data transfer."}));
    EXPECT_EQ(stack.TransferState(), CITProtocol::Failed);
    EXPECT_EQ(stack.view.percents.back(), 50);
    EXPECT_EQ(Received(stack, kIT, Tarn::Protocol::IT::kReqXfrData).size(), 0u);
    ExpectRecoverableInUpdateMode(stack);
}

TEST(EndToEnd, RefuseData_StopsAtTheRefusedChunk)
{
    CStack stack("refuse-data,chunk=5,speed=fast");
    RunUpdate(stack);
    EXPECT_EQ(stack.view.texts,
              (Texts{"Your current OS is v1.10.", "Rebooting to update mode...", "Freeing space for update...",
                     "Sending update...", "ERROR: Instrument refused the update data."}));
    EXPECT_EQ(stack.TransferState(), CITProtocol::Failed);
    EXPECT_EQ(stack.Engine().GetState(), CUpdateEngine::kError);
    EXPECT_EQ(Received(stack, kIT, Tarn::Protocol::IT::kReqXfrData).size(), 5u);
    EXPECT_GT(stack.view.percents.back(), 50);
    EXPECT_LT(stack.view.percents.back(), 100);
    EXPECT_EQ(Received(stack, kIT, Tarn::Protocol::IT::kReqXfrEnd).size(), 0u);
    ExpectRecoverableInUpdateMode(stack);
}

TEST(EndToEnd, RefuseEnd_AllDataSentButNothingCommitted)
{
    CStack stack("refuse-end,speed=fast");
    RunUpdate(stack);
    EXPECT_EQ(stack.view.texts,
              (Texts{"Your current OS is v1.10.", "Rebooting to update mode...", "Freeing space for update...",
                     "Sending update...", "ERROR: Instrument rejected the checksum of the update."}));
    EXPECT_EQ(stack.TransferState(), CITProtocol::Failed);
    EXPECT_EQ(stack.Engine().GetState(), CUpdateEngine::kError);
    EXPECT_EQ(stack.view.percents.back(), 100);
    EXPECT_EQ(Received(stack, kIT, Tarn::Protocol::IT::kReqXfrEnd).size(), 1u);
    EXPECT_EQ(Reboots(stack), (std::vector<uint8_t>{4}));
    ExpectRecoverableInUpdateMode(stack);
}

TEST(EndToEnd, WrongBuild_ReportsTheVersionAndBuildTheInstrumentCameBackWith)
{
    CStack stack("wrong-build,speed=fast");
    RunUpdate(stack);
    EXPECT_EQ(stack.view.texts,
              (Texts{"Your current OS is v1.10.", "Rebooting to update mode...", "Freeing space for update...",
                     "Sending update...", "Restarting...", "Waiting for reboot to complete...",
                     "ERROR: Update seems to have failed. Lumo Q7L has version 112, build 183"}));
    EXPECT_EQ(stack.Engine().GetState(), CUpdateEngine::kError);
    EXPECT_EQ(stack.Finished(), 0);
    EXPECT_EQ(Inspect(stack.Instrument()).ReportedVersion(), (SSoftwareVersion{112, 183}));
}

// ---- lost replies and frames --------------------------------------------

TEST(EndToEnd, DropReply_TimesOutAndLeavesTheInstrumentAlone)
{
    CStack stack("drop-reply,n=3,speed=fast"); // request 3: the CQryVersion of the update
    ASSERT_TRUE(stack.WaitReady());
    ASSERT_TRUE(stack.StartUpdate());
    ASSERT_TRUE(LumoTest::PumpUntil([&] { return Inspect(stack.Instrument()).ReceivedFrames().size() >= 3; },
                                    CStack::kHangGuard));
    LumoTest::PumpFor(std::chrono::milliseconds(50)); // a reply, if one came, would be here by now
    EXPECT_EQ(stack.Engine().GetState(), CUpdateEngine::kAwaitVersion);
    // The 20-second reply timer runs out.
    ASSERT_TRUE(stack.Engine().ExpireNow());
    EXPECT_EQ(stack.view.texts, (Texts{"Your current OS is v1.10.", "ERROR: Timeout: No reply from synth"}));
    EXPECT_EQ(stack.Engine().GetState(), CUpdateEngine::kError);
    EXPECT_TRUE(Reboots(stack).empty());
    ExpectFlashUntouched(stack);
    EXPECT_EQ(Inspect(stack.Instrument()).ReportedVersion(), kFactoryOs);
}

TEST(EndToEnd, ReplyAfterItsTimerExpired_IsOutOfTurnInState1)
{
    CStack stack("normal,speed=fast");
    ASSERT_TRUE(stack.WaitReady());
    ASSERT_TRUE(stack.StartUpdate());
    // The timer runs out before the reply is handled.
    ASSERT_TRUE(stack.Engine().ExpireNow());
    ASSERT_TRUE(LumoTest::PumpUntil([&] { return stack.view.texts.size() >= 3; }, CStack::kHangGuard));
    LumoTest::PumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(stack.view.texts, (Texts{"Your current OS is v1.10.", "ERROR: Timeout: No reply from synth",
                                       "Unexpected CRpyVersion message. State seems broken (1)."}));
    EXPECT_EQ(stack.Engine().GetState(), CUpdateEngine::kError);
    EXPECT_TRUE(Reboots(stack).empty());
    ExpectFlashUntouched(stack);
}

TEST(EndToEnd, BadCrc_EndsTheUpdateWithThePortErrorInBothClients)
{
    CStack stack("bad-crc,n=9,speed=fast"); // reply 9: the first erase acknowledgement
    RunUpdate(stack);
    EXPECT_EQ(stack.view.texts,
              (Texts{"Your current OS is v1.10.", "Rebooting to update mode...", "Freeing space for update...",
                     "CITProtocol::OnError 2 (Message CRC error)", "CtrlProtocol::OnError 2 (Message CRC error)"}));
    EXPECT_EQ(stack.Engine().GetState(), CUpdateEngine::kError);
    EXPECT_EQ(stack.TransferState(), CITProtocol::Failed);
    ExpectRecoverableInUpdateMode(stack);
}

// ---- the instrument goes away or cannot be opened ------------------------

/// The texts that end an update when the instrument leaves during it: the
/// lost contact (when the transport notices the removal first), or the failing
/// pipe as a port error of the transfer, which ends the engine's update too
/// (when it notices the pipe first).
bool IsLostContact(const Texts& texts)
{
    auto pipeError = [](const std::string& text) {
        return text.starts_with("CITProtocol::OnError 19 (") || text.starts_with("CITProtocol::OnError 21 (");
    };
    if (texts.size() == 1)
        return texts[0] == "ERROR: Lost contact with Lumo Q7L." || pipeError(texts[0]);
    return false;
}

TEST(EndToEnd, UnplugDuringTransfer_EndsTheUpdateAndALaterUpdateSucceeds)
{
    CStack stack("unplug,phase=data,chunk=3,speed=fast"); // comes back by itself, in update mode
    ASSERT_TRUE(stack.WaitReady());
    ASSERT_TRUE(stack.StartUpdate());
    // The update ends; the instrument comes back and the engine is ready again.
    ASSERT_TRUE(LumoTest::PumpUntil(
        [&] {
            return stack.view.texts.size() > 5 && stack.Engine().GetState() == CUpdateEngine::kIdle &&
                   stack.view.enabled;
        },
        CStack::kHangGuard));
    const Texts& texts = stack.view.texts;
    const Texts before = {"Your current OS is v1.10.", "Rebooting to update mode...", "Freeing space for update...",
                          "Sending update..."};
    EXPECT_EQ(Texts(texts.begin(), texts.begin() + 4), before);
    EXPECT_TRUE(IsLostContact(Texts(texts.begin() + 4, texts.end() - 1))) << testing::PrintToString(texts);
    // Back in update mode, the instrument has no OS version to report.
    EXPECT_EQ(texts.back(), "Connected, but unable to get OS version and build.");
    EXPECT_EQ(stack.Finished(), 0);
    EXPECT_EQ(Inspect(stack.Instrument()).Mode(), EMode::Update);

    stack.view.texts.clear();
    stack.view.percents.clear();
    ASSERT_TRUE(stack.StartUpdate());
    ASSERT_TRUE(stack.WaitSettled());
    EXPECT_EQ(stack.view.texts, kUpdateTexts);
    EXPECT_EQ(stack.Engine().GetState(), CUpdateEngine::kIdle);
    EXPECT_EQ(stack.Finished(), 1);
    ExpectGaugeRunsToTheEnd(stack.view.percents);
    ExpectUpdated(stack);
}

TEST(EndToEnd, UnplugIdleInstrument_SaysTheInstrumentByNameWasDisconnected)
{
    CStack stack("normal,speed=fast");
    ASSERT_TRUE(stack.WaitReady());
    HandsOn(stack.Instrument()).Unplug();
    ASSERT_TRUE(LumoTest::PumpUntil([&] { return stack.view.texts.size() >= 2; }, CStack::kHangGuard));
    EXPECT_EQ(stack.view.texts, (Texts{"Your current OS is v1.10.", "Lumo Q7L disconnected."}));
    EXPECT_FALSE(stack.view.enabled);
    EXPECT_EQ(stack.Engine().GetState(), CUpdateEngine::kIdle);
}

/// The one report that ends a conversation when the cable is pulled: the
/// lost contact, by name (the transport noticed the removal first), or the
/// failing pipe of the client that noticed first; an error of the transfer
/// that the engine's port error does not hide is followed by the engine's
/// own report of it (codes other than the pipe reads of a leaving device).
bool IsOneLossReport(const Texts& tail)
{
    if (tail.size() == 1)
        return tail[0] == "ERROR: Lost contact with Lumo Q7L." || tail[0].starts_with("CtrlProtocol::OnError ") ||
               tail[0].starts_with("CITProtocol::OnError ");
    return tail.size() == 2 && tail[0].starts_with("CITProtocol::OnError 20 (") &&
           tail[1].starts_with("CtrlProtocol::OnError 20 (");
}

TEST(EndToEnd, UnplugWhileAReplyIsAwaited_OneReportThatStaysAndNoTimerRuns)
{
    CStack stack("drop-reply,n=3,speed=fast"); // request 3: the CQryVersion of the update
    ASSERT_TRUE(stack.WaitReady());
    ASSERT_TRUE(stack.StartUpdate());
    ASSERT_TRUE(LumoTest::PumpUntil([&] { return Inspect(stack.Instrument()).ReceivedFrames().size() >= 3; },
                                    CStack::kHangGuard));
    ASSERT_TRUE(stack.Engine().IsRunning());
    HandsOn(stack.Instrument()).Unplug();
    ASSERT_TRUE(LumoTest::PumpUntil([&] { return stack.view.texts.size() >= 2; }, CStack::kHangGuard));
    LumoTest::PumpFor(std::chrono::milliseconds(400)); // the removal is seen too
    const Texts& texts = stack.view.texts;
    EXPECT_TRUE(IsOneLossReport(Texts(texts.begin() + 1, texts.end()))) << testing::PrintToString(texts);
    EXPECT_NE(stack.Engine().GetState(), CUpdateEngine::kAwaitVersion);
    // The conversation is over: no reply timer is left to say "Timeout" later.
    EXPECT_FALSE(stack.Engine().IsRunning());
}

TEST(EndToEnd, UnplugDuringTransfer_OneReportThatStaysAndNoClientTimerRuns)
{
    // Frame 40 is the third chunk's CReqXfrData; the instrument never
    // acknowledges it, so the transfer stays in AwaitXfrData however slowly
    // this test is scheduled (a normal instrument acknowledges a chunk faster
    // than a loaded machine polls for the state).
    constexpr uint32_t kHeldChunkFrame = 40;
    CStack stack("drop-reply,n=40,speed=fast");
    ASSERT_TRUE(stack.WaitReady());
    ASSERT_TRUE(stack.StartUpdate());
    // Pull the cable while the data flows, a chunk's acknowledgement awaited.
    ASSERT_TRUE(LumoTest::PumpUntil(
        [&] {
            return Inspect(stack.Instrument()).ReceivedFrames().size() >= kHeldChunkFrame &&
                   stack.TransferState() == CITProtocol::AwaitXfrData;
        },
        CStack::kHangGuard));
    const auto frames = Inspect(stack.Instrument()).ReceivedFrames();
    ASSERT_EQ(frames.size(), kHeldChunkFrame);
    ASSERT_EQ(U32(frames.back().bytes, 4), kIT);
    ASSERT_EQ(U32(frames.back().bytes, 12), Tarn::Protocol::IT::kReqXfrData);
    ASSERT_TRUE(stack.Engine().GetTransfer()->IsRunning());
    HandsOn(stack.Instrument()).Unplug();
    ASSERT_TRUE(LumoTest::PumpUntil([&] { return stack.Engine().GetState() == CUpdateEngine::kError; },
                                    CStack::kHangGuard));
    LumoTest::PumpFor(std::chrono::milliseconds(400)); // the removal is seen too
    const Texts& texts = stack.view.texts;
    const auto sending = std::find(texts.begin(), texts.end(), "Sending update...");
    ASSERT_NE(sending, texts.end());
    EXPECT_TRUE(IsOneLossReport(Texts(sending + 1, texts.end()))) << testing::PrintToString(texts);
    EXPECT_EQ(stack.TransferState(), CITProtocol::Failed);
    const CITProtocol* transfer = stack.Engine().GetTransfer();
    ASSERT_NE(transfer, nullptr);
    EXPECT_FALSE(stack.Engine().IsRunning());
    EXPECT_FALSE(transfer->IsRunning());
    if (transfer->UIClient()) {
        EXPECT_FALSE(transfer->UIClient()->IsRunning());
    }
}

TEST(EndToEnd, LargestMessageRequestFails_ClearErrorAtOnceAndNothingIsSent)
{
    CStack stack("max-message-stall,speed=fast");
    ASSERT_TRUE(LumoTest::PumpUntil(
        [&] { return !stack.view.texts.empty() || !Inspect(stack.Instrument()).ReceivedFrames().empty(); },
        CStack::kHangGuard));
    LumoTest::PumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(stack.view.texts, (Texts{"CtrlProtocol::OnError 3 (Buffer size error)"}));
    EXPECT_EQ(stack.Engine().GetState(), CUpdateEngine::kError);
    EXPECT_FALSE(stack.Engine().IsRunning()) << "no 20-second wait for a reply to nothing";
    EXPECT_TRUE(Inspect(stack.Instrument()).ReceivedFrames().empty());
    EXPECT_FALSE(stack.view.enabled);
}

TEST(EndToEnd, SmallerMessagesInUpdateMode_TheTransferIsSizedByWhatUpdateModeTakes)
{
    CStack stack("small-update-messages,speed=fast");
    ASSERT_GT(stack.Instrument().MaxMessageSize(), stack.Instrument().UpdateModeMaxMessageSize());
    RunUpdate(stack);
    EXPECT_EQ(stack.view.texts, Join({{"Your current OS is v1.10.", "Rebooting to update mode..."}, kUpdateTexts}));
    EXPECT_EQ(stack.Finished(), 1);
    for (const auto& frame : Inspect(stack.Instrument()).ReceivedFrames()) {
        EXPECT_NE(frame.verdict, Lumo::Emulator::EFrameVerdict::TooLarge) << frame.bytes.size() << " bytes";
        if (frame.mode == EMode::Update) {
            EXPECT_LE(frame.bytes.size(), stack.Instrument().UpdateModeMaxMessageSize());
        }
    }
    std::vector<uint32_t> sizes;
    SentImage(stack, &sizes);
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), stack.Instrument().UpdateModeMaxMessageSize() - 22u); // header, length field, CRC
    ExpectUpdated(stack);
}

TEST(EndToEnd, Busy_ReportsAccessDeniedAndWorksAfterReplugging)
{
    CStack stack("busy,claims=1,speed=fast");
    ASSERT_TRUE(LumoTest::PumpUntil([&] { return !stack.accessDenied.empty(); }, CStack::kHangGuard));
    EXPECT_EQ(stack.accessDenied, (Texts{"Access denied"}));
    EXPECT_EQ(stack.view.texts, (Texts{"CtrlProtocol::OnError 14 (Device already opened by another application)"}));
    EXPECT_FALSE(stack.view.enabled);

    // The other application lets go; the user plugs the instrument in again.
    ASSERT_TRUE(stack.Replug());
    RunUpdate(stack);
    EXPECT_EQ(stack.Finished(), 1);
    ExpectUpdated(stack);
}

TEST(EndToEnd, NoPermission_ReachesTheStatusLineAndWorksOnceGranted)
{
    CStack stack("normal,speed=fast");
    stack.Driver().SetPermissionDenied(0, true);
    ASSERT_TRUE(LumoTest::PumpUntil([&] { return !stack.view.texts.empty(); }, CStack::kHangGuard));
    LumoTest::PumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(stack.view.texts, (Texts{"Unable to open device: Permission denied"}));
    EXPECT_FALSE(stack.view.enabled);
    EXPECT_EQ(stack.Engine().GetState(), CUpdateEngine::kIdle);

    stack.Driver().SetPermissionDenied(0, false);
    ASSERT_TRUE(stack.Replug());
    RunUpdate(stack);
    EXPECT_EQ(stack.Finished(), 1);
    ExpectUpdated(stack);
}

} // namespace
