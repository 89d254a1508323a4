// The support report: every section, the last runs, and the last run's wire
// trace (kept whole when short, its head and tail when long).
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/support/support_report.h"
#include "support/temp_dir.h"

namespace {

// A record with only the fields these tests need. The start time serves as the id too, so attempts
// in one history need different times. An empty trace stands for a run that kept none.
SHistoryRecord Attempt(const std::string& start, const std::string& result, const std::string& trace = {})
{
    SHistoryRecord record;
    record.id = start;
    record.start = start;
    record.result = result;
    record.serialNumber = "Q7L0001";
    record.trace = trace;
    return record;
}

// A report with everything but the history, which each test adds for itself. The findings cover
// both forms: one with neither place nor fix, and one with a place, "1-2", and a fix.
SSupportReport Report()
{
    SSupportReport report;
    report.findings = {SDoctorFinding{"tool", "", EDoctorLevel::Ok, "lumo-update 1.2.3, build 9.", ""},
                       SDoctorFinding{"holder", "1-2", EDoctorLevel::Problem, "Another program holds the instrument.",
                                      "Close it."}};
    report.versionText = "lumo-update 1.2.3\nBuild: 9\nOS image: v1.12 (version 112, build 182), embedded\n";
    report.usbLibrary = "libusb 1.0.26.11724";
    report.host.system = "Debian GNU/Linux 12 (bookworm)";
    report.host.kernel = "Linux 6.1.0 x86_64";
    report.historyPath = "/home/u/.local/state/lumo-update/history.jsonl";
    return report;
}

// Counts the places where what occurs, moving on by one character after each hit, so overlapping
// ones count as well. what must not be empty: find would then match at each position.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Takes the position of each heading first and compares the positions, which checks presence and
// order together.
TEST(SupportReport, EverySection_InOrder_WithTheLastRunsTrace)
{
    LumoTest::TempDir dir("lumo-report");
    const std::string trace = (dir.path / "trace.txt").string();
    std::ofstream(trace) << "183042 tx 0000001200000007000000000000000047d3\n185310 rx 0000001a00000007\n";
    SSupportReport report = Report();
    // Oldest first, as the last element is taken for the last run. Only that one has a trace.
    report.history = {Attempt("2026-12-16T10:00:00Z", "failed"), Attempt("2026-12-17T10:00:00Z", "done", trace)};

    const std::string text = SupportReportText(report, "2026-12-17T11:00:00Z");
    const size_t doctor = text.find("== Doctor ==");
    const size_t versions = text.find("== Versions ==");
    const size_t runs = text.find("== Last runs ==");
    const size_t wire = text.find("== Wire trace of the last run ==");
    // npos is the largest size_t, so without these asserts a missing last heading would still pass
    // the order checks.
    ASSERT_NE(doctor, std::string::npos) << text;
    ASSERT_NE(versions, std::string::npos) << text;
    ASSERT_NE(runs, std::string::npos) << text;
    ASSERT_NE(wire, std::string::npos) << text;
    EXPECT_LT(doctor, versions);
    EXPECT_LT(versions, runs);
    EXPECT_LT(runs, wire);

    // The place goes in brackets before the text, after the padded level and check columns.
    EXPECT_NE(text.find("problem  holder          [1-2] Another program holds the instrument."), std::string::npos)
        << text;
    EXPECT_NE(text.find("fix: Close it."), std::string::npos);
    EXPECT_NE(text.find("Build: 9"), std::string::npos);
    EXPECT_NE(text.find("libusb 1.0.26"), std::string::npos);
    EXPECT_NE(text.find("Debian GNU/Linux 12"), std::string::npos);
    EXPECT_NE(text.find("2026-12-16T10:00:00Z  failed"), std::string::npos) << text;
    EXPECT_NE(text.find("185310 rx 0000001a00000007"), std::string::npos);
    // Two lines are far below the limit, so the trace is whole and no gap may be announced.
    EXPECT_EQ(text.find("lines left out"), std::string::npos);
}

// Each line starts with its own number, counted from 0, so the text shows exactly which lines were
// kept.
TEST(SupportReport, LongTrace_HeadAndTailKept_LongLinesCut)
{
    LumoTest::TempDir dir("lumo-report");
    const std::string trace = (dir.path / "trace.txt").string();
    // 1000 lines more than head and tail hold together, which is the number the gap has to name.
    const size_t lines = kReportTraceHead + kReportTraceTail + 1000;
    {
        // The inner block closes the stream, so the whole trace is on disk before the report reads
        // it.
        std::ofstream out(trace);
        for (size_t i = 0; i < lines; ++i)
            out << i << " tx " << std::string(i == lines - 1 ? 100000 : 36, 'a') << "\n";
    }
    SSupportReport report = Report();
    report.history = {Attempt("2026-12-17T10:00:00Z", "done", trace)};
    const std::string text = SupportReportText(report, "now");
    // The newline in front ties the number to the start of a line; without it "0 tx " would also
    // be found in "10 tx ".
    EXPECT_NE(text.find("\n0 tx "), std::string::npos);
    // Counting from 0, the head's last line is kReportTraceHead - 1 and the first one left out is
    // kReportTraceHead.
    EXPECT_NE(text.find("\n" + std::to_string(kReportTraceHead - 1) + " tx "), std::string::npos);
    EXPECT_EQ(text.find("\n" + std::to_string(kReportTraceHead) + " tx "), std::string::npos);
    EXPECT_NE(text.find("... 1000 lines left out ..."), std::string::npos);
    // The tail's first line: with N lines and a tail of T, the kept ones are N - T to N - 1.
    EXPECT_NE(text.find("\n" + std::to_string(lines - kReportTraceTail) + " tx "), std::string::npos);
    // The very last line has 100000 letters and lies in the tail, so it is kept but cut, with a
    // note of how much is gone.
    EXPECT_NE(text.find("more characters)"), std::string::npos);
    EXPECT_LT(text.size(), 300000u);
}

// Three different gaps, each with its own words: no run at all, a trace that was recorded but is
// gone, and a last run without one.
TEST(SupportReport, NoTraceOrNoHistory_SaysSoAndHow)
{
    SSupportReport report = Report();
    EXPECT_NE(SupportReportText(report, "now").find("No run is recorded"), std::string::npos);
    report.history = {Attempt("2026-12-17T10:00:00Z", "done", "/nonexistent/trace.txt")};
    EXPECT_NE(SupportReportText(report, "now").find("cannot be read"), std::string::npos);
    // The older run has a trace and the last one has none. The report must say so and not fall
    // back to the older trace, which belongs to another attempt.
    report.history = {Attempt("2026-12-17T10:00:00Z", "done", "/tmp/x"), Attempt("2026-12-17T11:00:00Z", "failed")};
    const std::string text = SupportReportText(report, "now");
    EXPECT_NE(text.find("kept no wire trace"), std::string::npos);
    EXPECT_NE(text.find("--trace FILE"), std::string::npos);
    // A heading's closing "==" is followed by a line end and not by a space, so each heading
    // matches once.
    EXPECT_EQ(Count(text, "== "), 4u) << "four sections, each heading once";
}

// The error has to name the path, since the caller gets nothing else to show.
TEST(SupportReport, WriteToAFolderThatIsNot_Fails)
{
    std::string error;
    EXPECT_FALSE(WriteSupportReport("/nonexistent/folder/report.txt", "text", error));
    EXPECT_NE(error.find("/nonexistent/folder/report.txt"), std::string::npos);
}

} // namespace
