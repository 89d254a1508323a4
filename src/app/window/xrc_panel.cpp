/*
 * Defines the run-time class entry through which wx creates myXRCPanel by name.
 */
#include "app/window/xrc_panel.h"

wxIMPLEMENT_DYNAMIC_CLASS(myXRCPanel, wxPanel);
