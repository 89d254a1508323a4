#pragma once
// IProgress for a terminal: the status texts as they come, one line each,
// and the percentage. On a terminal the percentage is a progress bar that is
// redrawn in place below the texts; otherwise (a pipe, a log file) the texts
// are plain lines and the percentage is a line at every tenth.
//
// Threads: GUI thread only, like every IProgress.

#include <cstdio>
#include <string>

#include "app/run_report.h"

class CHeadlessProgress final : public IRunReport {
public:
    /// Width of the bar in characters.
    static constexpr int kBarWidth = 30;

    /// Writes to `out` (not owned); `interactive`: draw the bar in place.
    CHeadlessProgress(std::FILE* out, bool interactive);
    /// Ends the bar's line, if one is drawn.
    ~CHeadlessProgress();
    CHeadlessProgress(const CHeadlessProgress&) = delete;
    CHeadlessProgress& operator=(const CHeadlessProgress&) = delete;

    /// True when `out` is a terminal.
    static bool IsTerminal(std::FILE* out);

    void SetPercent(int percent) override;
    void ShowMessage(const wxString& text) override;
    void ShowStatus(const wxString& text) override;
    /// "OS in this program: <text>".
    void ShowVersion(const wxString& text) override;
    /// Shown only as a change of the line: "Ready to update." when enabled.
    void EnableUpdate(bool enable) override;

    /// The phase and the byte counts are not shown on the terminal (the
    /// texts and the bar tell the same); the outcome's texts have been shown
    /// as messages, and the error goes to stderr.
    void ShowPhase(ERunPhase) override {}
    void ShowBytes(uint64_t, uint64_t) override {}
    void ShowOutcome(const SRunOutcome&) override {}

    /// Prints one line of text (as ShowMessage does); for the caller's own
    /// texts.
    void Line(const std::string& text);
    /// Ends the bar's line so that what follows starts on a line of its own.
    void Finish();

private:
    void ClearBar();
    void DrawBar();

    std::FILE* m_out;
    bool m_interactive;
    int m_percent = -1;       ///< last value; -1 before the first
    int m_printedTenth = -1;  ///< plain output: last tenth printed
    bool m_barShown = false;  ///< interactive: the bar is on the current line
    std::string m_lastText;   ///< the same text twice in a row is shown once
};
