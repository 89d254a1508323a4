// The program's own application object on a real X server (Xvfb), started
// as main() starts it with "--emulate=normal,speed=fast --trace FILE": it
// installs the emulated instrument, names the application, opens the window,
// and forwards the engine's "update completed" to the window. One window per
// process, so one test walks the whole run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/stattext.h>
#include <wx/weakref.h>
#include <wx/xrc/xmlres.h>

#include "app/window/application.h"
#include "app/setup/command_line.h"
#include "app/window/main_window.h"
#include "app/resources/embedded_image.h"
#include "emulator/device/instrument.h"
#include "emulator/device/instrument_inspection.h"
#include "support/app_test_run.h"
#include "support/gui_testing.h"
#include "support/pump.h"
#include "usb/driver/driver.h"

wxIMPLEMENT_APP_NO_MAIN(CImageTransferApp);

namespace {

constexpr std::chrono::seconds kHangGuard{60};

std::string g_tracePath;

std::string Text(const wxString& s)
{
    return s.utf8_string();
}

std::string Shown(const wxStaticText* label)
{
    wxString text = label->GetLabelText();
    text.Replace("\n", " ");
    return text.utf8_string();
}

template <typename T> T* Find(wxWindow* frame, const char* name)
{
    return dynamic_cast<T*>(frame->FindWindow(XRCID(name)));
}

TEST(Program, EmulateAndTrace_UpdatesTheEmulatedInstrumentThroughTheWindow)
{
    CImageTransferApp& app = wxGetApp();
    EXPECT_EQ(Text(app.GetVendorName()), "Tessel");
    EXPECT_EQ(Text(app.GetAppName()), "Lumo Q7L OS Update");

    wxWeakRef<CImageTransferFrame> frame(app.GetFrame());
    ASSERT_TRUE(frame);
    EXPECT_EQ(Text(frame->GetTitle()), "Lumo Q7L OS Update");
    ASSERT_TRUE(LumoTest::WaitShown(frame.get()));

    // --emulate put the emulated instrument behind the installed driver.
    Lumo::Emulator::CInstrument* instrument = app.GetInstrument();
    ASSERT_NE(instrument, nullptr);
    EXPECT_EQ(instrument->Scenario().speed, Lumo::Emulator::ESpeed::Fast);
    EXPECT_NE(Brom::USB::Driver::Current(), nullptr);

    auto* button = Find<wxButton>(frame.get(), "ID_UPDATE_BUTTON");
    auto* status = Find<wxStaticText>(frame.get(), "ID_STATIC_TEXT");
    auto* gauge = Find<wxGauge>(frame.get(), "ID_PROGRESS_BAR");
    ASSERT_TRUE(button && status && gauge);
    ASSERT_TRUE(LumoTest::PumpUntil([&] { return button->IsEnabled(); }, kHangGuard));
    EXPECT_EQ(Shown(status), "Your current OS is v1.10.");

    // The engine's "update completed" reaches the window through this
    // application: the button turns into "Done".
    ASSERT_TRUE(LumoTest::RealClick(button));
    ASSERT_TRUE(LumoTest::PumpUntil([&] { return Text(button->GetLabel()) == "Done"; }, kHangGuard))
        << Shown(status);
    EXPECT_EQ(Shown(status), "Update completed successfully.");
    EXPECT_EQ(gauge->GetValue(), 100);
    EXPECT_EQ(Inspect(*instrument).ReportedVersion(), (Lumo::Emulator::SSoftwareVersion{112, 182}));
    const auto image = EmbeddedOsImage();
    const std::vector<uint8_t> flash = Inspect(*instrument).FlashContents();
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));

    // --trace: every frame of the conversation, the image's chunks included.
    std::ifstream trace(g_tracePath);
    size_t sent = 0, received = 0;
    for (std::string line; std::getline(trace, line);) {
        // "<microseconds> tx <hex>" or "<microseconds> rx <hex>"
        const size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line;
        EXPECT_EQ(line.find_first_not_of("0123456789"), space) << line;
        sent += line.compare(space, 4, " tx ") == 0;
        received += line.compare(space, 4, " rx ") == 0;
    }
    EXPECT_GT(sent, 40u);
    EXPECT_GT(received, 40u);

    ASSERT_TRUE(LumoTest::RealClick(button));
    EXPECT_TRUE(LumoTest::PumpUntil([&] { return !frame; })) << "Done did not close the window";
    EXPECT_EQ(app.GetFrame(), nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();

    // The command line main() would have read.
    g_tracePath = ::testing::TempDir() + "application_test_wire_trace.txt";
    std::remove(g_tracePath.c_str());
    SCommandLine commandLine;
    std::string error;
    if (!ParseCommandLine({"--emulate=normal,speed=fast", "--trace", g_tracePath}, commandLine, error)) {
        std::fprintf(stderr, "command line: %s\n", error.c_str());
        return 1;
    }
    SetProgramCommandLine(commandLine);
    const int rc = LumoTest::RunApplicationTests(new CImageTransferApp, argv[0]);
    std::remove(g_tracePath.c_str());
    return rc;
}
