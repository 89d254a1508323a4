// The terminal's IProgress: texts as lines, the percentage as a bar on a
// terminal and as lines at every tenth otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "app/terminal/headless_progress.h"

namespace {

/// Everything written to a temporary file.
class CCapture {
public:
    // The temporary file is open for writing and reading alike, so the output can be read back
    // through the same stream; it is deleted when closed.
    CCapture() : m_file(std::tmpfile()) {}
    ~CCapture() { std::fclose(m_file); }
    std::FILE* File() const { return m_file; }
    // Reads from the start each time, so a second call returns the whole output again.
    std::string Text() const
    {
        // A stream opened for update needs a flush or a repositioning between writing and reading.
        std::fflush(m_file);
        std::string text;
        std::rewind(m_file);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
            text.append(buffer, n);
        return text;
    }

private:
    std::FILE* m_file;
};

TEST(HeadlessProgress, PlainOutput_IsTextLinesAndPercentAtEveryTenth)
{
    CCapture out;
    {
        // The inner block destroys the progress before the output is read and while its file is
        // still open.
        CHeadlessProgress progress(out.File(), false);
        progress.ShowVersion("v1.12");
        progress.ShowStatus("Your current OS is v1.10.");
        progress.EnableUpdate(true);
        progress.ShowMessage("Freeing space for update...");
        // The value is rounded down to its tenth and printed when that tenth is new: 3 and 9 stay
        // within 0, 49 prints 40, 77 prints 70 and 99 prints 90. Tenths that were jumped over,
        // such as 20 and 30, are not filled in.
        for (int p : {0, 3, 9, 10, 49, 50, 50, 77, 99, 100})
            progress.SetPercent(p);
        progress.ShowMessage("Restarting...");
        progress.ShowMessage("Restarting..."); // the same text twice in a row shows once
        // Switching on printed "Ready to update."; switching off adds no line.
        progress.EnableUpdate(false);
    }
    EXPECT_EQ(out.Text(), "OS in this program: v1.12\n"
                          "Your current OS is v1.10.\n"
                          "Ready to update.\n"
                          "Freeing space for update...\n"
                          "Progress: 0%\n"
                          "Progress: 10%\n"
                          "Progress: 40%\n"
                          "Progress: 50%\n"
                          "Progress: 70%\n"
                          "Progress: 90%\n"
                          "Progress: 100%\n"
                          "Restarting...\n");
}

TEST(HeadlessProgress, Terminal_DrawsTheBarInPlaceAndKeepsTextsAboveIt)
{
    CCapture out;
    {
        CHeadlessProgress progress(out.File(), true);
        progress.ShowMessage("Sending update...");
        progress.SetPercent(50);
        progress.SetPercent(50); // unchanged: not redrawn
        // A text has to clear the bar's line first: return to column one, erase to the end of the
        // line, print the text, then draw the unchanged bar again below it.
        progress.ShowMessage("Restarting...");
        progress.SetPercent(100);
    }
    // The bar has 30 cells, so 50% fills 15. The number is padded to three places, which keeps
    // both bars equally long and lets a plain carriage return overwrite one with the next.
    const std::string half = "[" + std::string(15, '#') + std::string(15, '-') + "]  50%";
    const std::string full = "[" + std::string(30, '#') + "] 100%";
    EXPECT_EQ(out.Text(), "Sending update...\n"
                          "\r" + half +           // the bar
                          "\r\033[K" +            // erased for the text
                          "Restarting...\n"
                          "\r" + half +           // and drawn again below it
                          "\r" + full + "\n");    // the last line ends at exit
}

TEST(HeadlessProgress, PercentOutsideTheGaugeRange_IsClamped)
{
    CCapture out;
    {
        CHeadlessProgress progress(out.File(), false);
        progress.SetPercent(-5);
        progress.SetPercent(250);
    }
    EXPECT_EQ(out.Text(), "Progress: 0%\nProgress: 100%\n");
}

/// A clock the test moves by hand.
struct SManualClock {
    // Starts at the clock's epoch. The terminal restart test begins its update at exactly this
    // point, so a zero time must count as a real start.
    std::chrono::steady_clock::time_point now{};
    void Advance(double seconds)
    {
        // Fractional seconds do not convert implicitly to a clock duration with integer ticks; the
        // cast drops what is smaller than a tick.
        now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    }
    CHeadlessProgress::Clock Function()
    {
        // Captures this, so each call sees the current time. The clock must outlive the progress
        // and must not move; both tests declare it first.
        return [this] { return now; };
    }
};

TEST(HeadlessProgress, PlainOutput_WholeUpdate_ShowsWaitingBytesRateElapsedAndTimeLeft)
{
    SManualClock clock;
    CCapture out;
    {
        CHeadlessProgress progress(out.File(), false, clock.Function());
        progress.ShowPhase(ERunPhase::Connecting);
        progress.ShowPhase(ERunPhase::Ready);
        clock.Advance(1);
        progress.ShowPhase(ERunPhase::RebootToUpdate); // the update's time starts here
        progress.ShowMessage("Waiting for reboot to complete...");
        // A waiting line appears once for each five seconds reached: 2 and 4.9 are silent, 5.1
        // gives the 5 s line, 10.0 and 10.1 share the 10 s line, and 11.4 adds nothing.
        for (double step : {2.0, 2.9, 0.2, 4.9, 0.1, 1.3}) { // 2, 4.9, 5.1, 10.0, 10.1, 11.4 s
            clock.Advance(step);
            progress.Tick();
        }
        // Leaving the restart phase reports the wait with one decimal, while the elapsed time on
        // the next progress line drops the fraction: 11.4 s reads 0:11.
        progress.ShowPhase(ERunPhase::Erasing);
        progress.Tick(); // no longer waiting: nothing
        progress.SetPercent(0);
        clock.Advance(2.6);
        progress.ShowPhase(ERunPhase::Writing);
        progress.ShowBytes(0, 1024 * 1024);
        clock.Advance(3); // the first acknowledgement: the rate counts from here
        progress.ShowBytes(256 * 1024, 1024 * 1024);
        clock.Advance(1);
        // ShowBytes prints nothing itself; the next SetPercent uses its figures, so it has to come
        // first. Here 256 KiB arrived in the 1 s since the first acknowledgement, and the
        // remaining 512 KiB at 256 KiB/s take 2 s.
        progress.ShowBytes(512 * 1024, 1024 * 1024);
        progress.SetPercent(50);
        clock.Advance(2);
        // Since the first acknowledgement 768 KiB took 3 s, again 256 KiB/s.
        progress.ShowBytes(1024 * 1024, 1024 * 1024);
        progress.SetPercent(100);
        progress.ShowPhase(ERunPhase::RebootToOs);
        // Below five seconds, so this restart produces no waiting line.
        clock.Advance(3);
        progress.Tick();
        progress.ShowPhase(ERunPhase::Finished); // the engine's verdict follows, not "restarted"
        progress.ShowMessage("Update completed successfully.");
    }
    EXPECT_EQ(out.Text(), "Waiting for reboot to complete...\n"
                          "Still waiting for the instrument to restart: 5 s\n"
                          "Still waiting for the instrument to restart: 10 s\n"
                          "The instrument restarted after 11.4 s.\n"
                          "Progress: 0% (elapsed 0:11)\n"
                          "Progress: 50% (512.0 KiB of 1.0 MiB, 256.0 KiB/s, elapsed 0:18, 0:02 left)\n"
                          "Progress: 100% (1.0 MiB of 1.0 MiB, 256.0 KiB/s, elapsed 0:20, 0:00 left)\n"
                          "Update completed successfully.\n");
}

TEST(HeadlessProgress, Terminal_RestartShowsHowLongItWaits_RedrawnOnlyWhenTheSecondsChange)
{
    SManualClock clock;
    CCapture out;
    {
        CHeadlessProgress progress(out.File(), true, clock.Function());
        progress.ShowPhase(ERunPhase::Ready);
        progress.ShowPhase(ERunPhase::RebootToUpdate);
        clock.Advance(0.5);
        progress.Tick(); // still 0 s: not drawn again
        clock.Advance(0.6);
        progress.Tick();
        // Ends the wait: the waiting line is erased, the duration printed, and a line with just
        // the elapsed time drawn below.
        progress.ShowPhase(ERunPhase::Writing);
        progress.ShowBytes(0, 3000);
        clock.Advance(0.9); // the transfer's start: not part of the rate
        progress.ShowBytes(750, 3000);
        clock.Advance(0.5);
        // 750 bytes in 0.5 s make 1500 B/s, shown as 1.5 KiB/s, and the 1500 bytes left take 1 s.
        // Counting from the phase's start would give a lower rate.
        progress.ShowBytes(1500, 3000);
        progress.SetPercent(50);
    }
    const std::string half = "[" + std::string(15, '#') + std::string(15, '-') + "]  50%";
    EXPECT_EQ(out.Text(), std::string("\rwaiting for the instrument to restart: 0 s  elapsed 0:00") +
                              "\rwaiting for the instrument to restart: 1 s  elapsed 0:01" +
                              "\r\033[K" + "The instrument restarted after 1.1 s.\n" +
                              "\relapsed 0:01" + // the line again below the text
                              "\r" + half + "  1.5 KiB of 2.9 KiB  1.5 KiB/s  elapsed 0:02  0:01 left" + "\n");
}

TEST(HeadlessProgress, Figures_BytesAndDurationsReadLikeAPerson)
{
    using namespace std::chrono_literals;
    // The unit changes exactly at 1024; below that the count is shown whole, above it with one
    // decimal.
    const struct {
        uint64_t bytes;
        const char* text;
    } bytes[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {3 * 1024 * 1024, "3.0 MiB"}};
    for (const auto& c : bytes)
        EXPECT_EQ(CHeadlessProgress::FormatBytes(c.bytes), c.text);
    // Fractions of a second are dropped, hours appear only when there are any (3723 s is 1 h, 2
    // min, 3 s), and a negative duration reads as zero.
    const struct {
        std::chrono::steady_clock::duration duration;
        const char* text;
    } durations[] = {{0s, "0:00"}, {999ms, "0:00"}, {7s, "0:07"}, {754s, "12:34"}, {3723s, "1:02:03"}, {-5s, "0:00"}};
    for (const auto& c : durations)
        EXPECT_EQ(CHeadlessProgress::FormatDuration(c.duration), c.text);
}

} // namespace
