// The embedded OS image on Windows: the program's resource of type "BIN"
// with id 101 (compiled in from os_image.rc), found, loaded and locked in
// the program's own module. Resource memory lives as long as the module and
// is never freed.
#include "app/resources/embedded_image.h"

#include <windows.h>

namespace {

constexpr WORD kImageResourceId = 101;
constexpr const char* kImageResourceType = "BIN";

// The data of a resource that was found but cannot be used: a span with
// data and no bytes (see EmbeddedOsImage's callers).
const uint8_t kNoBytes = 0;

} // namespace

std::span<const uint8_t> EmbeddedOsImage()
{
    // Null module: the program's own .exe.
    HRSRC found = FindResourceA(nullptr, MAKEINTRESOURCEA(kImageResourceId), kImageResourceType);
    if (!found)
        return {};
    HGLOBAL loaded = LoadResource(nullptr, found);
    const DWORD size = SizeofResource(nullptr, found);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (!bytes || size == 0)
        return {&kNoBytes, 0};
    return {static_cast<const uint8_t*>(bytes), static_cast<size_t>(size)};
}
