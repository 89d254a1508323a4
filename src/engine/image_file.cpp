/*
 * Reads a file and runs the image check on it, turning either failure into a verdict and a
 * one-line error.
 */
#include "engine/image_file.h"

#include "file/user_file.h"

SImageFile ReadImageFile(const std::string& path)
{
    SImageFile file;
    std::string reason;
    if (!Lumo::File::ReadRegularFile(path, kMaxOsImageFileSize, file.bytes, reason)) {
        // The verdict keeps its initial value, Unreadable, on this path.
        file.error = "cannot read the OS image " + path + ": " + reason;
        return file;
    }
    file.fault = ExamineImage(file.bytes.data(), file.bytes.size(), &file.version);
    if (file.fault != ImageFault::None) {
        file.verdict = EImageFileVerdict::Invalid;
        file.error = path + ": " + ImageFaultStatusText(file.fault).ToStdString();
        return file;
    }
    file.verdict = EImageFileVerdict::Valid;
    return file;
}
