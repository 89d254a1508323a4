/*
 * Gives the window its layout, logo and icons as spans over data linked into the program.
 * LUMO_EMBEDDED declares two symbols per file, the bytes and their count, and each accessor hands
 * its pair to Bytes.
 */
#include "app/resources/window_files.h"

// Placed by the assembler sources that lumo_embed_binary generates.
#define LUMO_EMBEDDED(symbol)                                                                      \
    extern "C" const unsigned char symbol[];                                                       \
    extern "C" const uint64_t symbol##_size;

// Declares lumo_layout_xrc and lumo_layout_xrc_size with C linkage; the assembler source has to
// define exactly these two names, or the link fails.
LUMO_EMBEDDED(lumo_layout_xrc)
LUMO_EMBEDDED(lumo_logo_png)
LUMO_EMBEDDED(lumo_icon_48_png)
LUMO_EMBEDDED(lumo_icon_32_png)
LUMO_EMBEDDED(lumo_icon_16_png)

namespace {

std::span<const uint8_t> Bytes(const unsigned char* data, uint64_t size)
{
    return {reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size)};
}

} // namespace

std::span<const uint8_t> EmbeddedLayoutXrc()
{
    return Bytes(lumo_layout_xrc, lumo_layout_xrc_size);
}

std::span<const uint8_t> EmbeddedLogoPng()
{
    return Bytes(lumo_logo_png, lumo_logo_png_size);
}

std::span<const uint8_t> EmbeddedIconPng48()
{
    return Bytes(lumo_icon_48_png, lumo_icon_48_png_size);
}

std::span<const uint8_t> EmbeddedIconPng32()
{
    return Bytes(lumo_icon_32_png, lumo_icon_32_png_size);
}

std::span<const uint8_t> EmbeddedIconPng16()
{
    return Bytes(lumo_icon_16_png, lumo_icon_16_png_size);
}
