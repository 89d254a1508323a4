#pragma once
// The panel class the layout's ID_PANEL is created as (subclass="myXRCPanel").

#include <wx/panel.h>

/// A panel with no behaviour of its own, known to wx's run-time type system
/// under the name "myXRCPanel" so that the layout loader can create it.
class myXRCPanel : public wxPanel {
public:
    myXRCPanel() = default;

private:
    wxDECLARE_DYNAMIC_CLASS(myXRCPanel);
};
