#pragma once
// The eight messages of the UI protocol (protocol number 6, version 1): the
// instrument's list of displays, begin and end of a UI session, and texts
// and progress values shown on a display.
//
// Fields are unsigned; multi-byte fields big-endian. 8-bit fields are held as
// 32-bit values; only their low 8 bits travel.
//
// Encode writes the whole frame from byte 0 and returns its length in bytes,
// or 0 when it did not fit (the buffer is then Failed() and the port refuses
// to send it). Decode reads the payload and the trailer and returns the
// position in bytes after them. A payload shorter than the layout, a text
// length past the payload or a display count that promises more entries than
// the frame holds leaves the buffer Failed(), and the handler base drops the
// message (CUIBase).
//
// Message objects are short-lived values, used on the GUI thread.

#include <array>
#include <cstdint>
#include <string_view>

#include "protocol/msg_base.h"

namespace Tarn::Protocol::UI {

using Tarn::Port::CBitBuffer;
using Tarn::Port::CProtocolBase;

/// Protocol number and the one version sent and accepted.
inline constexpr uint32_t kProtocolNumber = 6;
inline constexpr int32_t kProtocolVersion = 1;

/// Message ids.
enum EUIMessage : uint32_t {
    kReqBegin = 0,
    kAckBegin = 1,
    kReqEnd = 2,
    kAckEnd = 3,
    kQryInfo = 4,
    kRpyInfo = 5,
    kReqText = 6,
    kReqProgress = 7,
    kLastMessage = kReqProgress,
};

/// `SDisplay::kind` of a display that is given texts.
inline constexpr uint32_t kDisplayKindText = 0;

/// One display of the instrument, as CRpyInfo lists it.
struct SDisplay {
    uint32_t kind = 0;  ///< kDisplayKindText: shows texts
    uint32_t lines = 0; ///< number of text lines
    uint32_t value = 0; ///< carried, not interpreted
};

/// Room for the displays a CRpyInfo can describe.
inline constexpr uint32_t kMaxDisplays = 8;
using DisplayTable = std::array<SDisplay, kMaxDisplays>;

/// Host to instrument: a UI session begins. No payload.
class CReqBegin : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kReqBegin;
    static constexpr const char* kName = "CReqBegin";
    explicit CReqBegin(CProtocolBase* owner) : CMsgBase(owner, kId) {}
};

/// Instrument to host: answer to CReqBegin; `result` 0 = success (a fresh
/// object holds 1).
class CAckBegin : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kAckBegin;
    static constexpr const char* kName = "CAckBegin";
    explicit CAckBegin(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint32_t result = 1;
};

/// Host to instrument: the UI session ends. No payload.
class CReqEnd : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kReqEnd;
    static constexpr const char* kName = "CReqEnd";
    explicit CReqEnd(CProtocolBase* owner) : CMsgBase(owner, kId) {}
};

/// Instrument to host: answer to CReqEnd; `result` 0 = success (a fresh
/// object holds 1).
class CAckEnd : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kAckEnd;
    static constexpr const char* kName = "CAckEnd";
    explicit CAckEnd(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint32_t result = 1;
};

/// Host to instrument: the list of displays. No payload.
class CQryInfo : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kQryInfo;
    static constexpr const char* kName = "CQryInfo";
    explicit CQryInfo(CProtocolBase* owner) : CMsgBase(owner, kId) {}
};

/// Instrument to host: a 32-bit `result` (a fresh object holds 1), an 8-bit
/// `count` and that many display entries of three 8-bit values.
class CRpyInfo : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kRpyInfo;
    static constexpr const char* kName = "CRpyInfo";
    explicit CRpyInfo(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    /// Writes the low 8 bits of `count`, then min(count, 8) entries.
    void EncodePayload(CBitBuffer& buffer) override;
    /// Keeps the first 8 entries (`count` lowered to 8); entries beyond the
    /// 8th are skipped, but must be in the frame.
    void DecodePayload(CBitBuffer& buffer) override;

    uint32_t result = 1;
    uint32_t count = 0;
    DisplayTable displays{};
};

/// Host to instrument: a text at (`display`, `line`, `column`): a 32-bit
/// length L and L characters, no terminator. The object holds at most 32
/// characters, always terminated.
class CReqText : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kReqText;
    static constexpr const char* kName = "CReqText";
    static constexpr uint32_t kMaxText = 32;
    explicit CReqText(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    /// Keeps the first 32 characters; the rest are skipped, but must be in
    /// the frame.
    void DecodePayload(CBitBuffer& buffer) override;

    /// Stores `text` cut to its first 32 characters.
    void SetText(std::string_view text);
    /// The stored text (up to its terminator).
    std::string_view Text() const;

    uint32_t display = 0;
    uint32_t line = 0;
    uint32_t column = 0;
    std::array<char, kMaxText + 1> text{};
};

/// Host to instrument: a progress `value` (0 to 100) at (`display`, `line`,
/// `column`).
class CReqProgress : public Tarn::Port::CMsgBase {
public:
    static constexpr uint32_t kId = kReqProgress;
    static constexpr const char* kName = "CReqProgress";
    explicit CReqProgress(CProtocolBase* owner) : CMsgBase(owner, kId) {}
    void EncodePayload(CBitBuffer& buffer) override;
    void DecodePayload(CBitBuffer& buffer) override;

    uint32_t display = 0;
    uint32_t line = 0;
    uint32_t column = 0;
    uint32_t value = 0;
};

} // namespace Tarn::Protocol::UI
