#pragma once
// A BIN file of the OS image: a 724-byte header (version, build, format,
// header checksum, up to 16 section records) followed by the sections'
// stored bytes. Works on the caller's bytes in place; never reads outside
// the `length` bytes it was given.
#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/bin_section.h"

class CBinFile {
public:
    static constexpr size_t kHeaderSize = 724;
    static constexpr size_t kMaxSections = 16;

    /// The first rule a BIN file breaks, in the order Validate() checks them.
    enum class Fault {
        None = 0,           ///< valid
        TooShort = 1,       ///< fewer bytes than one header
        Erased = 2,         ///< the first 8 header bytes are all 0xFF
        HeaderChecksum = 3, ///< header bytes 8 to 723 do not match headerChecksum
        FormatVersion = 4,  ///< formatVersion is not 1
        SectionCount = 5,   ///< sectionCount above 16
        CodeSection = 6,    ///< not exactly one "CODE" section, or its address is 0xFFFFFFFF
        SectionName = 7,    ///< a name byte outside 0x20 to 0x7E
        SectionBounds = 8,  ///< stored bytes reach past the end of the BIN file
        SectionChecksum = 9 ///< stored bytes do not match their checksum
    };

    /// Reads the header from `bytes` when `length` covers it; a shorter BIN
    /// file reads as all zero and fails with Fault::TooShort.
    CBinFile(const uint8_t* bytes, size_t length);

    /// True when the BIN file is valid (Check() finds no fault).
    bool Validate() const { return Check() == Fault::None; }
    /// The first fault found, or Fault::None. For the section faults
    /// `section`, when given, receives the record's index.
    Fault Check(size_t* section = nullptr) const;

    uint16_t GetVersion() const { return m_version; }
    uint16_t GetBuild() const { return m_build; }
    uint8_t GetFormatVersion() const { return m_formatVersion; }
    uint16_t GetHeaderChecksum() const { return m_headerChecksum; }
    /// The header's count of records in use; may exceed 16 in a broken file.
    uint8_t GetSectionCount() const { return m_sectionCount; }
    /// Record `index` (0 to 15); an empty record beyond.
    const CBinSection& GetSection(size_t index) const;
    const uint8_t* GetData() const { return m_data; }
    size_t GetLength() const { return m_length; }

    /// True when header bytes 8 to 723 match headerChecksum.
    bool HeaderChecksumMatches() const;
    /// True when record `index`'s stored bytes lie inside the BIN file.
    bool SectionInside(size_t index) const;
    /// True when record `index`'s stored bytes lie inside the BIN file and
    /// match the checksum that covers them.
    bool SectionChecksumMatches(size_t index) const;

private:
    const uint8_t* m_data;
    size_t m_length;
    bool m_hasHeader;
    uint16_t m_version = 0;
    uint8_t m_formatVersion = 0;
    uint16_t m_build = 0;
    uint16_t m_headerChecksum = 0;
    uint8_t m_sectionCount = 0;
    std::array<CBinSection, kMaxSections> m_sections{};
};
