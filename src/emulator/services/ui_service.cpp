/*
 * Plays the display side of a host session: Handle decodes one message, checks it, and only then
 * changes the screens, the progress values or the session flag. Begin, end and info requests get a
 * reply; texts and progress values are accepted without one and are also appended to the history.
 * An outcome with understood false means that nothing was changed. Reset rebuilds the screens from
 * the display list, so the constructor uses it for the first setup too.
 */
#include "emulator/services/ui_service.h"

#include "emulator/codec/byte_reader.h"
#include "emulator/codec/byte_writer.h"
#include "emulator/services/service_reply.h"

namespace Lumo::Emulator {

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kNoSession = 1;

SUiOutcome Reply(uint32_t id, std::vector<uint8_t> payload)
{
    return ReplyWith<SUiOutcome>(id, std::move(payload));
}

// Understood, but replyId stays empty, so the caller can tell an accepted message without an
// answer from a refused one.
SUiOutcome Accepted()
{
    SUiOutcome out;
    out.understood = true;
    return out;
}

} // namespace

CUiService::CUiService(std::vector<SDisplay> displays) : m_displays(std::move(displays))
{
    Reset();
}

void CUiService::Reset()
{
    m_screens.assign(m_displays.size(), {});
    for (size_t i = 0; i < m_displays.size(); ++i)
        m_screens[i].assign(m_displays[i].lines, std::string());
    m_progress.assign(m_displays.size(), std::nullopt);
    m_session = false;
}

SUiOutcome CUiService::Handle(uint32_t messageId, std::span<const uint8_t> payload)
{
    CByteReader r(payload);
    switch (messageId) {
    case kUiReqBegin:
        if (!payload.empty())
            return {};
        m_session = true;
        // A begin while a session is already open is answered with kOk as well.
        return Reply(kUiAckBegin, CByteWriter().U32BE(kOk).Take());
    case kUiReqEnd: {
        if (!payload.empty())
            return {};
        // The flag is read before it is cleared, so a second end in a row is answered with
        // kNoSession.
        const bool wasOpen = m_session;
        m_session = false;
        return Reply(kUiAckEnd, CByteWriter().U32BE(wasOpen ? kOk : kNoSession).Take());
    }
    case kUiQryInfo: {
        if (!payload.empty())
            return {};
        CByteWriter w;
        w.U32BE(kOk).U8(static_cast<uint8_t>(m_displays.size()));
        for (const auto& d : m_displays)
            w.U8(d.kind).U8(d.lines).U8(d.columns);
        return Reply(kUiRpyInfo, w.Take());
    }
    case kUiReqText: {
        const uint8_t display = r.ReadU8();
        const uint8_t line = r.ReadU8();
        const uint8_t column = r.ReadU8();
        const uint32_t length = r.ReadU32BE();
        const auto chars = r.ReadBytes(length);
        if (!r.ConsumedExactly())
            return {};
        // Only a text display at an existing line shows texts.
        if (display >= m_displays.size() || m_displays[display].kind != 0 || line >= m_displays[display].lines)
            return {};
        std::string text(chars.begin(), chars.end());
        std::string& shown = m_screens[display][line];
        const size_t width = m_displays[display].columns;
        // A gap before the text is filled with spaces: "abc" at column 4 of an empty line makes 7
        // characters, and a display 5 columns wide keeps the first 5. The history gets the text
        // uncut.
        if (shown.size() < column + text.size())
            shown.resize(column + text.size(), ' ');
        shown.replace(column, text.size(), text);
        if (width > 0 && shown.size() > width)
            shown.resize(width);
        m_history.push_back(SDisplayEvent{display, line, column, std::move(text), std::nullopt});
        return Accepted();
    }
    case kUiReqProgress: {
        const uint8_t display = r.ReadU8();
        const uint8_t line = r.ReadU8();
        const uint8_t column = r.ReadU8();
        const uint8_t value = r.ReadU8();
        if (!r.ConsumedExactly() || display >= m_displays.size())
            return {};
        m_progress[display] = value;
        m_history.push_back(SDisplayEvent{display, line, column, std::string(), value});
        return Accepted();
    }
    default:
        return {};
    }
}

std::string CUiService::Text(size_t display, size_t line) const
{
    if (display >= m_screens.size() || line >= m_screens[display].size())
        return std::string();
    return m_screens[display][line];
}

std::optional<uint8_t> CUiService::Progress(size_t display) const
{
    return display < m_progress.size() ? m_progress[display] : std::nullopt;
}

} // namespace Lumo::Emulator
