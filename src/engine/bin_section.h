#pragma once
// One 44-byte section record of a BIN file header: a named block of code or
// data with its load address, stored bytes and checksums.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

class CBinSection {
public:
    static constexpr size_t kRecordSize = 44;

    /// An empty record (all fields 0).
    CBinSection() = default;
    /// Reads the record at `record`, which must hold kRecordSize bytes.
    explicit CBinSection(const uint8_t* record);

    /// The four name characters (not terminated, may be unprintable).
    std::string_view GetName() const { return {m_name.data(), m_name.size()}; }
    /// True when every name byte lies in 0x20 to 0x7E.
    bool HasPrintableName() const;

    /// Start of the stored bytes, from the start of the BIN file.
    uint32_t GetOffset() const { return m_offset; }
    /// Length of the section's data (stored length when uncompressed).
    uint32_t GetSize() const { return m_size; }
    uint32_t GetAddress() const { return m_address; }
    uint32_t GetChecksum() const { return m_checksum; }
    /// 0 for an uncompressed section, else the number of stored bytes.
    uint32_t GetCompressedSize() const { return m_compressedSize; }
    uint32_t GetCompressedChecksum() const { return m_compressedChecksum; }
    bool IsCompressed() const { return m_compressedSize != 0; }

    /// Number of bytes stored at GetOffset(): compressedSize or size.
    uint32_t GetStoredSize() const { return IsCompressed() ? m_compressedSize : m_size; }
    /// The checksum that covers the stored bytes.
    uint32_t GetStoredChecksum() const { return IsCompressed() ? m_compressedChecksum : m_checksum; }

private:
    std::array<char, 4> m_name{};
    uint32_t m_offset = 0;
    uint32_t m_size = 0;
    uint32_t m_address = 0;
    uint32_t m_checksum = 0;
    uint32_t m_compressedSize = 0;
    uint32_t m_compressedChecksum = 0;
};
