/*
 * Turns the progress calls of a run into terminal output, either as one line redrawn in place or
 * as plain lines. Phases and byte counts are stored as timers and totals; Figures turns them into
 * text, which ProgressLine puts behind the bar and SetPercent appends to its plain lines. Both
 * modes share the phase timer, which ShowPhase resets and Tick reads. Texts go through Line, which
 * takes the drawn line off the screen first and puts it back below.
 */
#include "app/terminal/headless_progress.h"

#include <algorithm>
#include <cinttypes>
#include <unistd.h>
#include <vector>

namespace {

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

long long WholeSeconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

} // namespace

CHeadlessProgress::CHeadlessProgress(std::FILE* out, bool interactive, Clock clock)
    : m_out(out), m_interactive(interactive), m_clock(std::move(clock))
{
    m_phaseStart = Now();
}

CHeadlessProgress::~CHeadlessProgress()
{
    Finish();
}

bool CHeadlessProgress::IsTerminal(std::FILE* out)
{
    return isatty(fileno(out)) == 1;
}

std::chrono::steady_clock::time_point CHeadlessProgress::Now() const
{
    // An empty clock falls back to the steady clock; a supplied one replaces it for the phase,
    // rate and elapsed times alike.
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

std::string CHeadlessProgress::FormatBytes(uint64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    char text[32];
    const double kib = static_cast<double>(bytes) / 1024.0;
    if (kib < 1024.0)
        std::snprintf(text, sizeof text, "%.1f KiB", kib);
    else
        std::snprintf(text, sizeof text, "%.1f MiB", kib / 1024.0);
    return text;
}

std::string CHeadlessProgress::FormatDuration(std::chrono::steady_clock::duration duration)
{
    // A negative duration shows as 0:00. Fractions are cut, not rounded: 3723.9 s gives 1:02:03.
    const long long total = std::max(0LL, WholeSeconds(duration));
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    return text;
}

bool CHeadlessProgress::Restarting() const
{
    return m_phase == ERunPhase::RebootToUpdate || m_phase == ERunPhase::RebootToOs;
}

// ---- IProgress ----------------------------------------------------------

void CHeadlessProgress::SetPercent(int percent)
{
    percent = std::clamp(percent, 0, 100);
    m_percent = percent;
    if (m_interactive) {
        DrawBar(false);
        return;
    }
    const int tenth = percent / 10;
    // Only a change of tenth prints: 41 to 49 stay silent after 40, and a jump from 19 to 35
    // prints 30% alone. A fall to a lower tenth prints again.
    if (tenth == m_printedTenth)
        return;
    m_printedTenth = tenth;
    const std::string figures = Figures(", ");
    // The joined string is a temporary that lives until the end of this statement, so its c_str()
    // is valid only inside the call.
    std::fprintf(m_out, "Progress: %d%%%s\n", tenth * 10, figures.empty() ? "" : (" (" + figures + ")").c_str());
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

// ---- IRunReport -----------------------------------------------------------

void CHeadlessProgress::ShowPhase(ERunPhase phase)
{
    // A repeated phase must not restart the phase timer, or the restart wait would count from zero
    // again.
    if (phase == m_phase)
        return;
    const auto now = Now();
    // The old phase and its start are read before they are overwritten below; the restart time
    // reported further down depends on both.
    const bool wasRestarting = Restarting();
    const auto waited = now - m_phaseStart;
    m_phase = phase;
    m_phaseStart = now;
    m_waitReported = 0;
    if (phase != ERunPhase::Writing)
        m_rateStarted = false;
    // This relies on the declared order of ERunPhase. A run that finishes without ever passing
    // Ready gets no elapsed time.
    if (!m_updateStarted && phase > ERunPhase::Ready && phase != ERunPhase::Finished) {
        m_updateStarted = true;
        m_updateStart = now;
    }
    // The instrument answered again. (After the last restart the engine's
    // own verdict follows.)
    if (wasRestarting && phase != ERunPhase::Finished) {
        char text[64];
        std::snprintf(text, sizeof text, "The instrument restarted after %.1f s.", Seconds(waited));
        Line(text);
    }
    // A restart draws the line even if no percentage has come yet; it then holds the figures
    // without a bar.
    if (m_interactive && (m_barShown || Restarting()))
        DrawBar(false);
}

void CHeadlessProgress::ShowBytes(uint64_t written, uint64_t total)
{
    m_written = written;
    m_total = total;
    // The rate counts from the first acknowledged bytes: the wait for the
    // first acknowledgement (the transfer's start) is not the line's speed.
    if (!m_rateStarted || written < m_rateStartBytes || m_rateStartBytes == 0) {
        m_rateStarted = true;
        m_rateStart = Now();
        m_rateStartBytes = written;
    }
}

void CHeadlessProgress::Tick()
{
    if (m_interactive) {
        if (m_barShown || Restarting())
            DrawBar(false);
        return;
    }
    if (!Restarting())
        return;
    const long long waited = WholeSeconds(Now() - m_phaseStart);
    if (waited < m_waitReported + kWaitLineSeconds)
        return;
    // Rounding down keeps the reports on multiples of kWaitLineSeconds when ticks come late: at 12
    // s it prints 10 s, and the next line is due at 15 s.
    m_waitReported = waited - waited % kWaitLineSeconds;
    Line("Still waiting for the instrument to restart: " + std::to_string(m_waitReported) + " s");
}

// ---- the lines ------------------------------------------------------------

std::string CHeadlessProgress::Figures(const char* separator) const
{
    const auto now = Now();
    std::vector<std::string> parts;
    std::string left;
    if (Restarting()) {
        parts.push_back("waiting for the instrument to restart: " + std::to_string(WholeSeconds(now - m_phaseStart)) +
                        " s");
    } else if (m_total > 0) {
        parts.push_back(FormatBytes(std::min(m_written, m_total)) + " of " + FormatBytes(m_total));
        const double elapsed = m_rateStarted ? Seconds(now - m_rateStart) : 0.0;
        // Both tests keep the rate above zero, so the division for the time left is sound.
        if (m_phase == ERunPhase::Writing && elapsed > 0.0 && m_written > m_rateStartBytes) {
            const double rate = static_cast<double>(m_written - m_rateStartBytes) / elapsed;
            parts.push_back(FormatBytes(static_cast<uint64_t>(rate)) + "/s");
            // The min stops the unsigned subtraction from wrapping. With 3 of 9 MiB written, 2 MiB
            // of them in the 4 s since the base, the rate is 512.0 KiB/s and 12 s are left. The
            // added 0.5 rounds, because FormatDuration cuts.
            const double remaining = static_cast<double>(m_total - std::min(m_total, m_written)) / rate;
            left = FormatDuration(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(remaining + 0.5))) +
                   " left";
        }
    }
    if (m_updateStarted)
        parts.push_back("elapsed " + FormatDuration(now - m_updateStart));
    if (!left.empty())
        parts.push_back(left);
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : separator) + part;
    return text;
}

std::string CHeadlessProgress::ProgressLine() const
{
    std::string line;
    if (m_percent >= 0) {
        // SetPercent's clamp keeps this within 0 and kBarWidth, so neither string length goes
        // negative: 47% gives 14 marks and 16 dashes.
        const int filled = m_percent * kBarWidth / 100;
        char percent[16];
        std::snprintf(percent, sizeof percent, "%3d%%", m_percent);
        line = "[" + std::string(static_cast<size_t>(filled), '#') +
               std::string(static_cast<size_t>(kBarWidth - filled), '-') + "] " + percent;
    }
    const std::string figures = Figures("  ");
    if (!figures.empty())
        line += (line.empty() ? "" : "  ") + figures;
    return line;
}

void CHeadlessProgress::Line(const std::string& text)
{
    if (text == m_lastText)
        return;
    m_lastText = text;
    // Read before ClearBar, which resets the flag.
    const bool redraw = m_barShown;
    ClearBar();
    std::fprintf(m_out, "%s\n", text.c_str());
    if (redraw || (m_interactive && m_percent >= 0))
        DrawBar(true);
    std::fflush(m_out);
}

void CHeadlessProgress::Finish()
{
    if (m_interactive && m_barShown) {
        std::fputc('\n', m_out);
        // Unlike ClearBar, this leaves the last progress line on the screen; clearing the flag
        // makes a second call do nothing.
        m_barShown = false;
        m_drawn.clear();
        std::fflush(m_out);
    }
}

void CHeadlessProgress::ClearBar()
{
    if (m_interactive && m_barShown) {
        // Back to the start of the progress line and erase it.
        std::fputs("\r\033[K", m_out);
        m_barShown = false;
    }
}

void CHeadlessProgress::DrawBar(bool force)
{
    const std::string line = ProgressLine();
    if (line.empty() || (!force && m_barShown && line == m_drawn))
        return;
    // Erase the rest of a longer line drawn before.
    std::fprintf(m_out, "\r%s%s", line.c_str(), m_barShown && line.size() < m_drawn.size() ? "\033[K" : "");
    // The length kept here tells the next drawing whether it is shorter and must erase the
    // leftover tail.
    m_drawn = line;
    m_barShown = true;
    std::fflush(m_out);
}
