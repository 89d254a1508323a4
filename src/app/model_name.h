#pragma once
// The one instrument model this program updates. It fills every user text
// that names the model.

inline constexpr const char* kModelName = "Lumo Q7L";
