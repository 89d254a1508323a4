#include "engine/format_version.h"

wxString FormatVersion(uint16_t version, uint16_t build)
{
    // Integer digits give exactly the text of "v%.2f" with version / 100, but
    // always with a point, whatever decimal separator the locale prefers.
    wxString text = wxString::Format("v%u.%02u", unsigned{version} / 100u, unsigned{version} % 100u);
    if (version % 2 != 0)
        text += wxString::Format(", build %u", unsigned{build});
    return text;
}
