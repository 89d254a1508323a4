#pragma once
// The ten messages of the Ctrl protocol (protocol number 7, version 0): the
// instrument's control channel for versions, modes, protocols and reboots.
//
// Every class writes and reads exactly its payload between the port's frame
// header and trailer. Fields are unsigned; multi-byte fields big-endian. An
// 8-bit field is held as a 32-bit value unless noted; only its low 8 bits
// travel. Message objects are short-lived values, used on the GUI thread.
//
// Encode writes the whole frame from byte 0 and returns its length in bytes,
// or 0 when it did not fit (the buffer is then Failed() and the port refuses
// to send it). Decode reads the payload and the trailer and returns the
// position in bytes after them; a payload shorter than the layout leaves the
// buffer Failed(), and the handler base drops the message (CCtrlBase).

#include <array>
#include <cstdint>

#include "protocol/msg_base.h"

namespace Tarn::Protocol::Ctrl {

using Tarn::Port::CBitBuffer;
using Tarn::Port::CProtocolBase;

/// Protocol number and version of the Ctrl protocol.
inline constexpr uint32_t kProtocolNumber = 7;
inline constexpr int32_t kProtocolVersion = 0;

/// Message ids.
enum ECtrlMessage : uint32_t {
    kQryVersion = 0,
    kRpyVersion = 1,
    kQryProtocol = 2,
    kRpyProtocol = 3,
    kReqReboot = 4,
    kReqBoot = 5,
    kQryVersionSpec = 6,
    kRpyVersionSpec = 7,
    kReqSetSerial = 8,
    kAckSetSerial = 9,
    kLastMessage = kAckSetSerial,
};

/// `CRpyVersion::mode` of an instrument in update mode; `CReqReboot::mode`
/// to reboot into it.
inline constexpr uint32_t kModeUpdate = 4;
/// `CReqReboot::mode` to reboot into the operating system.
inline constexpr uint32_t kModeNormal = 0;
/// Version-spec selectors.
inline constexpr uint32_t kSelectorOS = 0;
inline constexpr uint32_t kSelectorNoVersion = 3;
inline constexpr uint32_t kSelectorBoot = 4;

/// Host to instrument: which software runs, in which mode. No payload.
class CQryVersion : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kQryVersion;
    static constexpr const char* kName = "CQryVersion";
    explicit CQryVersion(CProtocolBase* owner) : CMsgBase(owner, kId) {}
};

/// Instrument to host: the running software. 14 bytes; only `mode` is
/// interpreted by this system, the other fields are carried as received.
class CRpyVersion : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kRpyVersion;
    static constexpr const char* kName = "CRpyVersion";
    explicit CRpyVersion(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint8_t value1 = 0;  ///< 8 bits
    uint8_t value2 = 0;  ///< 8 bits
    uint16_t value3 = 0; ///< 16 bits
    uint32_t mode = 0;   ///< 8 bits; kModeUpdate = update mode
    uint32_t value5 = 0; ///< 8 bits
    uint16_t value6 = 0; ///< 16 bits
    uint16_t value7 = 0; ///< 16 bits
    uint32_t value8 = 0; ///< 32 bits
};

/// Host to instrument: which protocols the instrument speaks. No payload.
class CQryProtocol : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kQryProtocol;
    static constexpr const char* kName = "CQryProtocol";
    explicit CQryProtocol(CProtocolBase* owner) : CMsgBase(owner, kId) {}
};

/// Instrument to host: the protocols it speaks, as an 8-bit count and that
/// many pairs (8-bit protocol number, 8-bit version). Held as a table over
/// the port's 15 protocol numbers.
class CRpyProtocol : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kRpyProtocol;
    static constexpr const char* kName = "CRpyProtocol";
    static constexpr uint32_t kProtocolCount = 15;

    struct SEntry {
        uint8_t supported = 0;
        uint32_t version = 0; ///< 8 bits on the wire
    };

    /// All 15 protocols unsupported, versions 0.
    explicit CRpyProtocol(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    /// Writes the supported protocols in ascending number order and the
    /// count in front of them.
    void EncodePayload(CBitBuffer& buffer) override;
    /// Clears every flag (versions are kept), then reads the pairs; a pair
    /// with a number of 15 or more is read and dropped.
    void DecodePayload(CBitBuffer& buffer) override;

    /// The flag of protocol `number`; false for 15 and above.
    bool IsSupported(uint32_t number) const;
    /// The version of protocol `number`; 0 for 15 and above.
    uint32_t GetVersion(uint32_t number) const;
    /// Marks protocol `number` (below 15) supported with `version`.
    void SetSupported(uint32_t number, uint32_t version);

    std::array<SEntry, kProtocolCount> entries{};
};

/// Host to instrument: reboot into `mode`. Only mode & 0x7F goes out; the
/// decoder reads all 8 bits.
class CReqReboot : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kReqReboot;
    static constexpr const char* kName = "CReqReboot";
    explicit CReqReboot(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint32_t mode = 0; ///< kModeUpdate or kModeNormal
};

/// Host to instrument: start the code section loaded at `address`.
class CReqBoot : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kReqBoot;
    static constexpr const char* kName = "CReqBoot";
    explicit CReqBoot(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint32_t address = 0;
};

/// Host to instrument: version and build of the software `selector` names.
class CQryVersionSpec : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kQryVersionSpec;
    static constexpr const char* kName = "CQryVersionSpec";
    explicit CQryVersionSpec(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint32_t selector = 0; ///< kSelectorOS or kSelectorBoot
};

/// Instrument to host: version and build for `selector`. A fresh object
/// reads as "no version available" (selector 3, 0xFFFF, 0xFFFF).
class CRpyVersionSpec : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kRpyVersionSpec;
    static constexpr const char* kName = "CRpyVersionSpec";
    explicit CRpyVersionSpec(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint32_t selector = kSelectorNoVersion; ///< 8 bits
    uint16_t version = 0xFFFF;
    uint16_t build = 0xFFFF;
};

/// Host to instrument: take a 32-bit serial number.
class CReqSetSerial : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kReqSetSerial;
    static constexpr const char* kName = "CReqSetSerial";
    explicit CReqSetSerial(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint32_t serial = 0;
};

/// Instrument to host: answer to CReqSetSerial; 0 = success.
class CAckSetSerial : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kAckSetSerial;
    static constexpr const char* kName = "CAckSetSerial";
    explicit CAckSetSerial(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint32_t result = 0; ///< 8 bits
};

} // namespace Tarn::Protocol::Ctrl
