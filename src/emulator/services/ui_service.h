#pragma once
// Device side of the UI protocol (number 6, version 1): the display list,
// begin and end of a host session, texts and progress values, remembered for
// tests to read. Not thread-safe: the instrument calls it under its own lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Lumo::Emulator {

constexpr uint32_t kUiProtocol = 6;
constexpr uint32_t kUiVersion = 1;

enum EUiMessage : uint32_t {
    kUiReqBegin = 0, kUiAckBegin = 1,
    kUiReqEnd = 2, kUiAckEnd = 3,
    kUiQryInfo = 4, kUiRpyInfo = 5,
    kUiReqText = 6, kUiReqProgress = 7,
};

/// One display: kind 0 shows texts; `lines` text lines of `columns` characters.
struct SDisplay {
    uint8_t kind = 0;
    uint8_t lines = 0;
    uint8_t columns = 0;
};

/// A text or progress value as the instrument received it.
struct SDisplayEvent {
    uint8_t display = 0;
    uint8_t line = 0;
    uint8_t column = 0;
    std::string text;        ///< texts
    std::optional<uint8_t> progress; ///< progress values
};

struct SUiOutcome {
    bool understood = false;  ///< false: malformed or not a request
    std::optional<uint32_t> replyId;
    std::vector<uint8_t> replyPayload;
};

class CUiService {
public:
    explicit CUiService(std::vector<SDisplay> displays);

    SUiOutcome Handle(uint32_t messageId, std::span<const uint8_t> payload);

    /// Clears the screens and ends the host session (at every reboot). The
    /// event history stays.
    void Reset();

    const std::vector<SDisplay>& Displays() const { return m_displays; }
    /// What line `line` of display `display` shows now ("" when nothing).
    std::string Text(size_t display, size_t line) const;
    /// The last progress value of a display, if any.
    std::optional<uint8_t> Progress(size_t display) const;
    bool SessionOpen() const { return m_session; }
    /// Every text and progress value shown, in order.
    const std::vector<SDisplayEvent>& History() const { return m_history; }
    void ForgetHistory() { m_history.clear(); }

private:
    std::vector<SDisplay> m_displays;
    std::vector<std::vector<std::string>> m_screens;
    std::vector<std::optional<uint8_t>> m_progress;
    std::vector<SDisplayEvent> m_history;
    bool m_session = false;
};

} // namespace Lumo::Emulator
