/*
 * Builds the --version text, checking the image first so that an invalid one is reported with its
 * fault instead of a version.
 */
#include "app/setup/version_text.h"

#include "engine/format_version.h"
#include "engine/image_check.h"
#include "lumo_version.h"

std::string ProgramVersionText(std::span<const uint8_t> image, const std::string& imageFile, bool& valid)
{
    std::string text = "lumo-update " LUMO_VERSION "\nBuild: " LUMO_BUILD "\n";
    SImageVersion version;
    const ImageFault fault = ExamineImage(image.data(), image.size(), &version);
    valid = fault == ImageFault::None;
    if (!valid)
        return text + "OS image: not valid (" + ImageFaultStatusText(fault).ToStdString() + ")\n";
    // Version 300, build 7 from the file FILE ends in "(version 300, build 7), file FILE".
    text += "OS image: " + FormatVersion(version.version, version.build).ToStdString() + " (version " +
            std::to_string(version.version) + ", build " + std::to_string(version.build) + "), ";
    text += imageFile.empty() ? std::string("embedded") : "file " + imageFile;
    return text + "\n";
}
