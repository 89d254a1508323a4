#pragma once
// The twenty messages of the IT (image transfer) protocol, protocol number 2:
// the instrument's memory layout, erasing flash blocks, a chunked data
// transfer with a closing checksum, memory dump, write and checksum, reset.
// Even ids go host to instrument, odd ids back; every class encodes and
// decodes.
//
// Fields are unsigned; multi-byte fields big-endian. A 16-bit `kind` is held
// as a 32-bit value; only its low 16 bits travel.
//
// Encode writes the whole frame from byte 0 and returns its length in bytes,
// or 0 when it did not fit (the buffer is then Failed() and the port refuses
// to send it). Decode reads the payload and the trailer and returns the
// position in bytes after them. A payload shorter than the layout, a `length`
// that runs past the payload or a CRpyInfo count above 16 leaves the buffer
// Failed(), and the handler base drops the message (CITBase).
//
// Message objects are short-lived values, used on the GUI thread.

#include <array>
#include <cstdint>

#include "protocol/msg_base.h"

namespace Tarn::Protocol::IT {

using Tarn::Port::CBitBuffer;
using Tarn::Port::CProtocolBase;

/// Protocol number of IT; the host speaks version 1, and accepts 0 to 2.
inline constexpr uint32_t kProtocolNumber = 2;
inline constexpr int32_t kProtocolVersion = 1;
inline constexpr uint32_t kLowestVersion = 0;
inline constexpr uint32_t kHighestVersion = 2;

/// Message ids.
enum EITMessage : uint32_t {
    kQryInfo = 0,
    kRpyInfo = 1,
    kReqXfrBegin = 2,
    kAckXfrBegin = 3,
    kReqXfrData = 4,
    kAckXfrData = 5,
    kReqXfrEnd = 6,
    kAckXfrEnd = 7,
    kReqErase = 8,
    kAckErase = 9,
    kReqReset = 10,
    kAckReset = 11,
    kReqChecksum = 12,
    kRpyChecksum = 13,
    kReqMemDump = 14,
    kAckMemDump = 15,
    kReqMemWrite = 16,
    kAckMemWrite = 17,
    kReqUpdRefChecksum = 18,
    kAckUpdRefChecksum = 19,
    kLastMessage = kAckUpdRefChecksum,
};

/// Memory kinds; a kind is also the index of its CRpyInfo list.
inline constexpr uint32_t kKindFlash = 0;
inline constexpr uint32_t kKindRam = 1;

/// Common base of the six acknowledgements: the held id, then a 16-bit
/// `result` (0 = success).
class CAckBase : public Tarn::Port::CMsgBase {
public:
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint32_t result = 0; ///< 16 bits on the wire

protected:
    CAckBase(CProtocolBase* owner, uint32_t id) : CMsgBase(owner, id) {}
};

/// Host to instrument: the memory layout. No payload.
class CQryInfo : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kQryInfo;
    static constexpr const char* kName = "CQryInfo";
    explicit CQryInfo(CProtocolBase* owner) : CMsgBase(owner, kId) {}
};

/// One memory area of a CRpyInfo list.
struct SMemoryArea {
    uint32_t address = 0;   ///< start address of the area
    uint32_t value = 0;     ///< carried, not interpreted
    uint32_t blockSize = 0; ///< erase block size in bytes
};

/// The areas of one memory kind: `count` (at most 16) entries.
struct SMemoryList {
    static constexpr uint32_t kMaxAreas = 16;
    uint32_t count = 0;
    std::array<SMemoryArea, kMaxAreas> areas{};
};

/// Instrument to host: three memory lists (list k describes kind k), each a
/// 16-bit count and that many entries of three 32-bit values.
class CRpyInfo : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kRpyInfo;
    static constexpr const char* kName = "CRpyInfo";
    static constexpr uint32_t kListCount = 3;
    explicit CRpyInfo(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    /// A list whose count exceeds 16 goes out with its 16 stored entries and
    /// count 16, so that the frame stays consistent.
    void EncodePayload(CBitBuffer& buffer) override;
    /// A count above 16 (the following lists would not line up) or one that
    /// promises more entries than the frame holds fails the buffer.
    void DecodePayload(CBitBuffer& buffer) override;

    std::array<SMemoryList, kListCount> lists{};
};

/// Host to instrument: a transfer of `length` bytes to `address` begins.
class CReqXfrBegin : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kReqXfrBegin;
    static constexpr const char* kName = "CReqXfrBegin";
    explicit CReqXfrBegin(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint32_t kind = 0;  ///< 16 bits
    uint16_t area = 0;
    uint32_t address = 0;
    uint32_t length = 0;
};

class CAckXfrBegin : public CAckBase {
public:
    static constexpr uint32_t kId = kAckXfrBegin;
    static constexpr const char* kName = "CAckXfrBegin";
    explicit CAckXfrBegin(CProtocolBase* owner) : CAckBase(owner, kId) {}
};

/// Host to instrument: one chunk of the transfer, a 32-bit `length` and that
/// many bytes. Encoding copies `length` bytes from `data` (which the caller
/// keeps alive); a decoded `data` points into the received frame and is
/// valid only while the frame is.
class CReqXfrData : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kReqXfrData;
    static constexpr const char* kName = "CReqXfrData";
    explicit CReqXfrData(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint32_t length = 0;
    const uint8_t* data = nullptr;
};

class CAckXfrData : public CAckBase {
public:
    static constexpr uint32_t kId = kAckXfrData;
    static constexpr const char* kName = "CAckXfrData";
    explicit CAckXfrData(CProtocolBase* owner) : CAckBase(owner, kId) {}
};

/// Host to instrument: the transfer ends; `checksum` is the low 16 bits of
/// the sum of every data byte sent since CReqXfrBegin.
class CReqXfrEnd : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kReqXfrEnd;
    static constexpr const char* kName = "CReqXfrEnd";
    explicit CReqXfrEnd(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint16_t checksum = 0;
};

class CAckXfrEnd : public CAckBase {
public:
    static constexpr uint32_t kId = kAckXfrEnd;
    static constexpr const char* kName = "CAckXfrEnd";
    explicit CAckXfrEnd(CProtocolBase* owner) : CAckBase(owner, kId) {}
};

/// Host to instrument: erase `block` (counted in the area's block size from
/// its start address) of memory `kind`.
class CReqErase : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kReqErase;
    static constexpr const char* kName = "CReqErase";
    explicit CReqErase(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint32_t kind = 0; ///< 16 bits
    uint16_t area = 0;
    uint32_t block = 0;
};

class CAckErase : public CAckBase {
public:
    static constexpr uint32_t kId = kAckErase;
    static constexpr const char* kName = "CAckErase";
    explicit CAckErase(CProtocolBase* owner) : CAckBase(owner, kId) {}
};

/// Host to instrument: reset. No payload.
class CReqReset : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kReqReset;
    static constexpr const char* kName = "CReqReset";
    explicit CReqReset(CProtocolBase* owner) : CMsgBase(owner, kId) {}
};

class CAckReset : public CAckBase {
public:
    static constexpr uint32_t kId = kAckReset;
    static constexpr const char* kName = "CAckReset";
    explicit CAckReset(CProtocolBase* owner) : CAckBase(owner, kId) {}
};

/// Host to instrument: checksum of `length` bytes at `address`. Here `kind`
/// and `area` are 8 bits wide.
class CReqChecksum : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kReqChecksum;
    static constexpr const char* kName = "CReqChecksum";
    explicit CReqChecksum(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint32_t kind = 0; ///< 8 bits
    uint8_t area = 0;
    uint32_t address = 0;
    uint32_t length = 0;
};

/// Instrument to host: an 8-bit value (carried, not interpreted) and the
/// 32-bit checksum.
class CRpyChecksum : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kRpyChecksum;
    static constexpr const char* kName = "CRpyChecksum";
    explicit CRpyChecksum(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint8_t value = 0;
    uint32_t checksum = 0;
};

/// Host to instrument: send back `length` bytes at `address`.
class CReqMemDump : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kReqMemDump;
    static constexpr const char* kName = "CReqMemDump";
    explicit CReqMemDump(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint32_t kind = 0; ///< 16 bits
    uint16_t area = 0;
    uint32_t address = 0;
    uint32_t length = 0;
};

/// Instrument to host: a 16-bit `result`, then `length` and that many bytes
/// (see CReqXfrData for the life of `data`).
class CAckMemDump : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kAckMemDump;
    static constexpr const char* kName = "CAckMemDump";
    explicit CAckMemDump(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint32_t result = 0; ///< 16 bits
    uint32_t length = 0;
    const uint8_t* data = nullptr;
};

/// Host to instrument: write `length` bytes to `address`. `value` travels
/// only when the owning handler speaks version 1 or above (always, for the
/// host). See CReqXfrData for the life of `data`.
class CReqMemWrite : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kReqMemWrite;
    static constexpr const char* kName = "CReqMemWrite";
    explicit CReqMemWrite(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint32_t kind = 0; ///< 16 bits
    uint16_t area = 0;
    uint32_t address = 0;
    uint32_t value = 0; ///< carried, not interpreted
    uint32_t length = 0;
    const uint8_t* data = nullptr;
};

/// Instrument to host: a 16-bit `result` and a 32-bit value (carried, not
/// interpreted).
class CAckMemWrite : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kAckMemWrite;
    static constexpr const char* kName = "CAckMemWrite";
    explicit CAckMemWrite(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint32_t result = 0; ///< 16 bits
    uint32_t value = 0;
};

/// Host to instrument: update the reference checksum. No payload.
class CReqUpdRefChecksum : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kReqUpdRefChecksum;
    static constexpr const char* kName = "CReqUpdRefChecksum";
    explicit CReqUpdRefChecksum(CProtocolBase* owner) : CMsgBase(owner, kId) {}
};

class CAckUpdRefChecksum : public CAckBase {
public:
    static constexpr uint32_t kId = kAckUpdRefChecksum;
    static constexpr const char* kName = "CAckUpdRefChecksum";
    explicit CAckUpdRefChecksum(CProtocolBase* owner) : CAckBase(owner, kId) {}
};

} // namespace Tarn::Protocol::IT
