// Arbitrary bytes as an OS image container through the start-up image check,
// and as a BIN file on their own (so the section checks are reached without
// the fuzzer first having to build a valid table).
#include <cstddef>
#include <cstdint>

#include "engine/progress.h"
#include "engine/bin_file.h"
#include "engine/cab_file.h"
#include "engine/image_check.h"

namespace {

class CSilentProgress final : public IProgress {
public:
    void SetPercent(int) override {}
    void ShowMessage(const wxString& text) override { m_length += text.length(); }
    void ShowStatus(const wxString& text) override { m_length += text.length(); }
    void ShowVersion(const wxString& text) override { m_length += text.length(); }
    void EnableUpdate(bool) override {}

private:
    size_t m_length = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CSilentProgress progress;
    SImageVersion version;
    const bool valid = CheckImage(data, size, progress, version);

    // The check and the bare examination must agree.
    SImageVersion examined;
    const ImageFault fault = ExamineImage(data, size, &examined);
    if (valid != (fault == ImageFault::None))
        __builtin_trap();
    if (valid && (examined.version != version.version || examined.build != version.build))
        __builtin_trap();

    // Every accessor of the container and of a BIN file stays in bounds.
    const CCabFile cab(data, size);
    for (size_t i = 0; i < CCabFile::kEntryCount; ++i) {
        if (cab.IsInside(i)) {
            const CBinFile entry(data + cab.GetOffset(i), cab.GetSize(i));
            (void)entry.Validate();
        }
    }
    const CBinFile bin(data, size);
    size_t section = 0;
    (void)bin.Check(&section);
    for (size_t i = 0; i < CBinFile::kMaxSections + 1; ++i)
        (void)bin.SectionChecksumMatches(i);
    return 0;
}
