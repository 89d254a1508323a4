#pragma once
// The OS image compiled into the program: the reference image made by
// lumo-image at build time, or the file given with -DLUMO_OS_IMAGE=/path.
#include <cstdint>
#include <span>

/// The embedded image's bytes. They live in the program's read-only data for
/// its whole run: never copied, never freed. Any thread.
std::span<const uint8_t> EmbeddedOsImage();
