/*
 * Judges an image in layers, first the container table, then entry 0, then the BIN file in it, and
 * stops at the first fault. ExamineImage only returns that fault, while CheckImage wraps it and
 * reports through the progress interface, using the two text functions. Entries 1 to 3 matter only
 * to the table check; their contents are not examined.
 */
#include "engine/image_check.h"

#include "engine/progress.h"
#include "engine/bin_file.h"
#include "engine/cab_file.h"
#include "engine/format_version.h"

ImageFault ExamineImage(const uint8_t* bytes, size_t length, SImageVersion* version)
{
    const CCabFile cab(bytes, length);
    if (!cab.IsValid())
        return ImageFault::ContainerInvalid;

    // Entry 0 is the OS: it must be in use, start after the table's first
    // byte, lie inside the container and hold at least a whole header.
    if (cab.GetOffset(0) == 0 || !cab.IsInUse(0) || !cab.IsInside(0)
        || cab.GetSize(0) < CBinFile::kHeaderSize)
        return ImageFault::ContainerParse;

    // The checks above keep this pointer inside the container, and passing the entry's size as the
    // length confines the BIN file to its own entry.
    const CBinFile bin(bytes + cab.GetOffset(0), cab.GetSize(0));
    if (!bin.Validate())
        return ImageFault::BinFileBroken;

    if (version)
        *version = SImageVersion{bin.GetVersion(), bin.GetBuild()};
    return ImageFault::None;
}

bool CheckImage(const uint8_t* bytes, size_t length, IProgress& progress, SImageVersion& version)
{
    SImageVersion found;
    const ImageFault fault = ExamineImage(bytes, length, &found);
    if (fault != ImageFault::None) {
        progress.ShowStatus(ImageFaultStatusText(fault));
        progress.ShowMessage(ImageFaultMessageText(fault));
        return false;
    }
    version = found;
    progress.ShowVersion(FormatVersion(found.version, found.build));
    return true;
}

wxString ImageFaultStatusText(ImageFault fault)
{
    switch (fault) {
    case ImageFault::None:
        return wxString();
    case ImageFault::ContainerInvalid:
        return "ERROR: Resource CAB-file does not validate.";
    case ImageFault::ContainerParse:
        return "ERROR: Resource CAB-file parse error.";
    case ImageFault::BinFileBroken:
        return "ERROR: OS BinFile seems broken. Checksum does not match.";
    }
    // Reached only by a value outside the enumerators; with no default case, compilers can warn
    // when a new fault lacks a text.
    return wxString();
}

wxString ImageFaultMessageText(ImageFault fault)
{
    switch (fault) {
    case ImageFault::None:
        return wxString();
    case ImageFault::ContainerInvalid:
        // The message box has always read "note" here; kept as users know it.
        return "ERROR: Resource CAB-file does note validate.";
    case ImageFault::ContainerParse:
    case ImageFault::BinFileBroken:
        return ImageFaultStatusText(fault);
    }
    return wxString();
}
