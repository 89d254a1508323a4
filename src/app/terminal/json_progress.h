#pragma once
// IRunReport as JSON lines (lumo-update --json): one JSON object per line on
// the given stream, flushed after every line, so that a script reading a pipe
// sees each event as it happens. docs/json.md describes every object.
//
// Threads: GUI thread only, like every IProgress.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/terminal/run_report.h"

class CJsonProgress final : public IRunReport {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    /// Writes to `out` (not owned). `clock` gives the time for "time",
    /// "rate" and "eta" (the steady clock when empty).
    explicit CJsonProgress(std::FILE* out, Clock clock = {});
    CJsonProgress(const CJsonProgress&) = delete;
    CJsonProgress& operator=(const CJsonProgress&) = delete;

    // IProgress
    void SetPercent(int percent) override;
    void ShowMessage(const wxString& text) override;
    void ShowStatus(const wxString& text) override;
    void ShowVersion(const wxString& text) override;
    void EnableUpdate(bool enable) override;
    // IRunReport
    void ShowPhase(ERunPhase phase) override;
    void ShowBytes(uint64_t written, uint64_t total) override;
    void ShowOutcome(const SRunOutcome& outcome) override;

private:
    std::chrono::steady_clock::time_point Now() const;
    /// Writes "event", "time" and then `fields` as one line and flushes.
    void Write(const char* event, nlohmann::ordered_json& fields);
    /// The progress object: percent, phase, bytes, rate and time left.
    void WriteProgress();

    std::FILE* m_out;
    Clock m_clock;
    std::chrono::steady_clock::time_point m_start;
    ERunPhase m_phase = ERunPhase::Waiting;
    bool m_phaseShown = false;
    int m_percent = -1;
    uint64_t m_written = 0;
    uint64_t m_total = 0;
    /// When the first byte count of the current transfer arrived, and how
    /// many bytes it named: the rate is measured from there.
    std::chrono::steady_clock::time_point m_rateStart;
    uint64_t m_rateStartBytes = 0;
    bool m_rateStarted = false;
};
