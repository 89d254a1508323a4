// The window with --image FILE: it shows the file's version, not the
// embedded one's, and installs the file. On a real X server (Xvfb); one
// window per process.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/stattext.h>
#include <wx/weakref.h>
#include <wx/xrc/xmlres.h>

#include "app/window/application.h"
#include "app/setup/command_line.h"
#include "app/window/main_window.h"
#include "app/setup/os_image_file.h"
#include "emulator/device/instrument.h"
#include "emulator/device/instrument_inspection.h"
#include "lumo-image/image_builder.h"
#include "support/app_test_run.h"
#include "support/gui_testing.h"
#include "support/pump.h"
#include "usb/driver/driver.h"

// Runs the application object once against an emulated instrument, with an OS image read from a
// file in place of the embedded one. main() builds an image of version 113, build 7, writes it to
// the temporary directory, sends the options and the file through the program's own parser and
// loader, and hands both results to the application before it starts. The test then checks the
// version shown, clicks Update, compares the instrument's flash with g_image and clicks Done.
// g_image must be filled before the tests run, as it is the reference for that comparison.
wxIMPLEMENT_APP_NO_MAIN(CImageTransferApp);

namespace {

constexpr std::chrono::seconds kHangGuard{60};

std::string g_imagePath;
std::vector<uint8_t> g_image;

template <typename T> T* Find(wxWindow* frame, const char* name)
{
    // A control that is missing and one of another class both come out as null, so the caller has
    // to check the result before using it.
    return dynamic_cast<T*>(frame->FindWindow(XRCID(name)));
}

TEST(ProgramImage, ImageFile_WindowShowsItsVersionAndInstallsIt)
{
    CImageTransferApp& app = wxGetApp();
    // The weak reference turns null when wx deletes the frame. That is how the last check sees the
    // window go; a plain pointer would dangle.
    wxWeakRef<CImageTransferFrame> frame(app.GetFrame());
    ASSERT_TRUE(frame);
    ASSERT_TRUE(LumoTest::WaitShown(frame.get()));
    auto* version = Find<wxStaticText>(frame.get(), "ID_OS_STATIC_TEXT");
    auto* button = Find<wxButton>(frame.get(), "ID_UPDATE_BUTTON");
    ASSERT_TRUE(version && button);
    EXPECT_EQ(version->GetLabelText().utf8_string(), "v1.13, build 7");

    Lumo::Emulator::CInstrument* instrument = app.GetInstrument();
    ASSERT_NE(instrument, nullptr);
    ASSERT_TRUE(LumoTest::PumpUntil([&] { return button->IsEnabled(); }, kHangGuard));
    ASSERT_TRUE(LumoTest::RealClick(button));
    ASSERT_TRUE(LumoTest::PumpUntil([&] { return button->GetLabel() == "Done"; }, kHangGuard));
    EXPECT_EQ(Inspect(*instrument).ReportedVersion(), (Lumo::Emulator::SSoftwareVersion{113, 7}));
    const std::vector<uint8_t> flash = Inspect(*instrument).FlashContents();
    ASSERT_GE(flash.size(), g_image.size());
    // The flash may be larger than the image, so only its first g_image.size() bytes count. The
    // size check above keeps std::equal from reading past the end of flash.
    EXPECT_TRUE(std::equal(g_image.begin(), g_image.end(), flash.begin()));

    ASSERT_TRUE(LumoTest::RealClick(button));
    EXPECT_TRUE(LumoTest::PumpUntil([&] { return !frame; })) << "Done did not close the window";
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();

    // An image file of another version than the embedded one, and what
    // main() does with "--emulate=normal,speed=fast --image FILE".
    g_imagePath = ::testing::TempDir() + "application_image_test.bin";
    LumoImage::SBuildOptions build;
    build.version = 113;
    build.build = 7;
    const std::vector<uint8_t> file = LumoImage::BuildImage(build);
    {
        // The enclosing block ends the stream's life, so the file is flushed and closed before
        // LoadOsImageFile reads it.
        std::ofstream out(g_imagePath, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    SCommandLine commandLine;
    std::string error;
    if (!ParseCommandLine({"--emulate=normal,speed=fast", "--image", g_imagePath}, commandLine, error)) {
        std::fprintf(stderr, "command line: %s\n", error.c_str());
        return 1;
    }
    std::vector<uint8_t> bytes;
    SImageVersion version;
    if (!LoadOsImageFile(commandLine.imageFile, bytes, version, error)) {
        std::fprintf(stderr, "image: %s\n", error.c_str());
        return 1;
    }
    // The copy has to be taken before bytes is moved from on the next line.
    g_image = bytes;
    SetProgramOsImage(std::move(bytes));
    SetProgramCommandLine(commandLine);
    const int rc = LumoTest::RunApplicationTests(new CImageTransferApp, argv[0]);
    std::remove(g_imagePath.c_str());
    return rc;
}
