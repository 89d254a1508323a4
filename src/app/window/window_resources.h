#pragma once
// The window's resources compiled into the program: the layout, the logo
// and the icon, served from wx's in-memory file system.

#include <wx/iconbndl.h>

/// Initialises the layout loader's handlers and the XPM, JPEG and PNG image
/// handlers, registers the layout ("memory:lumo/layout.xrc") and the logo
/// ("memory:lumo/logo.png") in the in-memory file system and loads the
/// layout. Does the work once per process; later calls return the first
/// result. Returns whether the layout loaded. GUI thread.
bool RegisterWindowResources();

/// The program's icon in 48, 32 and 16 pixels.
wxIconBundle ProgramIcons();
