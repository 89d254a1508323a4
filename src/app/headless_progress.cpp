/*
 * Writes status lines and the percentage to a stream, either with a bar redrawn in place or as
 * plain lines. A text erases the bar, prints its line and draws the bar again below it; m_barShown
 * tells whether the current line holds a bar.
 */
#include "app/headless_progress.h"

#include <algorithm>
#include <unistd.h>

CHeadlessProgress::CHeadlessProgress(std::FILE* out, bool interactive) : m_out(out), m_interactive(interactive) {}

CHeadlessProgress::~CHeadlessProgress()
{
    Finish();
}

bool CHeadlessProgress::IsTerminal(std::FILE* out)
{
    return isatty(fileno(out)) == 1;
}

void CHeadlessProgress::SetPercent(int percent)
{
    percent = std::clamp(percent, 0, 100);
    // With a bar, an equal value still redraws when a text or Finish has taken the bar away.
    if (percent == m_percent && (m_barShown || !m_interactive))
        return;
    m_percent = percent;
    if (m_interactive) {
        DrawBar();
        return;
    }
    // Plain output prints once per tenth: 37 prints 30%, 39 prints nothing more, 40 prints 40%.
    const int tenth = percent / 10;
    if (tenth == m_printedTenth)
        return;
    m_printedTenth = tenth;
    std::fprintf(m_out, "Progress: %d%%\n", tenth * 10);
    std::fflush(m_out);
}

void CHeadlessProgress::ShowMessage(const wxString& text)
{
    Line(text.ToStdString());
}

void CHeadlessProgress::ShowStatus(const wxString& text)
{
    Line(text.ToStdString());
}

void CHeadlessProgress::ShowVersion(const wxString& text)
{
    Line("OS in this program: " + text.ToStdString());
}

void CHeadlessProgress::EnableUpdate(bool enable)
{
    if (enable)
        Line("Ready to update.");
}

void CHeadlessProgress::Line(const std::string& text)
{
    if (text == m_lastText)
        return;
    m_lastText = text;
    ClearBar();
    std::fprintf(m_out, "%s\n", text.c_str());
    // Before the first percentage there is no bar to bring back.
    if (m_interactive && m_percent >= 0)
        DrawBar();
    std::fflush(m_out);
}

void CHeadlessProgress::Finish()
{
    if (m_interactive && m_barShown) {
        std::fputc('\n', m_out);
        m_barShown = false;
        std::fflush(m_out);
    }
}

void CHeadlessProgress::ClearBar()
{
    if (m_interactive && m_barShown) {
        // Back to the start of the bar's line and erase it.
        std::fputs("\r\033[K", m_out);
        m_barShown = false;
    }
}

void CHeadlessProgress::DrawBar()
{
    // 50 percent gives 50 * 30 / 100 = 15 filled cells. The division rounds down, so 99 gives 29
    // and only 100 fills the bar.
    const int filled = m_percent * kBarWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '-');
    std::fprintf(m_out, "\r[%s] %3d%%", bar.c_str(), m_percent);
    m_barShown = true;
    std::fflush(m_out);
}
