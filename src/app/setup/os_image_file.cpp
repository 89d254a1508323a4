/*
 * Supplies the OS image bytes of a run, from a checked file or the embedded image.
 */
#include "app/setup/os_image_file.h"

#include "app/resources/embedded_image.h"

namespace {

std::vector<uint8_t> g_programImage;
// A flag of its own, because an image set empty must stay empty and not fall back to the embedded
// one.
bool g_programImageSet = false;

} // namespace

bool LoadOsImageFile(const std::string& path, std::vector<uint8_t>& bytes, SImageVersion& version,
                     std::string& error)
{
    SImageFile file = ReadImageFile(path);
    if (file.verdict != EImageFileVerdict::Valid) {
        error = file.error;
        return false;
    }
    bytes = std::move(file.bytes);
    version = file.version;
    return true;
}

void SetProgramOsImage(std::vector<uint8_t> bytes)
{
    g_programImage = std::move(bytes);
    g_programImageSet = true;
}

std::span<const uint8_t> ProgramOsImage()
{
    if (g_programImageSet)
        return g_programImage;
    return EmbeddedOsImage();
}
