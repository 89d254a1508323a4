#pragma once
// The one version text of the system: the window's version line and
// "Your current OS is %s.".
#include <cstdint>
#include <wx/string.h>

/// "v1.12" for version 112: the version divided by 100 with two decimals;
/// an odd version adds ", build <build>" ("v1.13, build 5").
wxString FormatVersion(uint16_t version, uint16_t build);
