/*
 * Reads an OS image from a file, checks it and keeps the one image the program works with.
 * LoadOsImageFile hands bytes and version out only after ExamineImage finds no fault.
 * SetProgramOsImage stores them, and ProgramOsImage returns the stored image, or the embedded one
 * while nothing has been set.
 */
#include "app/os_image_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/resources/embedded_image.h"

namespace {

std::vector<uint8_t> g_programImage;
// Kept apart from the vector, so that even an empty image, once stored, counts as set.
bool g_programImageSet = false;

struct SCloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

bool LoadOsImageFile(const std::string& path, std::vector<uint8_t>& bytes, SImageVersion& version,
                     std::string& error)
{
    const std::unique_ptr<std::FILE, SCloseFile> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "cannot read the OS image " + path + ": " + std::strerror(errno);
        return false;
    }
    // Read in pieces up to the limit: a pipe or a special file has no size
    // to ask for, and a directory fails the first read.
    std::vector<uint8_t> data;
    uint8_t buffer[64 * 1024];
    for (;;) {
        const size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        if (n > 0) {
            // Tested before the insert, so data never grows past the limit; a file of exactly that
            // size still passes.
            if (data.size() + n > kMaxOsImageFileSize) {
                error = "cannot read the OS image " + path + ": larger than " +
                        std::to_string(kMaxOsImageFileSize / (1024 * 1024)) + " MB";
                return false;
            }
            data.insert(data.end(), buffer, buffer + n);
        }
        if (n < sizeof buffer) {
            if (std::ferror(file.get())) {
                error = "cannot read the OS image " + path + ": " + std::strerror(errno);
                return false;
            }
            break;
        }
    }
    SImageVersion found;
    const ImageFault fault = ExamineImage(data.data(), data.size(), &found);
    if (fault != ImageFault::None) {
        error = path + ": " + ImageFaultStatusText(fault).ToStdString();
        return false;
    }
    bytes = std::move(data);
    version = found;
    return true;
}

void SetProgramOsImage(std::vector<uint8_t> bytes)
{
    // Replaces the old bytes: a span that ProgramOsImage returned for an earlier stored image is
    // no longer valid.
    g_programImage = std::move(bytes);
    g_programImageSet = true;
}

std::span<const uint8_t> ProgramOsImage()
{
    if (g_programImageSet)
        return g_programImage;
    return EmbeddedOsImage();
}
