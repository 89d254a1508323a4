// The whole update (USB manager and its threads, streams, port, engine,
// image transfer) over the Windows backend, the backend over the model of
// the system, the model over the emulated instrument. Each case runs with
// the instrument bound to its kernel driver and bound to WinUSB.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include <wx/event.h>

#include "emulator/device/instrument_inspection.h"
#include "app/resources/embedded_image.h"
#include "app/stack/update_stack.h"
#include "engine/update_engine.h"
#include "port/port_usb.h"
#include "port/port_usb_event.h"
#include "support/engine_test_app.h"
#include "support/pump.h"
#include "support/recording_progress.h"
#include "usb/factory.h"
#include "usb/query_retry.h"
#include "usb/driver/win32/win32_test_rig.h"

namespace {

using Brom::USB::Driver::CWin32Driver;
using Lumo::Emulator::EMode;
using Lumo::Emulator::SSoftwareVersion;

constexpr auto kHangGuard = std::chrono::seconds(60);
constexpr SSoftwareVersion kImageOs{112, 182};

class Win32Update : public ::testing::TestWithParam<const char*> {
protected:
    std::shared_ptr<Lumo::Emulator::CInstrument> instrument;
    LumoTest::CKernelDriverModel model;
    std::shared_ptr<CWin32Driver> driver;
    wxEvtHandler events;
    LumoTest::CRecordingProgress view;
    CUpdateStack stack;
    int finishedAtStart = 0;

    void Start(const std::string& scenario)
    {
        instrument = LumoTest::MakeInstrument(scenario);
        model.AddDevice(instrument, 0, "LQ7L0001", GetParam());
        int32_t error = 0;
        driver = CWin32Driver::Create(model.Api(), error);
        ASSERT_TRUE(driver);
        Brom::USB::Driver::Install(driver);
        std::string text;
        ASSERT_TRUE(stack.StartUsb(&events, CUpdateStack::SChoice{}, text)) << text;
        stack.CreateEngine(view);
        const auto image = EmbeddedOsImage();
        stack.Engine()->LoadOsImage(image.data(), static_cast<uint32_t>(image.size()));
        finishedAtStart = CEngineTestApp::s_finished;
    }

    void TearDown() override
    {
        stack.Stop();
        Brom::USB::Driver::Install(nullptr);
        driver.reset();
    }

    bool Ready()
    {
        return LumoTest::PumpUntil([this] { return stack.Engine()->GetState() == CUpdateEngine::kIdle && view.enabled; },
                                   kHangGuard);
    }

    void PressUpdate()
    {
        view.enabled = false; // as the window does
        const auto image = EmbeddedOsImage();
        ASSERT_TRUE(stack.Engine()->StartUpdate(image.data(), static_cast<uint32_t>(image.size())));
    }

    int Finished() const { return CEngineTestApp::s_finished - finishedAtStart; }

    void ExpectUpdated()
    {
        EXPECT_EQ(Inspect(*instrument).Mode(), EMode::Os);
        EXPECT_EQ(Inspect(*instrument).ReportedVersion(), kImageOs);
        EXPECT_TRUE(Inspect(*instrument).ImageCommitted());
        const auto image = EmbeddedOsImage();
        const auto flash = Inspect(*instrument).FlashContents();
        ASSERT_GE(flash.size(), image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    }

    void UpdateToTheEnd()
    {
        PressUpdate();
        ASSERT_TRUE(LumoTest::PumpUntil(
            [this] { return Finished() > 0 || stack.Engine()->GetState() == CUpdateEngine::kError; }, kHangGuard))
            << testing::PrintToString(view.texts);
        EXPECT_EQ(Finished(), 1) << testing::PrintToString(view.texts);
        ExpectUpdated();
    }
};

INSTANTIATE_TEST_SUITE_P(BoundService, Win32Update,
                         ::testing::Values(LumoTest::CKernelDriverModel::kDriverName,
                                           LumoTest::CKernelDriverModel::kWinUsb),
                         [](const auto& info) { return std::string(info.param); });

// Two reboots: into update mode and back into the OS. Each time the device
// leaves the bus and comes back under the same interface path.
TEST_P(Win32Update, UpdatesTheInstrumentThroughBothReboots)
{
    Start("normal");
    ASSERT_TRUE(Ready()) << testing::PrintToString(view.texts);
    EXPECT_EQ(view.texts.front(), "Your current OS is v1.10.");
    PressUpdate();
    ASSERT_TRUE(LumoTest::PumpUntil([this] { return Finished() > 0 || stack.Engine()->GetState() == CUpdateEngine::kError; },
                                    kHangGuard))
        << testing::PrintToString(view.texts);
    EXPECT_EQ(Finished(), 1) << testing::PrintToString(view.texts);
    EXPECT_EQ(view.texts.back(), "Update completed successfully.");
    EXPECT_EQ(view.version, "v1.12");
    EXPECT_EQ(Inspect(*instrument).AttachCount(), 3u);
    ExpectUpdated();
}

// The cable is pulled while the image flows; the instrument comes back (in
// update mode) at the same interface path, and the next press of Update
// finishes the job.
TEST_P(Win32Update, ACablePulledMidTransferIsSeenAndTheNextAttemptSucceeds)
{
    Start("unplug,phase=data,chunk=7");
    ASSERT_TRUE(Ready());
    PressUpdate();
    ASSERT_TRUE(LumoTest::PumpUntil(
        [this] {
            return Inspect(*instrument).AttachCount() >= 3 && view.enabled && stack.Engine()->GetState() == CUpdateEngine::kIdle;
        },
        kHangGuard))
        << testing::PrintToString(view.texts);
    EXPECT_EQ(Finished(), 0);
    EXPECT_EQ(Inspect(*instrument).Mode(), EMode::Update);

    view.texts.clear();
    PressUpdate();
    ASSERT_TRUE(LumoTest::PumpUntil([this] { return Finished() > 0 || stack.Engine()->GetState() == CUpdateEngine::kError; },
                                    kHangGuard))
        << testing::PrintToString(view.texts);
    EXPECT_EQ(Finished(), 1) << testing::PrintToString(view.texts);
    ExpectUpdated();
}

// Another program holds the instrument: the driver refuses the port with
// ERROR_ACCESS_DENIED, which the user reads as the instrument being in use.
// Once it lets go and the instrument is plugged in again, the update runs.
// Under WinUSB the query claims the interface too (WinUsb_Initialize), and a
// held instrument's query is asked again: the other program holds it through
// the first query and every retry. The port then tells its listener (the
// window, the terminal run) that the instrument is in use; no port was
// opened, so the protocols hear nothing. With the instrument's own driver
// the query claims nothing and the refused port open reaches the protocols.
TEST_P(Win32Update, AnInstrumentHeldByAnotherProgramIsReportedAndWorksAfterReplugging)
{
    const bool queryClaims = std::string(GetParam()) == LumoTest::CKernelDriverModel::kWinUsb;
    // Shared with the handler, which outlives the test body with the fixture.
    const auto denied = std::make_shared<int>(0);
    events.Bind(Brom::Port::EVT_PORT_USB_ACCESS_DENIED, [denied](Brom::Port::CPortUSBEventEx&) { ++*denied; });
    Start("busy,claims=" + std::to_string(queryClaims ? 1 + Brom::USB::CQueryRetry::kMaxRetries : 1));
    ASSERT_TRUE(LumoTest::PumpUntil([denied] { return *denied > 0; }, kHangGuard)) << testing::PrintToString(view.texts);
    LumoTest::PumpFor(std::chrono::milliseconds(300));
    if (queryClaims)
        EXPECT_EQ(view.texts, std::vector<std::string>{});
    else
        EXPECT_EQ(view.texts,
                  (std::vector<std::string>{"CtrlProtocol::OnError 14 (Device already opened by another application)"}));
    EXPECT_FALSE(view.enabled);

    HandsOn(*instrument).Unplug();
    HandsOn(*instrument).Plug();
    ASSERT_TRUE(Ready()) << testing::PrintToString(view.texts);
    PressUpdate();
    ASSERT_TRUE(LumoTest::PumpUntil([this] { return Finished() > 0 || stack.Engine()->GetState() == CUpdateEngine::kError; },
                                    kHangGuard))
        << testing::PrintToString(view.texts);
    EXPECT_EQ(Finished(), 1) << testing::PrintToString(view.texts);
    ExpectUpdated();
}

// The system sleeps and wakes while the instrument is connected: the hidden
// window hears both, the transport holds its reads and starts them again,
// and the update afterwards runs as usual.
TEST_P(Win32Update, SleepAndWakeBeforeTheUpdateLeaveThePortWorking)
{
    Start("normal");
    ASSERT_TRUE(Ready());
    const HWND window = driver->NotifierWindow();
    ASSERT_NE(window, nullptr);
    PostMessageA(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
    LumoTest::PumpFor(std::chrono::milliseconds(200));
    PostMessageA(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    LumoTest::PumpFor(std::chrono::milliseconds(200));

    PressUpdate();
    ASSERT_TRUE(LumoTest::PumpUntil([this] { return Finished() > 0 || stack.Engine()->GetState() == CUpdateEngine::kError; },
                                    kHangGuard))
        << testing::PrintToString(view.texts);
    EXPECT_EQ(Finished(), 1) << testing::PrintToString(view.texts);
    ExpectUpdated();
}

// The image's chunks fill whole packets: each transfer of a full chunk ends
// on a packet boundary and reaches the instrument whole only with the
// zero-length packet after it.
TEST_P(Win32Update, ChunksThatEndOnAPacketBoundaryGetThrough)
{
    Start("messages-4096");
    ASSERT_TRUE(Ready()) << testing::PrintToString(view.texts);
    UpdateToTheEnd();
}

// The instrument halts its bulk IN pipe once in the middle of the transfer,
// with a reply waiting behind the halt: the transport clears it and the
// update goes on.
TEST_P(Win32Update, AStalledReplyPipeIsClearedAndTheUpdateGoesOn)
{
    Start("stall-in,n=12");
    ASSERT_TRUE(Ready()) << testing::PrintToString(view.texts);
    UpdateToTheEnd();
}

} // namespace
