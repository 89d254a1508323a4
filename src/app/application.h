#pragma once
// The application object: starts the toolkit's GUI, names the application
// and opens the main window. Closing the window ends the program.

#include <wx/app.h>
#include <wx/weakref.h>

#include "app/update_finished.h"

class CImageTransferFrame;

class CImageTransferApp : public wxApp, public IUpdateFinished {
public:
    /// Runs the toolkit's own start-up step, names the application
    /// ("Tessel", "Lumo Q7L OS Update"), creates the main window with the
    /// embedded OS image, shows it and brings it to the front. Returns true.
    bool OnInit() override;

    /// The update engine's way to say that an update completed: forwards to
    /// the main window's UpdateFinished (nothing when the window is gone).
    /// GUI thread.
    void UpdateFinished() override;

private:
    /// The main window; not owned (the toolkit destroys it), cleared by wx
    /// when the window is deleted.
    wxWeakRef<CImageTransferFrame> m_frame;
};

wxDECLARE_APP(CImageTransferApp);
