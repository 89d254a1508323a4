#pragma once
// The OS image container ("CAB-file"): a 32-byte table of four entries, each
// the offset and size of one BIN file inside the container. Works on the
// caller's bytes in place; never reads outside the `length` bytes given.
#include <array>
#include <cstddef>
#include <cstdint>

class CCabFile {
public:
    static constexpr size_t kEntryCount = 4;
    static constexpr size_t kTableSize = 32;

    /// Reads the four entries from the first 32 bytes. A container shorter
    /// than its table has no entry in use and does not validate.
    CCabFile(const uint8_t* bytes, size_t length);

    /// 0 when the container is valid: at least one entry in use and no two
    /// entries in use overlap. 1 otherwise.
    int Validate() const;
    bool IsValid() const { return Validate() == 0; }

    /// Entry `index`'s fields (0 to 3); beyond that, or in a container too
    /// short for its table, offset 0xFFFFFFFF and size 0 (not in use).
    uint32_t GetOffset(size_t index) const;
    uint32_t GetSize(size_t index) const;
    /// An entry is in use when its offset is not 0xFFFFFFFF and its size is
    /// neither 0 nor 0xFFFFFFFF.
    bool IsInUse(size_t index) const;
    /// True when entry `index` is in use and its bytes lie inside the container.
    bool IsInside(size_t index) const;

    const uint8_t* GetData() const { return m_data; }
    size_t GetLength() const { return m_length; }

private:
    struct SEntry {
        uint32_t offset = 0xFFFFFFFF;
        uint32_t size = 0;
    };

    const uint8_t* m_data;
    size_t m_length;
    bool m_hasTable;
    std::array<SEntry, kEntryCount> m_entries{};
};
