/*
 * Defines wx's run-time class entry for myXRCPanel, with wxPanel as base.
 */
#include "app/xrc_panel.h"

wxIMPLEMENT_DYNAMIC_CLASS(myXRCPanel, wxPanel);
