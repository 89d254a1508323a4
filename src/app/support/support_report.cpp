/*
 * Builds the plain text of a support report and writes it to disk. SupportReportText appends the
 * sections in a fixed order from values already gathered in the report structure; only the wire
 * trace is read here, from the path recorded with the last run. Problems with the history or the
 * trace become sentences in the text, so building it has no failure result, while
 * WriteSupportReport can fail and gives the reason.
 */
#include "app/support/support_report.h"

#include "file/user_file.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>

#include <wx/version.h>

namespace {

std::string Heading(const std::string& name)
{
    return "\n== " + name + " ==\n";
}

// Shortens an overlong line and says how much is gone: 450 characters keep their first 400 and end
// in "... (50 more characters)". A line of exactly 400 stays whole.
std::string Cut(const std::string& line)
{
    if (line.size() <= kReportTraceLineChars)
        return line;
    return line.substr(0, kReportTraceLineChars) + "... (" + std::to_string(line.size() - kReportTraceLineChars) +
           " more characters)";
}

std::string TraceSection(const std::vector<SHistoryRecord>& history)
{
    if (history.empty())
        return "No run is recorded, so no wire trace either.\n";
    const SHistoryRecord& last = history.back();
    if (last.trace.empty())
        return "The last run (" + last.start +
               ") kept no wire trace. To keep one, run the update again with --trace FILE, then write the report.\n";
    std::ifstream in(last.trace, std::ios::binary);
    if (!in)
        return "The last run's wire trace " + last.trace + " cannot be read: " + std::strerror(errno) + ".\n";
    std::string out = "The last run's wire trace: " + last.trace + "\n";
    // The head fills first and then stays fixed; the tail is a sliding window that drops its
    // oldest line, so a long trace is not held in memory whole.
    std::vector<std::string> head;
    std::deque<std::string> tail;
    size_t total = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++total;
        if (head.size() < kReportTraceHead) {
            head.push_back(Cut(line));
            continue;
        }
        tail.push_back(Cut(line));
        if (tail.size() > kReportTraceTail)
            tail.pop_front();
    }
    for (const std::string& l : head)
        out += l + "\n";
    // No line is in both lists, so the subtraction cannot go below zero: 1000 lines give 1000 - 50
    // - 400 = 550 left out, and 450 or fewer give 0.
    const size_t left = total - head.size() - tail.size();
    if (left > 0)
        out += "... " + std::to_string(left) + " lines left out ...\n";
    for (const std::string& l : tail)
        out += l + "\n";
    if (total == 0)
        out += "(empty)\n";
    return out;
}

} // namespace

std::string SupportReportText(const SSupportReport& report, const std::string& written)
{
    std::string out = "Lumo Q7L OS Update: support report\nWritten " + written + " (UTC)\n";

    out += Heading("Doctor");
    out += CDoctor::FormatText(report.findings);

    out += Heading("Versions");
    out += report.versionText;
    out += "Toolkit: wxWidgets " + std::to_string(wxMAJOR_VERSION) + "." + std::to_string(wxMINOR_VERSION) + "." +
           std::to_string(wxRELEASE_NUMBER) + "\n";
    if (!report.usbLibrary.empty())
        out += "USB library: " + report.usbLibrary + "\n";
    out += "System: " + report.host.system + "\n";
    out += "Kernel: " + report.host.kernel + "\n";
    // The check flag is tested first, because an empty name means "none found" only when a check
    // took place.
    out += "Virtualization: " +
           (!report.host.virtualizationChecked ? std::string("not checked on this platform yet")
            : report.host.virtualization.empty() ? std::string("none found")
                                                  : report.host.virtualization) +
           "\n";

    out += Heading("Last runs");
    out += "History: " + (report.historyPath.empty() ? std::string("(no place for it)") : report.historyPath) + "\n";
    if (!report.historyError.empty())
        out += "The history cannot be read: " + report.historyError + "\n";
    else
        out += CUpdateHistory::FormatTable(report.history, kReportRuns);

    out += Heading("Wire trace of the last run");
    out += TraceSection(report.history);
    return out;
}

bool WriteSupportReport(const std::string& file, const std::string& text, std::string& error)
{
    // Replaced whole or not at all, and only where a regular file may stand.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    if (!Lumo::File::ReplaceFile(file, std::span<const uint8_t>(bytes, text.size()), error)) {
        // `error` comes back with the cause alone; the file name is put in front of it here.
        error = "cannot write the report " + file + ": " + error;
        return false;
    }
    return true;
}
