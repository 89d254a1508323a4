// lumo-update: installs the embedded OS into a connected Lumo Q7L.
//
// Starts the window. The command line is read here, before the toolkit
// starts, so that options which run without a display can choose their own
// way (wxEntry needs a display for the window).

#include <wx/init.h>

#include "app/application.h"

wxIMPLEMENT_APP_NO_MAIN(CImageTransferApp);

int main(int argc, char** argv)
{
    return wxEntry(argc, argv);
}
