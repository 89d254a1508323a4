#pragma once
// lumo-update --report FILE: one plain-text file a user attaches to a bug
// report. Its sections, each under a "== name ==" line: the doctor's
// findings; the versions of the tool and of the system; the last runs from
// the update history; the wire trace of the last run, when that run kept one
// (--trace FILE: the history records its path).
//
// Threads: any; reads the trace file.

#include <cstddef>
#include <string>
#include <vector>

#include "app/support/doctor.h"
#include "app/support/host_facts.h"
#include "app/history/update_history.h"

struct SSupportReport {
    std::vector<SDoctorFinding> findings;
    /// What --version prints.
    std::string versionText;
    /// The USB library's version, empty when there is none.
    std::string usbLibrary;
    SHostFacts host;
    std::string historyPath;
    std::vector<SHistoryRecord> history;
    /// Why the history could not be read; empty otherwise.
    std::string historyError;
};

/// Runs of the history the report lists (the last ones).
inline constexpr size_t kReportRuns = 20;
/// Of a long trace the report keeps the first and the last lines, each cut
/// to kReportTraceLineChars characters.
inline constexpr size_t kReportTraceHead = 50;
inline constexpr size_t kReportTraceTail = 400;
inline constexpr size_t kReportTraceLineChars = 400;

/// The report's text. `written` is the time it is written (UTC).
std::string SupportReportText(const SSupportReport& report, const std::string& written);

/// Writes `text` to `file` (replacing it). Returns false with the reason.
bool WriteSupportReport(const std::string& file, const std::string& text, std::string& error);
