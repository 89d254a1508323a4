#pragma once
// The events the USB layer posts to the GUI thread, and their ten types.
// Every class clones itself with all its fields: the toolkit queues a clone
// of each posted event.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <wx/event.h>

#include "usb/result.h"

namespace Brom::USB {

constexpr uint8_t kNoDevice = 255;

/// An event about one device slot (255: none) with an optional user text.
class CEvent : public wxEvent {
public:
    explicit CEvent(wxEventType type = wxEVT_NULL, int id = 0, uint8_t index = kNoDevice,
                    std::string text = {});

    uint8_t GetIndex() const { return m_index; }
    /// -1 (no device) is held as 255.
    void SetIndex(int index) { m_index = static_cast<uint8_t>(index); }
    const std::string& GetText() const { return m_text; }
    void SetText(std::string text) { m_text = std::move(text); }

    wxEvent* Clone() const override { return new CEvent(*this); }

private:
    uint8_t m_index;
    std::string m_text;
};

/// An event carrying a result ({kResultUnknown, 0} until set).
class CResultEvent : public CEvent {
public:
    explicit CResultEvent(wxEventType type = wxEVT_NULL, int id = 0, uint8_t index = kNoDevice);

    const SUSBResult& GetResult() const { return m_result; }
    void SetResult(const SUSBResult& result) { m_result = result; }

    wxEvent* Clone() const override { return new CResultEvent(*this); }

private:
    SUSBResult m_result;
};

/// A finished transfer: result, an owned copy of the bytes, the transferred
/// length, and for writes the caller's tag and the sequence number.
///
/// The transport posts one of these for every transfer, so during an update
/// they cost no heap allocation in the long run: the objects come from a
/// pool of their own, and a few bytes (an acknowledgement, an interrupt
/// packet) are held in the event itself. More bytes are copied into a
/// buffer of their own. Every event, a clone too, owns its bytes alone.
class CIOEvent : public CResultEvent {
public:
    /// Bytes held in the event itself.
    static constexpr int32_t kInlineBytes = 64;

    explicit CIOEvent(wxEventType type = wxEVT_NULL, int id = 0, uint8_t index = kNoDevice);
    CIOEvent(const CIOEvent& other);
    CIOEvent& operator=(const CIOEvent&) = delete;

    /// Copies `length` bytes of `data`; a null pointer or a length of 0
    /// stores no bytes. The length is kept either way.
    void SetData(const uint8_t* data, int32_t length);
    /// The copied bytes, or null when the event holds none.
    const uint8_t* GetData() const { return m_bytes; }
    /// The event's own copy, decoded in place by its handler.
    uint8_t* GetData() { return m_bytes; }
    int32_t GetLength() const { return m_length; }

    uintptr_t GetTag() const { return m_tag; }
    void SetTag(uintptr_t tag) { m_tag = tag; }
    int32_t GetSequence() const { return m_sequence; }
    void SetSequence(int32_t sequence) { m_sequence = sequence; }

    wxEvent* Clone() const override { return new CIOEvent(*this); }

    /// The objects come from a pool (classes derived from this one take
    /// theirs from the heap).
    static void* operator new(std::size_t size);
    static void operator delete(void* object, std::size_t size) noexcept;

private:
    uint8_t* m_bytes = nullptr;       // m_inline or m_large; null: none
    std::vector<uint8_t> m_large;     // more than m_inline holds
    int32_t m_length = 0;
    uintptr_t m_tag = 0;
    int32_t m_sequence = -1;
    uint8_t m_inline[kInlineBytes];
};

/// The transport's own note to itself, queued by its completion or listener
/// thread: slot `index` has something for the GUI thread from its open
/// `generation` (a finished read or write, interrupt packets). Pooled like
/// CIOEvent: one per transfer.
class CSlotEvent : public wxEvent {
public:
    enum class EKind : uint8_t { Read = 0, Write = 1, Interrupt = 2 };

    CSlotEvent(uint8_t index, uint32_t generation, EKind kind);

    uint8_t GetIndex() const { return m_index; }
    uint32_t GetGeneration() const { return m_generation; }
    EKind GetKind() const { return m_kind; }

    wxEvent* Clone() const override { return new CSlotEvent(*this); }

    static void* operator new(std::size_t size);
    static void operator delete(void* object, std::size_t size) noexcept;

private:
    uint8_t m_index;
    EKind m_kind;
    uint32_t m_generation;
};

// Posted by the factory.
wxDECLARE_EVENT(EVT_USB_DEVICE_ARRIVAL, CEvent);
wxDECLARE_EVENT(EVT_USB_DEVICE_REMOVAL, CEvent);
wxDECLARE_EVENT(EVT_USB_DEVICE_BUSY, CEvent);
wxDECLARE_EVENT(EVT_USB_RESULT, CEvent);
// Posted by a device stream to its port.
wxDECLARE_EVENT(EVT_USB_STREAM_RESULT, CResultEvent);
wxDECLARE_EVENT(EVT_USB_STREAM_REMOVED, CEvent);
wxDECLARE_EVENT(EVT_USB_STREAM_OPENED, CEvent);
wxDECLARE_EVENT(EVT_USB_STREAM_READ, CIOEvent);
wxDECLARE_EVENT(EVT_USB_STREAM_INTERRUPT, CIOEvent);
wxDECLARE_EVENT(EVT_USB_STREAM_WRITTEN, CIOEvent);
// Queued by the USB manager to itself.
wxDECLARE_EVENT(EVT_USB_SLOT, CSlotEvent);

} // namespace Brom::USB
