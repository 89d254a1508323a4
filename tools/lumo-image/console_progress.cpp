/*
 * Sends every progress call through Line, which writes the text as UTF-8 plus a newline to the
 * caller's stream; nothing is flushed here, so the stream's buffering decides when it appears.
 */
#include "console_progress.h"

void CConsoleProgress::SetPercent(int percent)
{
    Line(wxString::Format("%d%%", percent));
}

void CConsoleProgress::ShowMessage(const wxString& text)
{
    Line(text);
}

void CConsoleProgress::ShowStatus(const wxString& text)
{
    Line(text);
}

void CConsoleProgress::ShowVersion(const wxString& text)
{
    Line(text);
}

void CConsoleProgress::EnableUpdate(bool enable)
{
    Line(enable ? "update enabled" : "update disabled");
}

void CConsoleProgress::Line(const wxString& text)
{
    std::fprintf(m_out, "%s\n", static_cast<const char*>(text.utf8_str()));
}
