/*
 * Prints a readable account of an OS image and tells whether it passes the start-up check.
 * WriteImageReport goes from the outside in: the container table, its entries, then ReportBinFile
 * for each entry that lies inside the container. The details come from CCabFile and CBinFile,
 * while the final line and the return value come from ExamineImage alone. Damaged images are
 * described as far as they can be read, so size and bounds tests come before the reads that depend
 * on them.
 */
#include "image_report.h"

#include <string>

#include "engine/bin_file.h"
#include "engine/cab_file.h"
#include "engine/format_version.h"
#include "engine/image_check.h"

namespace {

const char* Verdict(bool ok)
{
    return ok ? "ok" : "FAILED";
}

// The switch has no default, so a compiler can warn when a new Fault has no text here; a value
// outside the listed ones falls through to "?".
const char* FaultText(CBinFile::Fault fault)
{
    switch (fault) {
    case CBinFile::Fault::None:
        return "valid";
    case CBinFile::Fault::TooShort:
        return "shorter than its 724-byte header";
    case CBinFile::Fault::Erased:
        return "erased header (first 8 bytes 0xFF)";
    case CBinFile::Fault::HeaderChecksum:
        return "header checksum does not match";
    case CBinFile::Fault::FormatVersion:
        return "format version is not 1";
    case CBinFile::Fault::SectionCount:
        return "more than 16 sections";
    case CBinFile::Fault::CodeSection:
        return "not exactly one CODE section, or its address is 0xFFFFFFFF";
    case CBinFile::Fault::SectionName:
        return "section name not printable";
    case CBinFile::Fault::SectionBounds:
        return "section reaches past the end of the BIN file";
    case CBinFile::Fault::SectionChecksum:
        return "section checksum does not match";
    }
    return "?";
}

// The name as text; bytes outside 0x20..0x7E (and the backslash) escaped.
std::string PrintableName(std::string_view name)
{
    // Escaping the backslash itself keeps the output unambiguous: a real backslash becomes \x5C,
    // so a printed \x01 can only stand for the byte 0x01.
    std::string text;
    for (const char c : name) {
        // Plain char may be signed; without the cast a byte such as 0xFF could turn negative and
        // print as more than two hex digits.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7E && byte != '\\') {
            text += c;
        } else {
            // An escape needs five bytes with its terminator, so eight are enough.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        }
    }
    return text;
}

void ReportBinFile(FILE* out, size_t index, const CBinFile& bin)
{
    // The temporary string and its UTF-8 buffer live until the end of the whole fprintf statement,
    // so the pointer stays valid for the call.
    std::fprintf(out, "bin file %zu: version %u (%s), build %u, format %u, %u section(s)\n", index,
                 unsigned{bin.GetVersion()},
                 static_cast<const char*>(FormatVersion(bin.GetVersion(), bin.GetBuild()).utf8_str()),
                 unsigned{bin.GetBuild()}, unsigned{bin.GetFormatVersion()}, unsigned{bin.GetSectionCount()});
    std::fprintf(out, "  header checksum 0x%04X %s\n", unsigned{bin.GetHeaderChecksum()},
                 Verdict(bin.HeaderChecksumMatches()));
    // The count comes from the image and may be too large. The line above prints it as it is, but
    // the loop stops at kMaxSections records.
    const size_t count = bin.GetSectionCount() < CBinFile::kMaxSections ? bin.GetSectionCount()
                                                                        : CBinFile::kMaxSections;
    for (size_t i = 0; i < count; ++i) {
        const CBinSection& s = bin.GetSection(i);
        std::fprintf(out, "  section %zu \"%s\" address 0x%08X offset 0x%08X size 0x%08X checksum 0x%08X", i,
                     PrintableName(s.GetName()).c_str(), s.GetAddress(), s.GetOffset(), s.GetSize(),
                     s.GetChecksum());
        if (s.IsCompressed())
            std::fprintf(out, " compressed 0x%08X checksum 0x%08X", s.GetCompressedSize(),
                         s.GetCompressedChecksum());
        // Bounds first: the checksum is asked for only when the section lies inside the BIN file.
        const char* state = !bin.SectionInside(i) ? "outside the BIN file"
                            : Verdict(bin.SectionChecksumMatches(i));
        std::fprintf(out, ": %s\n", state);
    }
    size_t faultSection = 0;
    // Check gives one fault for the whole BIN file, while the lines above show the state of each
    // listed section, so several can be marked FAILED with a single fault named here.
    const CBinFile::Fault fault = bin.Check(&faultSection);
    // Only these three faults concern one particular section, so only they print the index; for
    // the others it would mislead.
    const bool aboutSection = fault == CBinFile::Fault::SectionName || fault == CBinFile::Fault::SectionBounds
        || fault == CBinFile::Fault::SectionChecksum;
    if (aboutSection)
        std::fprintf(out, "  %s (section %zu)\n", FaultText(fault), faultSection);
    else
        std::fprintf(out, "  %s\n", FaultText(fault));
}

} // namespace

bool WriteImageReport(FILE* out, const uint8_t* bytes, size_t length)
{
    const CCabFile cab(bytes, length);
    // The length is tested before IsValid, so a container under 32 bytes is reported as having no
    // table rather than a bad one.
    std::fprintf(out, "container: %zu bytes, table %s\n", length,
                 length < CCabFile::kTableSize ? "missing (shorter than 32 bytes)"
                 : cab.IsValid()                ? "valid"
                                                : "invalid (no entry in use, or entries overlap)");
    // The length test is part of the loop condition, so a container too short for the table lists
    // no entries at all.
    for (size_t i = 0; i < CCabFile::kEntryCount && length >= CCabFile::kTableSize; ++i) {
        const char* state = !cab.IsInUse(i)  ? "unused"
                            : cab.IsInside(i) ? "in use"
                                              : "in use, reaches past the end of the container";
        std::fprintf(out, "entry %zu: offset 0x%08X size 0x%08X (%u bytes) %s\n", i, cab.GetOffset(i),
                     cab.GetSize(i), cab.GetSize(i), state);
    }
    // A second pass, so that the whole table is printed before the first BIN file. Skipped entries
    // keep their numbers: "bin file 2" always belongs to entry 2.
    for (size_t i = 0; i < CCabFile::kEntryCount; ++i) {
        // This has to come before the pointer below is formed, since offset and size are taken
        // from the image.
        if (!cab.IsInside(i))
            continue;
        ReportBinFile(out, i, CBinFile(bytes + cab.GetOffset(i), cab.GetSize(i)));
    }

    // Read only when no fault is found; the failing path prints the fault's text instead.
    SImageVersion version;
    const ImageFault fault = ExamineImage(bytes, length, &version);
    if (fault == ImageFault::None) {
        std::fprintf(out, "start-up check: passes, %s\n",
                     static_cast<const char*>(FormatVersion(version.version, version.build).utf8_str()));
        return true;
    }
    std::fprintf(out, "start-up check: fails, %s\n",
                 static_cast<const char*>(ImageFaultStatusText(fault).utf8_str()));
    return false;
}
