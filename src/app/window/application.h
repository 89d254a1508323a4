#pragma once
// The application object: starts the toolkit's GUI, names the application
// and opens the main window. Closing the window ends the program.

#include <wx/app.h>
#include <wx/weakref.h>

#include "app/setup/driver_setup.h"
#include "engine/update_finished.h"

class CImageTransferFrame;

class CImageTransferApp : public wxApp, public IUpdateFinished {
public:
    /// Runs the toolkit's own start-up step, names the application
    /// ("Tessel", "Lumo Q7L OS Update"), installs the USB driver the
    /// program's command line chooses (the emulated instrument with
    /// --emulate, libusb otherwise), creates the main window with the
    /// embedded OS image and the --trace file, shows it and brings it to the
    /// front. A driver that cannot start is reported in the window's status
    /// line. Returns true.
    bool OnInit() override;
    /// Takes the USB driver out again.
    int OnExit() override;

    /// The update engine's way to say that an update completed: forwards to
    /// the main window's UpdateFinished (nothing when the window is gone).
    /// GUI thread.
    void UpdateFinished() override;

    /// The main window, or null once it is gone.
    CImageTransferFrame* GetFrame() const { return m_frame.get(); }
    /// The emulated instrument of --emulate, or null.
    Lumo::Emulator::CInstrument* GetInstrument() const { return m_driver.instrument.get(); }

private:
    /// The main window; not owned (the toolkit destroys it), cleared by wx
    /// when the window is deleted.
    wxWeakRef<CImageTransferFrame> m_frame;
    /// The USB driver of this run.
    SDriverSetup m_driver;
};

wxDECLARE_APP(CImageTransferApp);
