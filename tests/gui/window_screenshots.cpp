// window_screenshots OUTDIR: photographs the main window in its four states
// against the emulated instrument and writes them as PNG files to OUTDIR:
//   window-waiting.png    no instrument yet
//   window-connected.png  an instrument is ready, Update enabled
//   window-updating.png   the image is being sent (gauge at 60 %)
//   window-done.png       "Update completed successfully.", button "Done"
// Each state is reached by the window's own code, driven by clicks, and
// waited for, not timed. Run on an X server (scripts/screenshots.sh starts
// one with Xvfb). Exit code 0 when all four were written.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/utils.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/stattext.h>
#include <wx/weakref.h>
#include <wx/xrc/xmlres.h>

#include "app/window/main_window.h"
#include "app/resources/embedded_image.h"
#include "engine/update_finished.h"
#include "emulator/device/instrument.h"
#include "emulator/device/instrument_inspection.h"
#include "emulator/scenario/scenario.h"
#include "support/pump.h"
#include "usb/driver/driver.h"
#include "usb/driver/emulated/emulated_driver.h"

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kHangGuard{60};

wxWeakRef<CImageTransferFrame> g_frame;

// Where the engine reports a completed update, as the program's application.
class CScreenshotApp : public wxApp, public IUpdateFinished {
public:
    void UpdateFinished() override
    {
        if (g_frame)
            g_frame->UpdateFinished();
    }
};

template <typename T> T* Find(const char* name)
{
    return dynamic_cast<T*>(g_frame->FindWindow(XRCID(name)));
}

std::string StatusText()
{
    wxString text = Find<wxStaticText>("ID_STATIC_TEXT")->GetLabelText();
    text.Replace("\n", " ");
    return text.utf8_string();
}

bool Fail(const std::string& what)
{
    std::fprintf(stderr, "window_screenshots: %s (status: \"%s\")\n", what.c_str(),
                 g_frame ? StatusText().c_str() : "");
    return false;
}

std::shared_ptr<Lumo::Emulator::CInstrument> MakeInstrument(const char* scenario)
{
    Lumo::Emulator::SScenario parsed;
    std::string error;
    if (!Lumo::Emulator::ParseScenario(scenario, parsed, error)) {
        std::fprintf(stderr, "window_screenshots: %s\n", error.c_str());
        std::exit(1);
    }
    return std::make_shared<Lumo::Emulator::CInstrument>(parsed);
}

void OpenWindow()
{
    g_frame = new CImageTransferFrame("Lumo Q7L OS Update", wxDefaultPosition, wxDefaultSize,
                                      EmbeddedOsImage());
    g_frame->Show();
    LumoTest::PumpUntil([] { return g_frame->IsShownOnScreen(); });
}

void CloseWindow()
{
    // Destroy asks nothing, even during an update.
    if (g_frame)
        g_frame->Destroy();
    LumoTest::PumpUntil([] { return !g_frame; });
}

void ClickUpdate()
{
    auto* button = Find<wxButton>("ID_UPDATE_BUTTON");
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
}

bool WaitFor(const std::function<bool()>& done)
{
    if (!LumoTest::PumpUntil([&] { return g_frame && done(); }, kHangGuard))
        return false;
    // Let the last change be drawn.
    LumoTest::PumpFor(300ms);
    return true;
}

// What the X server shows where the window is, taken by ImageMagick's
// import from the screen (the toolkit's own screen DC keeps showing its first
// picture on GTK 3).
bool Photograph(const std::string& path)
{
    g_frame->Raise();
    g_frame->Update();
    LumoTest::PumpFor(100ms);
    const wxRect rect = g_frame->GetScreenRect();
    const wxString geometry = wxString::Format("%dx%d+%d+%d", rect.width, rect.height, rect.x, rect.y);
    const char* const command[] = {"import", "-window", "root", "-crop", geometry.c_str(), path.c_str(), nullptr};
    // The window is drawn already; nothing of it runs while import reads.
    const long rc = wxExecute(const_cast<char**>(command), wxEXEC_SYNC | wxEXEC_NOEVENTS);
    if (rc != 0)
        return Fail("import failed for " + path);
    std::printf("%s (%s)\n", path.c_str(), geometry.utf8_string().c_str());
    return true;
}

bool Run(const std::string& dir)
{
    auto driver = std::make_shared<Brom::USB::Driver::CEmulatedDriver>();
    Brom::USB::Driver::Install(driver);

    // 1. Waiting for an instrument.
    OpenWindow();
    LumoTest::PumpFor(700ms); // past the first device scans
    if (!Photograph(dir + "/window-waiting.png"))
        return false;

    // 2. An instrument is connected. It never answers the 60th request (a
    // data chunk), so that the update stays at 60 % for the next picture.
    auto stalling = MakeInstrument("drop-reply,n=60,speed=fast");
    driver->AddDevice(stalling);
    auto* button = Find<wxButton>("ID_UPDATE_BUTTON");
    if (!WaitFor([&] { return button->IsEnabled(); }))
        return Fail("no instrument became ready");
    if (!Photograph(dir + "/window-connected.png"))
        return false;

    // 3. In the middle of the update.
    ClickUpdate();
    auto* gauge = Find<wxGauge>("ID_PROGRESS_BAR");
    if (!WaitFor([&] { return gauge->GetValue() >= 60 && StatusText() == "Sending update..."; }))
        return Fail("the update did not reach 60 %");
    if (!Photograph(dir + "/window-updating.png"))
        return false;
    CloseWindow();
    HandsOn(*stalling).Unplug();

    // 4. Done, with an instrument that answers everything.
    OpenWindow();
    driver->AddDevice(MakeInstrument("normal,speed=fast"));
    button = Find<wxButton>("ID_UPDATE_BUTTON");
    if (!WaitFor([&] { return button->IsEnabled(); }))
        return Fail("no instrument became ready for the second update");
    ClickUpdate();
    if (!WaitFor([&] { return button->GetLabel() == "Done"; }))
        return Fail("the update did not complete");
    if (!Photograph(dir + "/window-done.png"))
        return false;
    CloseWindow();

    Brom::USB::Driver::Install(nullptr);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    // Keep-awake must not reach the machine's own logind.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumo-screenshots/system_bus_socket", 1);

    wxApp::SetInstance(new CScreenshotApp);
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv)) {
        std::fprintf(stderr, "window_screenshots: wx could not start (no display?)\n");
        return 1;
    }
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxTheApp->CallOnInit();
    const bool ok = Run(argv[1]);
    CloseWindow();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return ok ? 0 : 1;
}
