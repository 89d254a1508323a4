#pragma once
// What `lumo-update --version` prints: the tool's version and build, and the
// OS version and build of the image a run would install (the embedded one or
// the --image file).

#include <cstdint>
#include <span>
#include <string>

/// The lines of --version, each ending in a newline. The first is
/// "lumo-update <version>" (what packaging scripts compare); then
/// "Build: <n>"; then "OS image: <text> (version V, build B), <source>",
/// with `imageFile` as the source, or "embedded" when it is empty. An image
/// that fails its check gives "OS image: not valid (<reason>)" and `valid`
/// false. Any thread.
std::string ProgramVersionText(std::span<const uint8_t> image, const std::string& imageFile, bool& valid);
