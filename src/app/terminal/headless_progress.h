#pragma once
// IProgress for a terminal: the status texts as they come, one line each,
// and the progress of the update. On a terminal the progress is one line
// redrawn in place below the texts: a bar, the percentage, the bytes the
// instrument has acknowledged, the rate, the time since the update started
// and the time left; while the instrument restarts, how long it has been
// waiting. Otherwise (a pipe, a log file) everything is plain lines: the
// progress at every tenth with the same figures, and while the instrument
// restarts a line every few seconds.
//
// Threads: GUI thread only, like every IProgress.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "app/terminal/run_report.h"

class CHeadlessProgress final : public IRunReport {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    /// Width of the bar in characters.
    static constexpr int kBarWidth = 30;
    /// Plain output: seconds between the lines that say the run still waits
    /// for the instrument to restart.
    static constexpr int kWaitLineSeconds = 5;

    /// Writes to `out` (not owned); `interactive`: draw the progress line in
    /// place. `clock` gives the time for the rate and the running times (the
    /// steady clock when empty).
    CHeadlessProgress(std::FILE* out, bool interactive, Clock clock = {});
    /// Ends the progress line, if one is drawn.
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

    /// The update's time counts from the first phase after Ready; a restart
    /// of the instrument is timed from its phase's start.
    void ShowPhase(ERunPhase phase) override;
    /// Kept for the progress figures (shown with the next percentage).
    void ShowBytes(uint64_t written, uint64_t total) override;
    /// The outcome's texts have been shown as messages, and the error goes
    /// to stderr.
    void ShowOutcome(const SRunOutcome&) override {}
    /// Redraws the running times on a terminal; in plain output, says every
    /// kWaitLineSeconds that the instrument is still restarting.
    void Tick() override;

    /// Prints one line of text (as ShowMessage does); for the caller's own
    /// texts.
    void Line(const std::string& text);
    /// Ends the progress line so that what follows starts on a line of its own.
    void Finish();

    /// "512 B", "12.5 KiB", "3.0 MiB".
    static std::string FormatBytes(uint64_t bytes);
    /// "0:07", "12:34", "1:02:03" (hours only when needed).
    static std::string FormatDuration(std::chrono::steady_clock::duration duration);

private:
    std::chrono::steady_clock::time_point Now() const;
    bool Restarting() const;
    /// Bytes, rate, running time and time left, as far as they are known,
    /// separated by `separator`; empty when nothing is known.
    std::string Figures(const char* separator) const;
    /// The terminal's progress line.
    std::string ProgressLine() const;
    void ClearBar();
    /// Draws the progress line when it differs from what is shown (always
    /// when `force`).
    void DrawBar(bool force);

    std::FILE* m_out;
    bool m_interactive;
    Clock m_clock;
    int m_percent = -1;       ///< last value; -1 before the first
    int m_printedTenth = -1;  ///< plain output: last tenth printed
    bool m_barShown = false;  ///< interactive: the progress line is on the current line
    std::string m_drawn;      ///< interactive: the progress line as last drawn
    std::string m_lastText;   ///< the same text twice in a row is shown once

    ERunPhase m_phase = ERunPhase::Waiting;
    std::chrono::steady_clock::time_point m_phaseStart;
    /// When the update started (the first phase after Ready).
    std::chrono::steady_clock::time_point m_updateStart;
    bool m_updateStarted = false;
    /// Plain output: the waiting time last reported, in seconds.
    long long m_waitReported = 0;

    uint64_t m_written = 0;
    uint64_t m_total = 0;
    /// The rate is measured from the first byte count of a transfer.
    std::chrono::steady_clock::time_point m_rateStart;
    uint64_t m_rateStartBytes = 0;
    bool m_rateStarted = false;
};
