// The main window on a real X server (Xvfb): what the user sees at start,
// the build label, the Update button's states, closing, keep-awake, and the
// window wired to the USB transport and the engine with the emulated
// instrument behind the emulated driver: whole updates driven by clicks,
// unplugging, the quit question during an update, the instrument held by
// another application, USB errors in the status line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>
#include <wx/xrc/xmlres.h>

#include "app/keep_awake/keep_awake.h"
#include "app/window/main_window.h"
#include "app/history/update_history.h"
#include "app/resources/embedded_image.h"
#include "app/window/xrc_panel.h"
#include "emulator/device/instrument.h"
#include "emulator/device/instrument_inspection.h"
#include "emulator/scenario/scenario.h"
#include "support/logind_mock.h"
#include "support/gui_testing.h"
#include "support/pump.h"
#include "support/trace_capture.h"
#include "usb/driver/driver.h"
#include "usb/driver/emulated/emulated_driver.h"

namespace {

using namespace std::chrono_literals;
using Lumo::Emulator::CInstrument;
using Lumo::Emulator::EUsbStatus;
using Lumo::Emulator::SSoftwareVersion;

/// Hang guard for waits on the emulated instrument; far above any run time.
constexpr std::chrono::seconds kHangGuard{60};

constexpr const char* kTitle = "Lumo Q7L OS Update";
constexpr const char* kConnectText = "Please connect your Lumo Q7L to the USB port.";

std::string Text(const wxString& s)
{
    return s.utf8_string();
}

// What a label shows, as one line (the status line wraps long texts).
std::string Shown(const wxStaticText* label)
{
    // GetLabelText leaves out the mnemonic markers, so an ampersand escaped as "&&" in the label
    // reads as a single one here.
    wxString text = label->GetLabelText();
    text.Replace("\n", " ");
    return text.utf8_string();
}

// The window under test and its controls. The emulated driver is installed
// with no instrument plugged in; Plug adds one.
class MainWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_driver = std::make_shared<Brom::USB::Driver::CEmulatedDriver>();
        // Has to come before Open: a window opened without a driver shows the USB error that
        // UsbCannotStart checks and never enables Update.
        Brom::USB::Driver::Install(m_driver);
        // As the program's application does.
        LumoTest::SetUpdateFinishedHandler([this] {
            // m_frame is a weak reference, so a completion reported after the window has gone is
            // dropped.
            if (m_frame)
                m_frame->UpdateFinished();
        });
    }

    void TearDown() override
    {
        if (m_frame)
            m_frame->Destroy();
        // Destroy only schedules a top-level window for deletion; the event loop carries it out.
        // The window must be gone before the handler, the driver and the instruments it works with
        // are taken away below.
        EXPECT_TRUE(LumoTest::PumpUntil([&] { return !m_frame; }));
        LumoTest::SetUpdateFinishedHandler({});
        Brom::USB::Driver::Install(nullptr);
        m_driver.reset();
        m_instruments.clear();
        // A failed update leaves sleep blocked, and the lock belongs to the program, not to the
        // window, so without this it would carry over to the next test.
        AllowSleep(true);
    }

    CImageTransferFrame* Open(std::span<const uint8_t> image = EmbeddedOsImage(),
                              const std::string& traceFile = {})
    {
        // A plain new, because wx deletes top-level windows itself. m_frame only watches the
        // window and turns null when that happens.
        m_frame = new CImageTransferFrame(kTitle, wxDefaultPosition, wxDefaultSize, image, traceFile);
        m_frame->Show();
        EXPECT_TRUE(LumoTest::WaitShown(m_frame));
        return m_frame.get();
    }

    /// Plugs an emulated instrument for `scenario` (NAME[,key=value...]) into
    /// the driver; the window finds it at its next scan. Returns its number
    /// in `number` when asked.
    CInstrument& Plug(const std::string& scenario, int* number = nullptr)
    {
        Lumo::Emulator::SScenario parsed;
        std::string error;
        // EXPECT rather than ASSERT, since the ASSERT macros can only be used in functions that
        // return void. A scenario that does not parse is reported and the test goes on.
        EXPECT_TRUE(Lumo::Emulator::ParseScenario(scenario, parsed, error)) << error;
        auto instrument = std::make_shared<CInstrument>(parsed);
        // The list shares ownership with the driver, so the returned reference stays valid until
        // TearDown clears it, even if the test takes the driver away.
        m_instruments.push_back(instrument);
        const int n = m_driver->AddDevice(instrument);
        if (number)
            *number = n;
        return *instrument;
    }

    /// Waits until the Update button is enabled (an instrument is ready).
    bool WaitUpdateEnabled()
    {
        // m_frame is tested first because Button() dereferences it, and the window may close while
        // events are pumped.
        return LumoTest::PumpUntil([&] { return m_frame && Button()->IsEnabled(); }, kHangGuard);
    }

    /// Waits until the status line shows `text`.
    bool WaitStatus(const std::string& text)
    {
        return LumoTest::PumpUntil([&] { return m_frame && Shown(Status()) == text; }, kHangGuard);
    }

    template <typename T> T* Find(const char* name) const
    {
        // Null for a missing control and for one of another class alike. m_frame must be set, so
        // this is only for use between Open and the window's end.
        return dynamic_cast<T*>(m_frame->FindWindow(XRCID(name)));
    }
    wxStaticText* Status() const { return Find<wxStaticText>("ID_STATIC_TEXT"); }
    wxStaticText* Version() const { return Find<wxStaticText>("ID_OS_STATIC_TEXT"); }
    wxButton* Button() const { return Find<wxButton>("ID_UPDATE_BUTTON"); }
    wxGauge* Gauge() const { return Find<wxGauge>("ID_PROGRESS_BAR"); }
    wxStaticText* BuildLabel() const
    {
        // "staticText" is the name wx gives a wxStaticText created without one. Controls loaded
        // from XRC carry their resource names instead, so the search does not stop at one of
        // those.
        return dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName("staticText", m_frame.get()));
    }

    bool IsCentredOnScreen() const
    {
        const wxRect screen = wxDisplay(m_frame.get()).GetClientArea();
        const wxRect rect = m_frame->GetRect();
        const wxPoint centre(rect.x + rect.width / 2, rect.y + rect.height / 2);
        const wxPoint screenCentre(screen.x + screen.width / 2, screen.y + screen.height / 2);
        // Halving whole numbers rounds down, which can put the centres one pixel apart. On a
        // screen 1280 wide the centre is 640; a window 401 wide at x = 439 has its centre at 439 +
        // 200 = 639, which still counts as centred.
        return std::abs(centre.x - screenCentre.x) <= 1 && std::abs(centre.y - screenCentre.y) <= 1;
    }

    // Clicking Update must never reach the machine's own logind.
    LumoTest::CNoSystemBus m_noSystemBus;
    std::shared_ptr<Brom::USB::Driver::CEmulatedDriver> m_driver;
    // Keeps the instruments alive past the driver: TearDown lets go of the driver first and clears
    // this list afterwards.
    std::vector<std::shared_ptr<CInstrument>> m_instruments;
    // Null before Open and again once wx has deleted the window, which is what the tests wait for
    // as the sign that it closed.
    wxWeakRef<CImageTransferFrame> m_frame;
};

// What the X server shows in `rect` (screen coordinates).
wxImage GrabScreen(const wxRect& rect)
{
    wxBitmap bitmap(rect.width, rect.height, 24);
    wxMemoryDC memory(bitmap);
    wxScreenDC screen;
    // Copies from the screen and not from the control, so anything lying over the control is in
    // the picture too. That is what lets a test find a label hidden behind another window.
    memory.Blit(0, 0, rect.width, rect.height, &screen, rect.x, rect.y);
    // Takes the bitmap out of the memory DC, so that the drawing is finished before the pixels are
    // read.
    memory.SelectObject(wxNullBitmap);
    return bitmap.ConvertToImage();
}

int CountPixels(const wxImage& image, const wxColour& colour, int tolerance)
{
    int count = 0;
    for (int y = 0; y < image.GetHeight(); ++y) {
        for (int x = 0; x < image.GetWidth(); ++x) {
            // Each channel is compared on its own. With a tolerance of 6, a red of 0x63 accepts
            // 0x5d to 0x69; the blended pixels at the edges of smoothed text mostly fall outside
            // and are not counted.
            if (std::abs(image.GetRed(x, y) - colour.Red()) <= tolerance &&
                std::abs(image.GetGreen(x, y) - colour.Green()) <= tolerance &&
                std::abs(image.GetBlue(x, y) - colour.Blue()) <= tolerance)
                ++count;
        }
    }
    return count;
}

TEST_F(MainWindow, StartUp_ShowsInitialTextsVersionAndDisabledUpdateButton)
{
    Open();
    EXPECT_EQ(Text(m_frame->GetTitle()), kTitle);
    ASSERT_NE(Status(), nullptr);
    EXPECT_EQ(Shown(Status()), kConnectText);
    ASSERT_NE(Version(), nullptr);
    // The embedded image is version 112, build 182. The label gives 112 as v1.12 and leaves the
    // build out.
    EXPECT_EQ(Shown(Version()), "v1.12");
    ASSERT_NE(Button(), nullptr);
    EXPECT_EQ(Text(Button()->GetLabel()), "Update");
    EXPECT_FALSE(Button()->IsEnabled());
    ASSERT_NE(Gauge(), nullptr);
    EXPECT_EQ(Gauge()->GetValue(), 0);
    EXPECT_EQ(Gauge()->GetRange(), 100);
}

TEST_F(MainWindow, StartUp_ValidImage_WindowIsCentredOnScreen)
{
    Open();
    EXPECT_TRUE(IsCentredOnScreen()) << "window at " << m_frame->GetPosition().x << ","
                                     << m_frame->GetPosition().y;
}

TEST_F(MainWindow, Layout_PanelLogoGaugeAndIconAsDesigned)
{
    Open();
    auto* panel = Find<wxPanel>("ID_PANEL");
    ASSERT_NE(panel, nullptr);
    // Find would accept a plain wxPanel as well; this cast shows that the resource loader created
    // the program's own panel class.
    EXPECT_NE(wxDynamicCast(panel, myXRCPanel), nullptr);
    EXPECT_EQ(panel->GetBackgroundColour(), wxColour(0xb3, 0x15, 0x15));
    // The panel fills the window.
    EXPECT_EQ(panel->GetSize(), m_frame->GetClientSize());

    auto* logo = Find<wxStaticBitmap>("ID_LOGO");
    ASSERT_NE(logo, nullptr);
    const wxBitmap bitmap = logo->GetBitmap();
    ASSERT_TRUE(bitmap.IsOk());
    EXPECT_EQ(bitmap.GetSize(), wxSize(340, 62));
    EXPECT_TRUE(bitmap.ConvertToImage().HasAlpha());

    EXPECT_EQ(Gauge()->GetSize(), wxSize(340, 12));
    EXPECT_TRUE(Gauge()->HasFlag(wxGA_SMOOTH));

    const wxIconBundle icons = m_frame->GetIcons();
    ASSERT_EQ(icons.GetIconCount(), 3u);
    // FALLBACK_NONE asks for the exact size. With a fallback, an icon of another size could stand
    // in and the message would be less clear about which one is missing.
    for (int px : {48, 32, 16})
        EXPECT_EQ(icons.GetIcon(wxSize(px, px), wxIconBundle::FALLBACK_NONE).GetWidth(), px) << px;
}

TEST_F(MainWindow, BuildLabel_ReadsB124AtFourFourInDarkRedOnPanelRed)
{
    Open();
    wxStaticText* label = BuildLabel();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(Text(label->GetLabel()), "b124");
    // The label is a child of the frame, and so is not inside the panel that fills the frame. The
    // two overlap, and their stacking decides whether the label can be seen, hence the look at the
    // screen below.
    EXPECT_EQ(label->GetParent(), m_frame.get());
    EXPECT_EQ(label->GetPosition(), wxPoint(4, 4));
    EXPECT_EQ(label->GetForegroundColour(), wxColour(0x63, 0x05, 0x05));
    EXPECT_EQ(label->GetBackgroundColour(), wxColour(0xb3, 0x15, 0x15));

    // On screen: the text's dark red is drawn over the panel's red, not
    // hidden under the panel.
    const wxImage shot = GrabScreen(label->GetScreenRect());
    // Both colours must turn up: dark red alone is missing if the panel covers the label, and
    // panel red alone is missing if the label has another background. A few pixels are enough, as
    // the text is small.
    EXPECT_GT(CountPixels(shot, wxColour(0x63, 0x05, 0x05), 6), 3);
    EXPECT_GT(CountPixels(shot, wxColour(0xb3, 0x15, 0x15), 6), 3);
}

TEST_F(MainWindow, Progress_TextsGoToTheirLinesAndTheLaterCallWins)
{
    Open();
    m_frame->ShowStatus("Your current OS is v1.10.");
    EXPECT_EQ(Shown(Status()), "Your current OS is v1.10.");
    m_frame->ShowMessage("ERROR: Timeout.");
    EXPECT_EQ(Shown(Status()), "ERROR: Timeout.");
    m_frame->ShowStatus("Please connect your Lumo Q7L to the USB port.");
    EXPECT_EQ(Shown(Status()), kConnectText);

    m_frame->ShowVersion("v1.13, build 5");
    EXPECT_EQ(Shown(Version()), "v1.13, build 5");
    EXPECT_EQ(Shown(Status()), kConnectText);

    m_frame->SetPercent(42);
    EXPECT_EQ(Gauge()->GetValue(), 42);
    m_frame->SetPercent(100);
    EXPECT_EQ(Gauge()->GetValue(), 100);
    // Out of range: held at the ends (and no wx assertion).
    m_frame->SetPercent(101);
    EXPECT_EQ(Gauge()->GetValue(), 100);
    m_frame->SetPercent(-1);
    EXPECT_EQ(Gauge()->GetValue(), 0);
}

TEST_F(MainWindow, StatusLine_LongTextWrapsBesideTheButtonAndShowsAmpersands)
{
    Open();
    // Taken before the long text is set, as the reference for the check that wrapping leaves the
    // button where it was.
    const wxRect button = Button()->GetRect();
    const char* longText = "ERROR: OS BinFile seems broken. Checksum does not match.";
    m_frame->ShowStatus(longText);
    EXPECT_EQ(Shown(Status()), longText);
    // Reads GetLabel directly, because Shown turns line breaks into spaces and would hide the
    // wrapping.
    EXPECT_TRUE(Status()->GetLabel().Contains("\n")) << "not wrapped";
    EXPECT_LE(Status()->GetSize().GetWidth(), 265);
    EXPECT_FALSE(Status()->GetRect().Intersects(Button()->GetRect()));
    EXPECT_EQ(Button()->GetRect(), button) << "the button moved";
    EXPECT_GE(Status()->GetSize().GetHeight(), 2 * Status()->GetCharHeight());

    // A single "&" in a wx label marks a mnemonic and is not drawn, so the window has to escape
    // it. GetLabelText undoes the escape, and the whole text comes back only if that was done.
    m_frame->ShowStatus("Lumo Q7L & Co");
    EXPECT_EQ(Text(Status()->GetLabelText()), "Lumo Q7L & Co");
    m_frame->ShowVersion("v1.12 & more");
    EXPECT_EQ(Text(Version()->GetLabelText()), "v1.12 & more");
}

// ---- Image resource faults -------------------------------------------------

std::vector<uint8_t> ImageWith(size_t offset, uint8_t value)
{
    const auto image = EmbeddedOsImage();
    std::vector<uint8_t> bytes(image.begin(), image.end());
    // Changes a copy, so the embedded image stays intact for the other tests. at() throws on an
    // offset past the end instead of writing outside the vector.
    bytes.at(offset) = value;
    return bytes;
}

// One damaged image and the message it must lead to. missing is kept apart from empty bytes
// because the window reports a null pointer and a zero length with different texts.
struct SImageFaultCase {
    const char* name;
    std::vector<uint8_t> bytes; ///< the image
    bool missing;               ///< no image at all (no bytes pointer)
    const char* status;         ///< what the status line shows
};

std::vector<SImageFaultCase> ImageFaultCases()
{
    return {
        {"Missing", {}, true, "ERROR: FindResource: Unable to find resource."},
        {"Empty", {}, false, "ERROR: LoadResource: Unable to load bin file resource."},
        // Both texts go to the one line: the second (ShowMessage) wins.
        {"NoEntryInUse", std::vector<uint8_t>(64, 0xFF), false,
         "ERROR: Resource CAB-file does note validate."},
        {"Entry0AtOffsetZero", ImageWith(3, 0x00), false,
         "ERROR: Resource CAB-file parse error."},
        // A byte of BIN file 0's header (at 0x20 + 8) without a new checksum.
        {"BinHeaderChanged", ImageWith(0x20 + 8, 0x5A), false,
         "ERROR: OS BinFile seems broken. Checksum does not match."},
    };
}

class MainWindowImageFault : public MainWindow,
                             public ::testing::WithParamInterface<SImageFaultCase> {};

TEST_P(MainWindowImageFault, StatusShowsTheFault_VersionUnknown_NotCentred)
{
    const SImageFaultCase& c = GetParam();
    // An empty vector may hand out a null pointer, which would turn the Empty case into the
    // Missing one. A span of length 0 at a real address keeps them apart: there is an image, but
    // nothing in it.
    static const uint8_t kSomewhere = 0;
    const std::span<const uint8_t> image =
        c.missing ? std::span<const uint8_t>()
                  : (c.bytes.empty() ? std::span<const uint8_t>(&kSomewhere, 0)
                                     : std::span<const uint8_t>(c.bytes));
    Open(image);
    EXPECT_EQ(Shown(Status()), c.status);
    EXPECT_EQ(Shown(Version()), "Unknown OS and build");
    EXPECT_FALSE(Button()->IsEnabled());
    EXPECT_FALSE(IsCentredOnScreen());
}

// The case name becomes part of the test name, where GoogleTest takes only letters, digits and
// underscores and wants each name once.
INSTANTIATE_TEST_SUITE_P(Images, MainWindowImageFault, ::testing::ValuesIn(ImageFaultCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The Update button ----------------------------------------------------

enum class EStep {
    Ready,    ///< the engine enables the button
    Disabled, ///< the engine disables it (instrument gone)
    Click,    ///< the user clicks it
    Finished, ///< the engine reports a completed update
};

// A list of steps and the state the window must be in after the last one. When windowOpen is false
// the label and enabled fields are not looked at, as the controls are gone.
struct SButtonCase {
    const char* name;
    std::vector<EStep> steps;
    const char* label; ///< afterwards
    bool enabled;
    bool windowOpen;
};

// A click on Update or Send starts an update and disables the button, while a click on Done closes
// the window. Losing the instrument after Done turns the label into Send, so Ready, Click,
// Finished, Disabled, Ready, Click ends with a disabled Send and an open window, where the same
// click on Done would have closed it.
std::vector<SButtonCase> ButtonCases()
{
    using enum EStep;
    return {
        {"Start", {}, "Update", false, true},
        {"Ready", {Ready}, "Update", true, true},
        {"Running", {Ready, Click}, "Update", false, true},
        {"RunningThenUnplugged", {Ready, Click, Disabled}, "Update", false, true},
        {"FailedThenReadyAgain", {Ready, Click, Ready}, "Update", true, true},
        {"Done", {Ready, Click, Finished}, "Done", true, true},
        {"DoneClicked_Closes", {Ready, Click, Finished, Click}, "", false, false},
        {"DoneThenReady_StaysDone", {Ready, Click, Finished, Ready}, "Done", true, true},
        {"DoneThenReadyClicked_Closes", {Ready, Click, Finished, Ready, Click}, "", false, false},
        {"DoneThenUnplugged_Send", {Ready, Click, Finished, Disabled}, "Send", false, true},
        {"SendReady", {Ready, Click, Finished, Disabled, Ready}, "Send", true, true},
        {"SendClicked_StartsUpdate", {Ready, Click, Finished, Disabled, Ready, Click}, "Send", false, true},
        {"SendUpdateFinished_DoneAgain",
         {Ready, Click, Finished, Disabled, Ready, Click, Finished}, "Done", true, true},
    };
}

class MainWindowButton : public MainWindow, public ::testing::WithParamInterface<SButtonCase> {};

TEST_P(MainWindowButton, StateAfterSteps)
{
    const SButtonCase& c = GetParam();
    Open();
    for (EStep step : c.steps) {
        // The steps below dereference m_frame, which is null once a click on Done has closed the
        // window.
        ASSERT_TRUE(m_frame) << "window closed early";
        switch (step) {
        case EStep::Ready:
            m_frame->EnableUpdate(true);
            break;
        case EStep::Disabled:
            m_frame->EnableUpdate(false);
            break;
        case EStep::Click:
            LumoTest::ClickButton(Button());
            break;
        case EStep::Finished:
            m_frame->UpdateFinished();
            break;
        }
        // Lets the events of this step, such as the deletion of a closed window, be handled before
        // the next step looks at the window.
        LumoTest::PumpFor(10ms);
    }
    if (!c.windowOpen) {
        EXPECT_TRUE(LumoTest::PumpUntil([&] { return !m_frame; })) << "window still open";
        return;
    }
    // A close started by mistake takes effect only in the event loop, so it gets some time before
    // the window is taken to be open.
    LumoTest::PumpFor(50ms);
    ASSERT_TRUE(m_frame) << "window closed";
    EXPECT_EQ(Text(Button()->GetLabel()), c.label);
    EXPECT_EQ(Button()->IsEnabled(), c.enabled);
}

INSTANTIATE_TEST_SUITE_P(Steps, MainWindowButton, ::testing::ValuesIn(ButtonCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindow, DoneButton_RealMouseClickClosesTheWindow)
{
    Open();
    m_frame->EnableUpdate(true);
    LumoTest::ClickButton(Button());
    m_frame->UpdateFinished();
    ASSERT_TRUE(LumoTest::RealClick(Button()));
    EXPECT_TRUE(LumoTest::PumpUntil([&] { return !m_frame; }));
}

// ---- Closing ----------------------------------------------------------------

struct SCloseCase {
    const char* name;
    std::vector<EStep> steps;
};

class MainWindowClose : public MainWindow, public ::testing::WithParamInterface<SCloseCase> {};

// Any question box would fail the test (the test main's modal hook).
TEST_P(MainWindowClose, WhileNoUpdateRuns_ClosesWithoutAQuestion)
{
    Open();
    for (EStep step : GetParam().steps) {
        switch (step) {
        case EStep::Ready:
            m_frame->EnableUpdate(true);
            break;
        case EStep::Disabled:
            m_frame->EnableUpdate(false);
            break;
        case EStep::Click:
            LumoTest::ClickButton(Button());
            break;
        case EStep::Finished:
            m_frame->UpdateFinished();
            break;
        }
    }
    // Close returns false when the window vetoes it, so true shows that nothing held it back. The
    // deletion itself follows in the event loop.
    EXPECT_TRUE(m_frame->Close());
    EXPECT_TRUE(LumoTest::PumpUntil([&] { return !m_frame; }));
}

// The running state is left out on purpose, as closing then asks a question; CloseDuringUpdate
// covers it.
INSTANTIATE_TEST_SUITE_P(States, MainWindowClose,
                         ::testing::Values(SCloseCase{"Start", {}},
                                           SCloseCase{"Ready", {EStep::Ready}},
                                           SCloseCase{"Done", {EStep::Ready, EStep::Click, EStep::Finished}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Keep-awake ---------------------------------------------------------------

class MainWindowKeepAwake : public MainWindow {
protected:
    void SetUp() override
    {
        MainWindow::SetUp();
        std::string why;
        // A skip in SetUp keeps the test body from running, but TearDown still runs, so the base
        // fixture has to be complete by this point.
        if (!m_logind.Start(true, why))
            GTEST_SKIP() << why;
    }
    void TearDown() override
    {
        // The base closes the window and allows sleep again, and only then can the list of locks
        // become empty. The mock is still running here, since members are destroyed after
        // TearDown.
        MainWindow::TearDown();
        EXPECT_TRUE(LumoTest::PumpUntil([&] { return m_logind.Inhibitors().empty(); }));
    }
    LumoTest::CLogindMock m_logind; // after the base: points the bus at the mock
};

/// What the held locks block and how ("sleep/block"), sorted.
std::vector<std::string> Kinds(const std::vector<LumoTest::SInhibitor>& held)
{
    std::vector<std::string> kinds;
    for (const auto& lock : held)
        kinds.push_back(lock.what + "/" + lock.mode);
    // The two locks may be listed in either order; sorted, "handle-lid-switch" comes before
    // "sleep".
    std::sort(kinds.begin(), kinds.end());
    return kinds;
}

TEST_F(MainWindowKeepAwake, UpdateClick_BlocksSleep_UpdateFinished_AllowsItAgain)
{
    Open();
    EXPECT_TRUE(m_logind.Inhibitors().empty());

    m_frame->EnableUpdate(true);
    LumoTest::ClickButton(Button());
    // The request goes out with the click; logind's answer comes later.
    ASSERT_TRUE(LumoTest::PumpUntil([] { return IsSleepInhibited(); }));
    // The program may report sleep as blocked when only one of its two locks is held, so the full
    // count is waited for before the kinds are compared.
    ASSERT_TRUE(m_logind.WaitForInhibitorCount(2));
    EXPECT_EQ(Kinds(m_logind.Inhibitors()), (std::vector<std::string>{"handle-lid-switch/block", "sleep/block"}));

    m_frame->UpdateFinished();
    // logind has granted both locks, but the window may not have taken its
    // answers yet: they come as events, and a lock granted after it was given
    // up is given back when its answer is handled.
    EXPECT_TRUE(LumoTest::PumpUntil([&] { return m_logind.Inhibitors().empty(); }));
}

TEST_F(MainWindowKeepAwake, FailedUpdate_KeepsBlockingSleepUntilALaterUpdateSucceeds)
{
    Open();
    m_frame->EnableUpdate(true);
    LumoTest::ClickButton(Button());
    ASSERT_TRUE(LumoTest::PumpUntil([] { return IsSleepInhibited(); }));
    // The engine reports a failure and enables the button again.
    m_frame->ShowMessage("ERROR: Timeout.");
    m_frame->EnableUpdate(true);
    // If the failure gave the locks back, this leaves time for logind to drop them, so that the
    // count below would notice.
    LumoTest::PumpFor(50ms);
    ASSERT_TRUE(m_logind.WaitForInhibitorCount(2));

    LumoTest::ClickButton(Button());
    LumoTest::PumpFor(50ms);
    EXPECT_EQ(m_logind.Inhibitors().size(), 2u) << "a second start takes no second pair of locks";
    // Only one completion for two starts: the locks are not counted per start, so a single success
    // gives both of them back.
    m_frame->UpdateFinished();
    EXPECT_TRUE(LumoTest::PumpUntil([&] { return m_logind.Inhibitors().empty(); }));
}

// ---- Wired to the emulated instrument ------------------------------------------

constexpr SSoftwareVersion kImageOs{112, 182};
constexpr const char* kDoneText = "Update completed successfully.";

const std::string kQuitQuestion = "Update is in progress. Are you sure you want to quit?";
const std::string kInUseCaption = "Unable To Contact Lumo Q7L";
const std::string kInUseText =
    "Unable to contact the Lumo Q7L connected to the USB-port. The instrument appears to be in use "
    "by another application.\n\nPlease make sure that you have no other Lumo applications running, "
    "then re-connect instrument or restart this application.";

// The instrument runs the image's OS and holds the image at the start of its
// flash.
void ExpectUpdated(const CInstrument& instrument)
{
    EXPECT_EQ(Inspect(instrument).ReportedVersion(), kImageOs);
    // The version alone says little about the data, so the committed image and the bytes in flash
    // are checked as well.
    EXPECT_TRUE(Inspect(instrument).ImageCommitted());
    const auto image = EmbeddedOsImage();
    const std::vector<uint8_t> flash = Inspect(instrument).FlashContents();
    // A failure here ends this helper but not the calling test. It keeps std::equal from reading
    // past the end of a flash smaller than the image.
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

TEST_F(MainWindow, NoInstrument_KeepsWaitingWithTheConnectTextAndUpdateDisabled)
{
    Open();
    // Past the first device scans.
    LumoTest::PumpFor(700ms);
    EXPECT_EQ(Shown(Status()), kConnectText);
    EXPECT_FALSE(Button()->IsEnabled());
    EXPECT_EQ(Text(Button()->GetLabel()), "Update");
}

TEST_F(MainWindow, InstrumentConnected_ShowsItsOsAndEnablesUpdate)
{
    Open();
    // Version 110 appears as v1.10 in the status line. The version label goes on showing the
    // image's own v1.12, whatever the instrument runs.
    Plug("normal,speed=fast,version=110,build=100");
    ASSERT_TRUE(WaitUpdateEnabled());
    EXPECT_EQ(Shown(Status()), "Your current OS is v1.10.");
    EXPECT_EQ(Shown(Version()), "v1.12");
    EXPECT_EQ(Text(Button()->GetLabel()), "Update");
}

TEST_F(MainWindow, EmulatedUpdate_ClickOnUpdateRunsToDone_ClickOnDoneClosesTheWindow)
{
    Open();
    CInstrument& instrument = Plug("normal,speed=fast");
    ASSERT_TRUE(WaitUpdateEnabled());

    ASSERT_TRUE(LumoTest::RealClick(Button()));
    EXPECT_FALSE(Button()->IsEnabled()) << "the button stays enabled while updating";
    // The gauge never runs backwards while the update runs.
    std::vector<int> gauge;
    ASSERT_TRUE(LumoTest::PumpUntil(
        [&] {
            // Runs again and again while events are pumped and keeps a value only when it differs
            // from the last one: 0, 0, 3, 3, 7 is stored as 0, 3, 7. A step back is stored too, as
            // in 7, 3, and then fails the is_sorted check.
            if (gauge.empty() || gauge.back() != Gauge()->GetValue())
                gauge.push_back(Gauge()->GetValue());
            return Text(Button()->GetLabel()) == "Done";
        },
        kHangGuard));
    EXPECT_EQ(Shown(Status()), kDoneText);
    EXPECT_EQ(Gauge()->GetValue(), 100);
    EXPECT_TRUE(std::is_sorted(gauge.begin(), gauge.end()));
    // A gauge that jumped from 0 straight to 100 would leave two values; a third one shows that
    // there was progress in between.
    EXPECT_GT(gauge.size(), 2u) << "no progress in between";
    EXPECT_TRUE(Button()->IsEnabled());
    ExpectUpdated(instrument);

    ASSERT_TRUE(LumoTest::RealClick(Button()));
    EXPECT_TRUE(LumoTest::PumpUntil([&] { return !m_frame; })) << "Done did not close the window";
}

TEST_F(MainWindow, EnterKey_PressesTheUpdateButtonOnceItIsEnabled)
{
    Open();
    CInstrument& instrument = Plug("normal,speed=fast");
    ASSERT_TRUE(WaitUpdateEnabled());
    // Keys go where the pointer is (no window manager): over the status
    // line, not over the button.
    wxUIActionSimulator keyboard;
    const wxRect status = Status()->GetScreenRect();
    keyboard.MouseMove(status.GetLeft() + 5, status.GetTop() + 5);
    LumoTest::PumpFor(50ms);
    keyboard.Char(WXK_RETURN);
    ASSERT_TRUE(LumoTest::PumpUntil([&] { return Text(Button()->GetLabel()) == "Done"; }, kHangGuard))
        << "Enter did not start the update";
    ExpectUpdated(instrument);
}

// The line below the gauge during a whole update at a real instrument's
// pace: the data's figures, the seconds of each restart, and at the end the
// OS now installed. The window's own lines stay as they are.
TEST_F(MainWindow, ProgressLine_ShowsFiguresWhileSendingSecondsWhileRestartingAndTheInstalledOs)
{
    Open();
    Plug("normal");
    ASSERT_TRUE(WaitUpdateEnabled());
    const wxStaticText* line = Find<wxStaticText>("ID_PROGRESS_LINE");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(Shown(line), "");
    EXPECT_GE(line->GetScreenRect().GetTop(), Gauge()->GetScreenRect().GetBottom()) << "not below the gauge";

    ASSERT_TRUE(LumoTest::RealClick(Button()));
    // Group 1 is the percentage and group 4 the optional time left, as in "42%  1.2 MiB of 2.9 MiB
    // 0:15 left". The time is optional because the line may come without an estimate.
    const std::regex data(R"((\d+)%  [0-9.]+ (B|KiB|MiB) of [0-9.]+ (KiB|MiB)(  \d+:\d\d left)?)");
    const std::regex restart(R"(Waiting for the instrument to restart: (\d+) s)");
    // longestRestart starts at -1, so a run in which no restart line is ever shown fails the check
    // for at least 2 seconds.
    int dataLines = 0, withTimeLeft = 0, longestRestart = -1, otherLines = 0;
    std::string last;
    ASSERT_TRUE(LumoTest::PumpUntil(
        [&] {
            const std::string text = Shown(line);
            // Each text is judged once, when it changes. The gauge is read in the same turn, so
            // the line and the gauge have to be updated together for the percentages to agree.
            if (text != last) {
                last = text;
                std::smatch match;
                if (std::regex_match(text, match, data)) {
                    ++dataLines;
                    withTimeLeft += match[4].matched ? 1 : 0;
                    EXPECT_EQ(std::stoi(match[1]), Gauge()->GetValue()) << text;
                } else if (std::regex_match(text, match, restart)) {
                    longestRestart = std::max(longestRestart, std::stoi(match[1]));
                } else if (!text.empty() && Text(Button()->GetLabel()) != "Done") {
                    // Anything that is neither figures nor a restart counts as unexpected. Two
                    // exceptions are let through: an empty line, and the closing line about the
                    // installed OS, which comes with the button already at Done.
                    ++otherLines;
                    ADD_FAILURE() << "unexpected line: " << text;
                }
            }
            return Text(Button()->GetLabel()) == "Done";
        },
        kHangGuard));
    EXPECT_GT(dataLines, 2);
    EXPECT_GT(withTimeLeft, 0);
    EXPECT_GE(longestRestart, 2) << "the restarts take 2.5 s each";
    EXPECT_EQ(otherLines, 0);
    EXPECT_EQ(Shown(Status()), kDoneText);
    EXPECT_EQ(Shown(line), "Now installed: OS v1.12, build 182");
    EXPECT_EQ(Shown(Version()), "v1.12");
}

// logind refuses the lid-switch lock: traced, and the update goes on to the
// end with sleep blocked.
TEST_F(MainWindowKeepAwake, LidSwitchLockRefused_UpdateRunsToDone)
{
    // The refusal and the trace capture must both be in place before the click, because the click
    // is what sends the lock requests.
    ASSERT_TRUE(m_logind.RefuseInhibit("org.freedesktop.DBus.Error.AccessDenied", "Lid policy says no",
                                       "handle-lid-switch"));
    LumoTest::CTraceCapture trace("lumo.power");
    Open();
    CInstrument& instrument = Plug("normal,speed=fast");
    ASSERT_TRUE(WaitUpdateEnabled());
    ASSERT_TRUE(LumoTest::RealClick(Button()));
    // The refusal comes while the update runs.
    ASSERT_TRUE(LumoTest::PumpUntil([&] { return trace.Has("Lid switch lock refused"); }))
        << testing::PrintToString(trace.lines);
    ASSERT_TRUE(LumoTest::PumpUntil([&] { return Text(Button()->GetLabel()) == "Done"; }, kHangGuard));
    EXPECT_EQ(Shown(Status()), kDoneText);
    ExpectUpdated(instrument);
}

TEST_F(MainWindow, UnpluggedAfterSuccess_ButtonTurnsIntoDisabledSend_EnabledWhenReadyAgain)
{
    Open();
    CInstrument& instrument = Plug("normal,speed=fast");
    ASSERT_TRUE(WaitUpdateEnabled());
    LumoTest::ClickButton(Button());
    ASSERT_TRUE(WaitStatus(kDoneText));
    ASSERT_EQ(Text(Button()->GetLabel()), "Done");
    const wxStaticText* line = Find<wxStaticText>("ID_PROGRESS_LINE");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(Shown(line), "Now installed: OS v1.12, build 182");

    HandsOn(instrument).Unplug();
    // The window learns of the unplugging with a delay, so the button is polled; its label and the
    // progress line are read only after that.
    ASSERT_TRUE(LumoTest::PumpUntil([&] { return !Button()->IsEnabled(); }, kHangGuard));
    EXPECT_EQ(Text(Button()->GetLabel()), "Send");
    EXPECT_EQ(Shown(line), "") << "the installed OS of an instrument that is gone";

    HandsOn(instrument).Plug();
    ASSERT_TRUE(WaitUpdateEnabled());
    EXPECT_EQ(Text(Button()->GetLabel()), "Send");
    // The same instrument is back and now reports the version just installed, so the text must
    // come from a new query and not from what was shown before the update.
    EXPECT_EQ(Shown(Status()), "Your current OS is v1.12.");
    // Send starts another update, not a close.
    LumoTest::ClickButton(Button());
    ASSERT_TRUE(WaitStatus(kDoneText));
    EXPECT_EQ(Text(Button()->GetLabel()), "Done");
    ExpectUpdated(instrument);
}

// Any question box would fail the test (the test main's modal hook).
TEST_F(MainWindow, CloseWithAnIdleInstrumentConnected_AsksNothingAndFreesTheInstrument)
{
    Open();
    CInstrument& instrument = Plug("normal,speed=fast");
    ASSERT_TRUE(WaitUpdateEnabled());
    EXPECT_TRUE(m_frame->Close());
    EXPECT_TRUE(LumoTest::PumpUntil([&] { return !m_frame; }));
    // The test plays another application here: while the window held interface 0, this claim could
    // not succeed.
    EXPECT_EQ(instrument.ClaimInterface(instrument.Address(), 0), EUsbStatus::Ok);
}

// The instrument never answers the 60th request, a data chunk: the update
// stays in progress (for the 20 s reply timeout) with the gauge at 60.
constexpr const char* kStallsMidTransfer = "drop-reply,n=60,speed=fast";

TEST_F(MainWindow, CloseDuringUpdate_AsksNoKeepsTheWindow_YesClosesItAndFreesTheInstrument)
{
    Open();
    CInstrument& instrument = Plug(kStallsMidTransfer);
    ASSERT_TRUE(WaitUpdateEnabled());
    LumoTest::ClickButton(Button());
    // At 60 the transfer has reached the request that is never answered, so the close below falls
    // inside a running update and not before or after it.
    ASSERT_TRUE(LumoTest::PumpUntil([&] { return Gauge()->GetValue() >= 60; }, kHangGuard));
    ASSERT_EQ(Shown(Status()), "Sending update...");

    LumoTest::SMessageBoxSeen question;
    // Preset to the opposite of what is expected, so that the check below rests on the value Close
    // returned.
    bool closed = true;
    // wxTEST_DIALOG answers the modal box in the user's place, so Close returns instead of waiting
    // in the box. What the box showed is left in question for the checks that follow.
    wxTEST_DIALOG(closed = m_frame->Close(), LumoTest::CExpectMessageBox(wxID_NO, &question));
    ASSERT_TRUE(question.shown);
    EXPECT_EQ(Text(question.caption), "Lumo Update Tool");
    EXPECT_EQ(Text(question.message), kQuitQuestion);
    // The mask picks out the button bits, so an icon or another style flag does not disturb the
    // comparison. Yes and No must be there, OK and Cancel must not.
    EXPECT_EQ(question.style & (wxYES_NO | wxOK | wxCANCEL), wxYES_NO);
    EXPECT_EQ(question.parent, m_frame.get());
    EXPECT_FALSE(closed) << "No must veto the close";
    // Deletion would come from the event loop, so the window gets time to go before it is taken to
    // have stayed.
    LumoTest::PumpFor(100ms);
    ASSERT_TRUE(m_frame) << "No closed the window";
    EXPECT_EQ(Shown(Status()), "Sending update...");

    // Cleared so that shown cannot be left true by the first box when the second one never
    // appears.
    question = {};
    wxTEST_DIALOG(m_frame->Close(), LumoTest::CExpectMessageBox(wxID_YES, &question));
    EXPECT_TRUE(question.shown);
    EXPECT_TRUE(LumoTest::PumpUntil([&] { return !m_frame; })) << "Yes did not close the window";
    // The update is abandoned and the instrument let go: another
    // application may claim it.
    EXPECT_EQ(instrument.ClaimInterface(instrument.Address(), 0), EUsbStatus::Ok);
}

// A scenario that makes the update fail, and the text by which the test knows that it has failed.
struct SFailedUpdateCase {
    const char* name;
    const char* scenario;
    const char* status; ///< the failure as the status line shows it
};

class MainWindowFailedUpdate : public MainWindow,
                               public ::testing::WithParamInterface<SFailedUpdateCase> {};

// Any question box would fail the test (the test main's modal hook).
TEST_P(MainWindowFailedUpdate, CloseAfterTheFailure_AsksNothing)
{
    const SFailedUpdateCase& c = GetParam();
    Open();
    Plug(c.scenario);
    ASSERT_TRUE(WaitUpdateEnabled());
    LumoTest::ClickButton(Button());
    ASSERT_TRUE(WaitStatus(c.status)) << Shown(Status());
    // Lets whatever follows the error message be handled, so that the close meets a settled
    // window.
    LumoTest::PumpFor(100ms);
    // Both cases must close without a veto, including the one in which the engine has not been
    // told of the failure and is still waiting. The window's idea of a running update therefore
    // cannot rest on the engine's state alone.
    EXPECT_TRUE(m_frame->Close());
    EXPECT_TRUE(LumoTest::PumpUntil([&] { return !m_frame; }));
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, MainWindowFailedUpdate,
    ::testing::Values(
        // The engine falls back to its error state.
        SFailedUpdateCase{"EngineInError", "stuck-in-os,speed=fast",
                          "ERROR: Synth is still not in update mode after reboot."},
        // The transfer stops; the engine is not told and waits for the
        // instrument to go away.
        SFailedUpdateCase{"TransferFailed", "refuse-begin,speed=fast", "ERROR: Unable to initiate data transfer."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindow, InstrumentHeldByAnotherApplication_ShowsUnableToContactBox_WindowStaysUsable)
{
    Open();
    CInstrument& instrument = Plug("busy,claims=1,speed=fast");
    LumoTest::SMessageBoxSeen box;
    // The box opens from an event handled inside the pump, so the pump itself is the code run
    // under the hook. It goes on only after the hook has answered the box and set box.shown.
    wxTEST_DIALOG(LumoTest::PumpUntil([&] { return box.shown; }, kHangGuard),
                  LumoTest::CExpectMessageBox(wxID_OK, &box));
    ASSERT_TRUE(box.shown);
    EXPECT_EQ(Text(box.caption), kInUseCaption);
    EXPECT_EQ(Text(box.message), kInUseText);
    EXPECT_EQ(box.style & (wxYES_NO | wxOK | wxCANCEL), wxOK);
    EXPECT_TRUE(box.style & wxICON_EXCLAMATION);
    EXPECT_EQ(box.parent, m_frame.get());
    EXPECT_FALSE(Button()->IsEnabled());

    // The other application lets go; the instrument is plugged in again and
    // can be updated from the same window.
    HandsOn(instrument).Unplug();
    // Longer than the 250 ms between device scans, so the window sees that the instrument is gone.
    // Plugged in again sooner, it might never have been missed.
    LumoTest::PumpFor(400ms);
    HandsOn(instrument).Plug();
    ASSERT_TRUE(WaitUpdateEnabled());
    LumoTest::ClickButton(Button());
    EXPECT_TRUE(WaitStatus(kDoneText));
}

TEST_F(MainWindow, NoPermissionToOpenTheInstrument_SystemTextReachesTheStatusLine)
{
    Open();
    int number = -1;
    Plug("normal,speed=fast", &number);
    m_driver->SetPermissionDenied(number, true); // before the scan, 250 ms later
    EXPECT_TRUE(WaitStatus("Unable to open device: Permission denied"));
    // Again longer than one scan interval: a further scan has had its turn and must not have
    // replaced the text.
    LumoTest::PumpFor(300ms);
    EXPECT_EQ(Shown(Status()), "Unable to open device: Permission denied");
    EXPECT_FALSE(Button()->IsEnabled());
}

TEST_F(MainWindow, UsbCannotStart_ErrorStaysInTheStatusLine_ImageStillChecked)
{
    // Takes away the driver that SetUp installed. m_driver still owns it, and TearDown's own
    // Install(nullptr) simply repeats this call.
    Brom::USB::Driver::Install(nullptr);
    Open();
    EXPECT_EQ(Shown(Status()), "ERROR: Unable to start USB: Unable to create IOCompletionPort: No such device");
    EXPECT_EQ(Shown(Version()), "v1.12");
    EXPECT_FALSE(Button()->IsEnabled());
    // Centring depends on the image check and not on USB: the window is centred here with no
    // driver at all, but not in the image fault cases.
    EXPECT_TRUE(IsCentredOnScreen());
    EXPECT_TRUE(m_frame->Close()); // nothing runs: no question
    EXPECT_TRUE(LumoTest::PumpUntil([&] { return !m_frame; }));
}

TEST_F(MainWindow, WireTrace_HoldsTheFramesOfBothDirections)
{
    const std::string path = testing::TempDir() + "main_window_wire_trace.txt";
    // Lines left by an earlier run would spoil the counts below.
    std::remove(path.c_str());
    Open(EmbeddedOsImage(), path);
    EXPECT_EQ(Shown(Status()), kConnectText);
    Plug("normal,speed=fast");
    ASSERT_TRUE(WaitUpdateEnabled());
    // Read while the window is still open, so the frames must have reached the file by the time
    // the button is enabled and not only when the trace is closed.
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    // The version queries of the connection and their replies, one frame a
    // line: "<microseconds> tx <hex>" or "<microseconds> rx <hex>".
    ASSERT_GE(lines.size(), 4u);
    // The hex part is made of whole bytes, at least one, in lower case; an odd number of digits
    // does not match.
    const std::regex frame("[0-9]+ (tx|rx) ([0-9a-f]{2})+");
    for (const std::string& line : lines)
        EXPECT_TRUE(std::regex_match(line, frame)) << line;
    const auto isSent = [](const std::string& l) { return l.find(" tx ") != std::string::npos; };
    EXPECT_TRUE(isSent(lines.front())) << "the host speaks first";
    const auto sent = std::count_if(lines.begin(), lines.end(), isSent);
    // Doubling the sent frames also catches an odd total. With 2 queries in 5 lines, halving would
    // give 5 / 2 = 2 and pass, while 2 * 2 = 4 differs from 5.
    EXPECT_EQ(sent * 2, static_cast<long>(lines.size())) << "every query answered";
    std::remove(path.c_str());
}

TEST_F(MainWindow, WireTraceFileCannotBeWritten_ErrorInTheStatusLine_UpdateStillWorks)
{
    // The directory does not exist, so the file cannot be created. The error is only shown: the
    // update must run to its end without a trace.
    const std::string path = "/nonexistent-directory/trace.txt";
    Open(EmbeddedOsImage(), path);
    EXPECT_EQ(Shown(Status()), "ERROR: Unable to write the trace file " + path + ": No such file or directory");
    Plug("normal,speed=fast");
    ASSERT_TRUE(WaitUpdateEnabled());
    LumoTest::ClickButton(Button());
    EXPECT_TRUE(WaitStatus(kDoneText));
}

TEST_F(MainWindow, UpdateAttempts_EachRecordedInTheHistory_DoneOrFailedWithItsError)
{
    struct SCase {
        const char* scenario;
        const char* result;
        const char* code;
    };
    // One attempt that succeeds and one whose erase is refused. The success must leave the code
    // empty, and the failure must name its cause.
    const SCase cases[] = {{"normal,speed=fast", "done", ""}, {"refuse-erase,speed=fast", "failed", "erase-refused"}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.scenario);
        const std::string path = testing::TempDir() + "main_window_history.jsonl";
        // A file left from an earlier run could add records, and exactly one is expected.
        std::remove(path.c_str());
        Open();
        CUpdateHistory::SRun run;
        run.front = "window";
        // Handed over before the instrument is plugged in, so the history is in place when the
        // attempt starts. The window owns it from here on.
        m_frame->SetHistory(std::make_unique<CUpdateHistory>(path, run));
        Plug(c.scenario);
        ASSERT_TRUE(WaitUpdateEnabled());
        ASSERT_TRUE(LumoTest::RealClick(Button()));
        // A failed update never brings the button to Done, so the wait ends on an error text as
        // well. rfind with position 0 matches only at the start, which makes it a test for the
        // prefix "ERROR".
        ASSERT_TRUE(LumoTest::PumpUntil(
            [&] { return Text(Button()->GetLabel()) == "Done" || Shown(Status()).rfind("ERROR", 0) == 0; },
            kHangGuard));
        // A failed attempt ends when the window goes, at the latest.
        m_frame->Destroy();
        // The file is read only after the window is gone, because a failed attempt may not be
        // recorded before that.
        ASSERT_TRUE(LumoTest::PumpUntil([&] { return !m_frame; }));

        std::vector<SHistoryRecord> records;
        std::string error;
        ASSERT_TRUE(CUpdateHistory::Read(path, records, error)) << error;
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].front, "window");
        EXPECT_EQ(records[0].result, c.result);
        EXPECT_FALSE(records[0].serialNumber.empty());
        EXPECT_TRUE(records[0].before);
        EXPECT_EQ(records[0].code, c.code) << "the cause as the terminal program names it";
        // Making a std::string of the expected result compares the characters; two const char
        // pointers would be compared by address.
        if (std::string(c.result) == "failed") {
            EXPECT_EQ(records[0].error.rfind("ERROR", 0), 0u) << records[0].error;
        } else {
            EXPECT_EQ(records[0].exitCode, 0);
        }
        std::remove(path.c_str());
        // Called by hand to give each pass a new driver and a clean state. The SetUp after the
        // last pass is matched by the TearDown that GoogleTest runs itself, as is the SetUp of a
        // pass that an ASSERT cuts short.
        TearDown();
        SetUp();
    }
}

} // namespace
