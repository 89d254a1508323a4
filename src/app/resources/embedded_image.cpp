#include "app/resources/embedded_image.h"

// Placed by the assembler source that lumo_embed_binary generates.
extern "C" const unsigned char lumo_os_image_bytes[];
extern "C" const uint64_t lumo_os_image_bytes_size;

std::span<const uint8_t> EmbeddedOsImage()
{
    return {reinterpret_cast<const uint8_t*>(lumo_os_image_bytes), static_cast<size_t>(lumo_os_image_bytes_size)};
}
