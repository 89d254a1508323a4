// The terminal's IProgress: texts as lines, the percentage as a bar on a
// terminal and as lines at every tenth otherwise.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/headless_progress.h"

namespace {

/// Everything written to a temporary file.
class CCapture {
public:
    CCapture() : m_file(std::tmpfile()) {}
    ~CCapture() { std::fclose(m_file); }
    std::FILE* File() const { return m_file; }
    std::string Text() const
    {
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
        CHeadlessProgress progress(out.File(), false);
        progress.ShowVersion("v1.12");
        progress.ShowStatus("Your current OS is v1.10.");
        progress.EnableUpdate(true);
        progress.ShowMessage("Freeing space for update...");
        for (int p : {0, 3, 9, 10, 49, 50, 50, 77, 99, 100})
            progress.SetPercent(p);
        progress.ShowMessage("Restarting...");
        progress.ShowMessage("Restarting..."); // the same text twice in a row shows once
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
        progress.ShowMessage("Restarting...");
        progress.SetPercent(100);
    }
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

} // namespace
